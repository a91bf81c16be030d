#!/usr/bin/env python3
"""A barcode payment through libqevopay loaded with ctypes, followed until its outcome is known.

    cashier.py [--library PATH] [--payment-code CODE] [--total-fee FEN] [--terminal-id ID]
               [--queries N] [--pause SECONDS] BASE_ADDRESS MERCHANT_NO [TOKEN]

The library is found at --library, else QEVOPAY_LIBRARY, else "libqevopay.so.1" on the
loader's search path. The token may also come from QEVOPAY_ACCESS_TOKEN, which keeps it out
of the process list.

The payment goes out with a terminal_trace and terminal_time of our own, so that it can always
be asked about later. When its answer leaves the outcome open (still paying, "99", no answer,
an answer without JSON, the services' blank answer) the payment is queried by that trace and
time, up to --queries times (default 6) --pause seconds apart (default 5); a payment still open
after the last query is cancelled (reversed). Exit status: 0 when the payment is paid, 1
otherwise (failed, refused, not sent, cancelled), 2 on a usage error.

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

PAID, NOT_PAID, OPEN = "paid", "not paid", "open"


def load_library(path):
    library = ctypes.CDLL(path)
    text = ctypes.c_char_p
    # BarcodePay(merchant_no, terminal_id, terminal_trace, terminal_time, auth_no, total_fee,
    #            goods_detail, access_token, base_address)
    # Query(merchant_no, terminal_id, terminal_trace, terminal_time, pay_trace, pay_time,
    #       out_trade_no, access_token, base_address)
    # CancelPay(merchant_no, terminal_id, terminal_trace, terminal_time, out_trade_no,
    #           pay_trace, pay_time, access_token, base_address)
    for function in (library.BarcodePay, library.Query, library.CancelPay):
        function.argtypes = [text] * 9
        function.restype = text
    return library


def gbk(value):
    """A text for the library, or None (NULL) for a value that is not given."""
    return None if value is None else value.encode("gbk")


def new_request(number):
    """The terminal's time (yyyyMMddHHmmss) and a trace number of its own for one request."""
    time_text = time.strftime("%Y%m%d%H%M%S")
    return time_text, "%s%08d%02d" % (time_text, os.getpid() % 100000000, number)


def report(operation, answer, following=False):
    """Prints an answer and tells what it says about the payment.

    return_code "01" with result_code "01" is paid, "02" failed, any other result open; the
    library's own "03" answers are open (no answer came), except "请求网络异常" (never reached
    the gateway); "04" and the gateway's refusals are not paid; the blank answer and answers
    without JSON are open. An answer to a query (following) other than return_code "01" says
    nothing of the payment ("订单信息不存在！" right after it, a query that was not sent): open.
    """
    text = answer.decode("gbk", errors="replace")
    print("%s answer: %s" % (operation, text), flush=True)
    try:
        parsed = json.loads(text)
    except ValueError:
        return OPEN
    if not isinstance(parsed, dict):
        return OPEN
    code = parsed.get("return_code")
    if code == "01":
        return {"01": PAID, "02": NOT_PAID}.get(parsed.get("result_code"), OPEN)
    if following:
        return OPEN
    if code == "03":
        return NOT_PAID if parsed.get("return_msg") == "请求网络异常" else OPEN
    return NOT_PAID


def main():
    parser = argparse.ArgumentParser(description="A barcode payment followed until it is known.")
    parser.add_argument("base_address")
    parser.add_argument("merchant_no")
    parser.add_argument("token", nargs="?", default=os.environ.get("QEVOPAY_ACCESS_TOKEN"))
    parser.add_argument("--library", default=os.environ.get("QEVOPAY_LIBRARY", "libqevopay.so.1"))
    parser.add_argument("--payment-code", default="280000000000000000")
    parser.add_argument("--total-fee", default="1")
    parser.add_argument("--terminal-id", default="10000001")
    parser.add_argument("--queries", type=int, default=6)
    parser.add_argument("--pause", type=float, default=5.0)
    arguments = parser.parse_args()
    if not arguments.token:
        parser.error("no token (argument or QEVOPAY_ACCESS_TOKEN)")
    if arguments.queries < 0 or arguments.pause < 0:
        parser.error("--queries and --pause take numbers of 0 or more")

    try:
        library = load_library(arguments.library)
    except OSError as error:
        print("cashier.py: cannot load the library: %s" % error, file=sys.stderr)
        return 1
    merchant_no = gbk(arguments.merchant_no)
    terminal_id = gbk(arguments.terminal_id)
    token = gbk(arguments.token)
    base_address = gbk(arguments.base_address)

    # The payment, with a trace and time of our own: they name it in every later request.
    pay_time, pay_trace = new_request(1)
    outcome = report(
        "BarcodePay",
        library.BarcodePay(merchant_no, terminal_id, gbk(pay_trace), gbk(pay_time),
                           gbk(arguments.payment_code), gbk(arguments.total_fee), b"", token,
                           base_address))

    # An open outcome: ask by the payment's trace and time (out_trade_no None, i.e. NULL).
    query = 0
    while outcome == OPEN and query < arguments.queries:
        time.sleep(arguments.pause)
        query += 1
        time_text, trace = new_request(1 + query)
        outcome = report(
            "Query",
            library.Query(merchant_no, terminal_id, gbk(trace), gbk(time_text), gbk(pay_trace),
                          gbk(pay_time), None, token, base_address),
            following=True)

    if outcome == OPEN:
        # Still open: reverse it, so that a payment taken after all is given back.
        time_text, trace = new_request(99)
        report("CancelPay",
               library.CancelPay(merchant_no, terminal_id, gbk(trace), gbk(time_text), None,
                                 gbk(pay_trace), gbk(pay_time), token, base_address))
        print("cashier.py: payment %s still open, cancelled" % pay_trace, file=sys.stderr)
        return 1
    if outcome == NOT_PAID:
        print("cashier.py: payment %s not paid" % pay_trace, file=sys.stderr)
        return 1
    print("paid: terminal_trace %s terminal_time %s" % (pay_trace, pay_time), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
