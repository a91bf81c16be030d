"""The tills of the fault ledger: seeded sales made the way cashiers make them, through the
library (python/qevopay) or through a naive client, every call written down as it ended.

A till makes one sale at a time, so that every request the simulator receives from its
terminal_id belongs to the till's sale under way.
"""

from __future__ import annotations

import hashlib
import http.client
import json
import random
import ssl
import threading
import time
from typing import Any, Callable, Dict, List, Optional

import qevopay

# Payment codes by the simulator's scenarios: the first two digits choose, digits 3-4 count
# the queries that still find the order open, a code ending in 9999 settles as failed.
SCENARIOS = [
    # (prefix, weight, most queries open)
    ("28", 24, 0),  # paid at once (or failed)
    ("29", 18, 3),  # paying
    ("27", 6, 2),  # unknown (99)
    ("26", 5, 2),  # no result_code
    ("25", 8, 2),  # gateway busy
    ("24", 4, 1),  # no JSON
    ("22", 5, 2),  # HTTP 500
    ("19", 8, 2),  # dropped
    ("23", 3, 1),  # held past 20 s
    ("20", 4, 1),  # busy, then not found
    ("10", 5, 0),  # declined: no order
]

SALES = [("PayService", 30), ("BarcodePay", 25), ("PrepayService", 20), ("PrePay", 25)]
QR_PREFIX = "https://qr.qevopay.invalid/"


def payment_code(rng: random.Random) -> str:
    prefix, _, most = rng.choices(SCENARIOS, weights=[s[1] for s in SCENARIOS])[0]
    open_queries = rng.randint(0, most)
    middle = "".join(rng.choice("0123456789") for _ in range(10))
    tail = "9999" if rng.random() < 0.15 else "%04d" % rng.randint(1000, 9998)
    return "%s%02d%s%s" % (prefix, open_queries, middle, tail)


# --- The naive client: one bare POST per call, a transport error read as "failed" ----------

SIGN = {
    "barcodepay": "auth_no&merchant_no&pay_type=000&pay_ver=110&service_id=010&terminal_id&"
    "terminal_time&terminal_trace&total_fee",
    "prepay": "pay_ver=100&pay_type&service_id=011&merchant_no&terminal_id&terminal_trace&"
    "terminal_time&total_fee",
    "refund": "merchant_no&out_trade_no&pay_time&pay_trace&pay_type=000&pay_ver=110&refund_fee&"
    "service_id=030&terminal_id&terminal_time&terminal_trace",
    "query": "merchant_no&out_trade_no&pay_time&pay_trace&pay_type=000&pay_ver=110&"
    "service_id=020&terminal_id&terminal_time&terminal_trace",
    "cancel": "merchant_no&out_trade_no&pay_time&pay_trace&pay_type=000&pay_ver=110&"
    "service_id=040&terminal_id&terminal_time&terminal_trace",
    "close": "merchant_no&out_trade_no&pay_time&pay_trace&pay_type=000&pay_ver=110&"
    "service_id=041&terminal_id&terminal_time&terminal_trace",
}
PATHS = {
    "barcodepay": "/qevo/pay/110/barcodepay", "prepay": "/qevo/pay/100/prepay",
    "refund": "/qevo/pay/110/refund", "query": "/qevo/pay/110/query",
    "cancel": "/qevo/pay/110/cancel", "close": "/qevo/pay/110/close",
}
NAIVE_OPERATION = {
    "BarcodePay": "barcodepay", "PayService": "barcodepay", "PrePay": "prepay",
    "PrepayService": "prepay", "Refund": "refund", "Query": "query", "CancelPay": "cancel",
    "ClosePay": "close",
}


class NaiveAnswer:
    """What a naive client reads from one POST: the codes of a JSON answer, anything else
    (a transport error, no JSON) read as "failed"."""

    def __init__(self, operation: str, stamp: qevopay.Stamp, text: str, failed: bool) -> None:
        self.operation = operation
        self.stamp = stamp
        self.text = text
        self.kind = "naive failed" if failed else "naive"
        self.members: Dict[str, Any] = {}
        if not failed:
            try:
                members = json.loads(text)
                if isinstance(members, dict):
                    self.members = members
                else:
                    self.kind = "naive failed"
            except ValueError:
                self.kind = "naive failed"

    def get(self, key: str, default: Any = None) -> Any:
        return self.members.get(key, default)

    @property
    def ok(self) -> bool:
        return self.get("return_code") == "01" and self.get("result_code") == "01"

    @property
    def paid(self) -> bool:
        return self.ok and self.operation in ("BarcodePay", "PayService", "PrepayService",
                                              "Query")

    @property
    def uncertain(self) -> bool:
        if self.kind == "naive failed":
            return False
        if self.get("return_code") == "03":
            return True
        return self.get("return_code") == "01" and self.get("result_code") not in ("01", "02")


class NaiveClient:
    def __init__(self, base: str, merchant_no: str, terminal_id: str, token: str,
                 ca_file: Optional[str]) -> None:
        self.base = base
        self.merchant_no = merchant_no
        self.terminal_id = terminal_id
        self.token = token
        self.context = ssl.create_default_context(cafile=ca_file) if ca_file else None

    def post(self, operation: str, stamp: qevopay.Stamp, values: Dict[str, str]) -> NaiveAnswer:
        name = NAIVE_OPERATION[operation]
        values = dict(values, merchant_no=self.merchant_no, terminal_id=self.terminal_id,
                      terminal_trace=stamp.trace, terminal_time=stamp.time)
        members: Dict[str, str] = {}
        sign_parts = []
        for part in SIGN[name].split("&"):
            key, _, fixed = part.partition("=")
            value = fixed or values.get(key, "")
            members[key] = value
            sign_parts.append("%s=%s" % (key, value))
        if name == "prepay":
            for key in ("order_body", "notify_url", "attach"):
                members[key] = ""
        sign_text = "&".join(sign_parts) + "&access_token=" + self.token
        members["key_sign"] = hashlib.md5(sign_text.encode("utf-8")).hexdigest().upper()
        body = json.dumps(members, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        scheme, _, hostport = self.base.partition("://")
        host, _, port = hostport.partition(":")
        try:
            if scheme == "https":
                connection: http.client.HTTPConnection = http.client.HTTPSConnection(
                    host, int(port), timeout=20, context=self.context)
            else:
                connection = http.client.HTTPConnection(host, int(port), timeout=20)
            try:
                connection.request("POST", PATHS[name], body,
                                   {"Content-Type": "application/json;charset=UTF-8"})
                text = connection.getresponse().read().decode("utf-8", errors="replace")
            finally:
                connection.close()
        except (OSError, http.client.HTTPException, ssl.SSLError):
            return NaiveAnswer(operation, stamp, "", True)
        return NaiveAnswer(operation, stamp, text, False)

    def pay(self, operation: str, auth_no: str, fee: int, stamp: qevopay.Stamp) -> NaiveAnswer:
        return self.post(operation, stamp, {"auth_no": auth_no, "total_fee": str(fee)})

    def prepay(self, operation: str, fee: int, stamp: qevopay.Stamp) -> NaiveAnswer:
        return self.post(operation, stamp, {"pay_type": "010", "total_fee": str(fee)})

    def lookup(self, operation: str, sale: qevopay.Stamp, stamp: qevopay.Stamp,
               refund_fee: Optional[int] = None) -> NaiveAnswer:
        values = {"pay_trace": sale.trace, "pay_time": sale.time}
        if refund_fee is not None:
            values["refund_fee"] = str(refund_fee)
        return self.post(operation, stamp, values)


# --- A till ---------------------------------------------------------------------------------


class Till:
    def __init__(self, plan: Dict[str, Any], number: int, naive: bool,
                 record: Callable[[Dict[str, Any]], None]) -> None:
        self.plan = plan
        self.number = number
        self.naive = naive
        self.record = record
        self.terminal_id = ("N%02d" if naive else "T%02d") % number
        # The naive till meets the same sales as the library's till of the same number.
        self.rng = random.Random("%d|till|%d" % (plan["seed"], number))
        self.calls = 0
        self.sale = 0
        self.unreachable = False
        if naive:
            self.naive_client = NaiveClient(plan["base"], plan["merchant_no"], self.terminal_id,
                                            plan["token"], plan.get("ca_file"))
        else:
            self.client = qevopay.Client(plan["base"], plan["merchant_no"], self.terminal_id,
                                         plan["token"])

    def stamp(self) -> qevopay.Stamp:
        self.calls += 1
        trace = "%s%05d%02d%05d" % ("N" if self.naive else "L", self.plan["seed"] % 100000,
                                    self.number, self.calls)
        return qevopay.Stamp(trace, time.strftime("%Y%m%d%H%M%S"))

    def call(self, function: str, sale: qevopay.Stamp, run: Callable[[qevopay.Stamp], Any],
             **details: Any) -> Any:
        stamp = sale if function in ("BarcodePay", "PayService", "PrePay",
                                     "PrepayService") else self.stamp()
        started = time.time()
        answer = run(stamp)
        ended = time.time()
        entry: Dict[str, Any] = {
            "till": self.terminal_id, "naive": self.naive, "function": function,
            "sale": sale.trace, "sale_time": sale.time, "trace": stamp.trace,
            "time": stamp.time, "start": round(started, 3), "end": round(ended, 3),
            "kind": answer.kind if self.naive else answer.kind.value,
            "not_sent": not self.naive and answer.kind is qevopay.Kind.NOT_SENT,
            "from_gateway": answer.kind == "naive" if self.naive else
            answer.kind is qevopay.Kind.GATEWAY,
            "ok": answer.ok, "paid": answer.paid, "uncertain": answer.uncertain,
            "return_code": answer.get("return_code"), "result_code": answer.get("result_code"),
            "text": answer.text[:300],
        }
        entry.update(details)
        if entry["not_sent"] or entry["kind"] == "naive failed" or (
                not self.naive and answer.kind is qevopay.Kind.TRANSFER_FAILED):
            self.unreachable = True
        if function == "PrePay" and answer.ok:
            entry["qr_code"] = answer.get("qr_code", "")
        self.record(entry)
        return answer

    # The calls, through the library or naively.

    def pay(self, function: str, auth_no: str, fee: int, sale: qevopay.Stamp) -> Any:
        if self.naive:
            return self.call(function, sale, lambda s: self.naive_client.pay(function, auth_no,
                                                                               fee, s),
                             auth_no=auth_no, fee=fee)
        method = self.client.pay_service if function == "PayService" else self.client.barcode_pay
        return self.call(function, sale, lambda s: method(auth_no, fee, stamp=s),
                         auth_no=auth_no, fee=fee)

    def prepay(self, fee: int, sale: qevopay.Stamp) -> Any:
        if self.naive:
            return self.call("PrePay", sale, lambda s: self.naive_client.prepay("PrePay", fee, s),
                             fee=fee)
        return self.call("PrePay", sale, lambda s: self.client.prepay("010", fee, stamp=s),
                         fee=fee)

    def prepay_service(self, fee: int, sale: qevopay.Stamp) -> Any:
        codes: List[str] = []
        lock = threading.Lock()

        def shown(text: str) -> None:
            with lock:
                codes.append(text)

        def run(stamp: qevopay.Stamp) -> Any:
            return self.client.prepay_service("010", fee, on_qr_code=shown, stamp=stamp)

        started = time.time()
        answer = run(sale)
        ended = time.time()
        with lock:
            qr_codes = list(codes)
        self.record({
            "till": self.terminal_id, "naive": False, "function": "PrepayService",
            "sale": sale.trace, "sale_time": sale.time, "trace": sale.trace, "time": sale.time,
            "start": round(started, 3), "end": round(ended, 3), "kind": answer.kind.value,
            "not_sent": answer.kind is qevopay.Kind.NOT_SENT,
            "from_gateway": answer.kind is qevopay.Kind.GATEWAY,
            "ok": answer.ok, "paid": answer.paid, "uncertain": answer.uncertain,
            "return_code": answer.get("return_code"), "result_code": answer.get("result_code"),
            "text": answer.text[:300], "fee": fee, "qr_codes": qr_codes,
        })
        return answer

    def lookup(self, function: str, sale: qevopay.Stamp, refund_fee: Optional[int] = None) -> Any:
        if self.naive:
            return self.call(function, sale, lambda s: self.naive_client.lookup(
                function, sale, s, refund_fee), refund_fee=refund_fee)
        methods = {"Query": self.client.query, "CancelPay": self.client.cancel_pay,
                   "ClosePay": self.client.close_pay}
        if function == "Refund":
            return self.call(function, sale, lambda s: self.client.refund(
                refund_fee, pay_trace=sale.trace, pay_time=sale.time, stamp=s),
                refund_fee=refund_fee)
        return self.call(function, sale, lambda s: methods[function](
            pay_trace=sale.trace, pay_time=sale.time, stamp=s))

    # The sales.

    def follow(self, answer: Any, sale: qevopay.Stamp, undo: str, queries: int) -> bool:
        """Queries an open sale a few times, seconds apart, and undoes it (CancelPay or
        ClosePay) when it is still open after the last: what the README tells a cashier to do.
        Answers whether the sale ended paid."""
        for _ in range(queries):
            time.sleep(self.plan["query_pause"])
            queried = self.lookup("Query", sale)
            if queried.get("return_code") == "01" and queried.get("result_code") in ("01", "02"):
                return bool(queried.paid)
        self.lookup(undo, sale)
        return False

    def maybe_refund(self, sale: qevopay.Stamp, fee: int) -> None:
        if self.rng.random() < 0.45:
            self.lookup("Refund", sale, refund_fee=self.rng.randint(1, fee))

    def one_sale(self) -> None:
        function = self.rng.choices([s[0] for s in SALES], weights=[s[1] for s in SALES])[0]
        if self.naive:
            # A naive client has no services: one POST, read as it comes.
            function = {"PayService": "BarcodePay", "PrepayService": "PrePay"}.get(function,
                                                                                 function)
        fee = self.rng.randint(1, 50000)
        self.sale += 1
        sale = self.stamp()
        if function in ("PayService", "BarcodePay"):
            answer = self.pay(function, payment_code(self.rng), fee, sale)
            paid = answer.paid or (answer.uncertain and self.follow(answer, sale, "CancelPay", 3))
        elif function == "PrepayService":
            answer = self.prepay_service(fee, sale)
            paid = answer.paid or (answer.uncertain and self.follow(answer, sale, "ClosePay", 2))
        else:
            answer = self.prepay(fee, sale)
            # The code is shown; the simulator's customer pays after its first query or so.
            paid = (answer.ok or answer.uncertain) and self.follow(
                answer, sale, "ClosePay", self.rng.randint(1, 3))
        if paid:
            self.maybe_refund(sale, fee)

    def run(self, calls: int, deadline: float) -> None:
        while self.calls < calls and time.time() < deadline:
            self.unreachable = False
            self.one_sale()
            # The next customer comes along; a cashier whose network is down waits a while
            # before trying the next sale.
            time.sleep(self.rng.uniform(0.0, 1.0) + (5.0 if self.unreachable else 0.0))
