#!/usr/bin/env python3
"""A barcode payment and a query of its order, through libqevopay loaded with ctypes.

    cashier.py [--library PATH] [--payment-code CODE] [--total-fee FEN] [--terminal-id ID]
               BASE_ADDRESS MERCHANT_NO [TOKEN]

The library is found at --library, else QEVOPAY_LIBRARY, else "libqevopay.so.1" on the
loader's search path. The token may also come from QEVOPAY_ACCESS_TOKEN, which keeps it out
of the process list. Exit status: 0 when the gateway answered both requests with return_code
"01", 1 otherwise, 2 on a usage error.

The library speaks GBK: every text is encoded to GBK before a call and each answer decoded
from GBK. Answers belong to the library and are never freed, so c_char_p as the result type
(which copies the text into a bytes object) is all that is needed.
"""

import argparse
import ctypes
import json
import os
import sys
import time


def load_library(path):
    library = ctypes.CDLL(path)
    text = ctypes.c_char_p
    library.BarcodePay.argtypes = [text] * 9
    library.BarcodePay.restype = text
    library.Query.argtypes = [text] * 9
    library.Query.restype = text
    return library


def gbk(value):
    """A text for the library, or None (NULL) for a value that is not given."""
    return None if value is None else value.encode("gbk")


def new_request(number):
    """The terminal's time (yyyyMMddHHmmss) and a trace number of its own for one request."""
    time_text = time.strftime("%Y%m%d%H%M%S")
    return time_text, "%s%08d%02d" % (time_text, os.getpid() % 100000000, number)


def report(operation, answer):
    """Prints an answer and returns it as a dict ({} when it holds no JSON object)."""
    text = answer.decode("gbk", errors="replace")
    print("%s answer: %s" % (operation, text), flush=True)
    try:
        parsed = json.loads(text)
    except ValueError:
        return {}
    return parsed if isinstance(parsed, dict) else {}


def answered(parsed):
    # The library's own failure answers carry return_code "03" or "04".
    return parsed.get("return_code") == "01"


def main():
    parser = argparse.ArgumentParser(description="A barcode payment and a query of its order.")
    parser.add_argument("base_address")
    parser.add_argument("merchant_no")
    parser.add_argument("token", nargs="?", default=os.environ.get("QEVOPAY_ACCESS_TOKEN"))
    parser.add_argument("--library", default=os.environ.get("QEVOPAY_LIBRARY", "libqevopay.so.1"))
    parser.add_argument("--payment-code", default="280000000000000000")
    parser.add_argument("--total-fee", default="1")
    parser.add_argument("--terminal-id", default="10000001")
    arguments = parser.parse_args()
    if not arguments.token:
        parser.error("no token (argument or QEVOPAY_ACCESS_TOKEN)")

    try:
        library = load_library(arguments.library)
    except OSError as error:
        print("cashier.py: cannot load the library: %s" % error, file=sys.stderr)
        return 1
    merchant_no = gbk(arguments.merchant_no)
    terminal_id = gbk(arguments.terminal_id)
    token = gbk(arguments.token)
    base_address = gbk(arguments.base_address)

    time_text, trace = new_request(1)
    payment = report(
        "BarcodePay",
        library.BarcodePay(merchant_no, terminal_id, gbk(trace), gbk(time_text),
                           gbk(arguments.payment_code), gbk(arguments.total_fee), b"", token,
                           base_address))
    if not answered(payment):
        print("cashier.py: the gateway did not answer the payment", file=sys.stderr)
        return 1
    out_trade_no = payment.get("out_trade_no")
    if not out_trade_no:
        print("cashier.py: no out_trade_no in the payment's answer", file=sys.stderr)
        return 1

    # The query by the gateway's order number: no pay_trace and pay_time (None, i.e. NULL).
    time_text, trace = new_request(2)
    query = report(
        "Query",
        library.Query(merchant_no, terminal_id, gbk(trace), gbk(time_text), None, None,
                      gbk(out_trade_no), token, base_address))
    if not answered(query):
        print("cashier.py: the gateway did not answer the query", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
