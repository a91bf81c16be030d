"""The gateway's ledger, read from the simulator's --request-log, and the invariants every
call's answer is held to.

The oracle knows each order by the terminal_trace and terminal_time of the payment or
prepayment that made it: its state (open, paid, failed, cancelled, closed), the amount refunded,
and how often a cancel, a close and a refund was applied, and by which request. Requests that
name an order by out_trade_no (the services' own queries) belong to the latest order of their
terminal, since a till makes one sale at a time.
"""

from __future__ import annotations

import json
import re
from typing import Any, Dict, List, Optional, Tuple

PAYMENTS = ("BarcodePay", "PayService", "PrepayService")
ORDER_CHANGES = ("CancelPay", "ClosePay", "Refund")
QR_CODE = re.compile(r"https://qr\.qevopay\.invalid/[0-9]{20}")
PATH_NAMES = {
    "/qevo/pay/110/barcodepay": "barcodepay", "/qevo/pay/100/prepay": "prepay",
    "/qevo/pay/110/refund": "refund", "/qevo/pay/110/query": "query",
    "/qevo/pay/110/cancel": "cancel", "/qevo/pay/110/close": "close",
}


class Order:
    def __init__(self, key: Tuple[str, str], prepaid: bool, auth_tail: str) -> None:
        self.key = key
        self.prepaid = prepaid
        self.settles_failed = auth_tail == "9999"
        self.state = "open"
        self.refunded = 0
        self.applied: Dict[str, int] = {"cancel": 0, "close": 0, "refund": 0}

    def will_be_paid(self, qr_shown: bool) -> bool:
        """Paid, or open and bound to be paid by the queries still to come: a payment that
        does not settle as failed, a prepaid order whose code the customer holds."""
        if self.state == "paid":
            return True
        if self.state != "open":
            return False
        return qr_shown if self.prepaid else not self.settles_failed


def codes_of(reply: str) -> Tuple[str, str]:
    """return_code and result_code of a request log's reply text ("01/01 支付成功")."""
    first = reply.split(" ", 1)[0]
    if first == "HTTP":
        first = reply.split(" ", 3)[2] if reply.count(" ") >= 2 else ""
    return_code, _, result_code = first.partition("/")
    return return_code, result_code


class Ledger:
    def __init__(self, request_log: str, merchant_no: str) -> None:
        self.orders: Dict[Tuple[str, str], Order] = {}
        self.latest: Dict[str, Order] = {}
        # Per request trace: the replies the gateway gave to it, in order.
        self.replies: Dict[str, List[str]] = {}
        # Per request trace: how often a cancel, close or refund by it was applied.
        self.applied: Dict[str, int] = {}
        with open(request_log, encoding="utf-8") as lines:
            records = [json.loads(line) for line in lines if line.strip()]
        records = [r for r in records if r.get("members", {}).get("merchant_no") == merchant_no]
        self.records = len(records)
        # An answer the simulator holds is logged when it is sent, after the requests that
        # followed it (the till's queries, a refund of the payment they found paid); the order
        # was made when the request came, before all of them. So every order is made first.
        for record in records:
            operation = PATH_NAMES.get(record.get("path", ""), "")
            if operation in ("barcodepay", "prepay"):
                self.make_order(operation, record["members"], record.get("reply", ""),
                                record.get("status"))
        for record in records:
            self.apply(PATH_NAMES.get(record.get("path", ""), ""), record["members"],
                       record.get("reply", ""), record.get("status"))

    def make_order(self, operation: str, members: Dict[str, str], reply: str,
                   status: Optional[int]) -> None:
        key = (members.get("terminal_trace", ""), members.get("terminal_time", ""))
        return_code, result_code = codes_of(reply)
        # A refusal makes no order (a repeated trace, a declined code, a bad signature).
        if return_code == "02" or status in (404, 413) or key in self.orders:
            return
        if operation == "prepay" and (return_code, result_code) != ("01", "01"):
            return
        order = Order(key, operation == "prepay", members.get("auth_no", "")[-4:])
        if operation == "barcodepay" and return_code == "01":
            order.state = {"01": "paid", "02": "failed"}.get(result_code, "open")
        self.orders[key] = order

    def order_for(self, members: Dict[str, str]) -> Optional[Order]:
        if "pay_trace" in members and "pay_time" in members:
            return self.orders.get((members["pay_trace"], members["pay_time"]))
        if members.get("out_trade_no"):
            return self.latest.get(members.get("terminal_id", ""))
        return None

    def apply(self, operation: str, members: Dict[str, str], reply: str,
              status: Optional[int]) -> None:
        trace = members.get("terminal_trace", "")
        self.replies.setdefault(trace, []).append(reply)
        return_code, result_code = codes_of(reply)
        applied = return_code == "01" and result_code == "01"
        if operation in ("barcodepay", "prepay"):
            order = self.orders.get((trace, members.get("terminal_time", "")))
            # The order a terminal's queries by out_trade_no ask about: its latest whose answer
            # the till received. A held answer never arrived in time, so its order is asked
            # about by trace and time only (and its record stands late in the log).
            if order is not None and not reply.endswith("(held)"):
                self.latest[members.get("terminal_id", "")] = order
            return
        order = self.order_for(members)
        if order is None:
            return
        if operation == "query" and return_code == "01":
            if result_code == "01":
                order.state = "paid"
            elif result_code == "02" and order.state == "open":
                order.state = "failed"
        elif applied and operation in ("cancel", "close", "refund"):
            order.applied[operation] += 1
            self.applied[trace] = self.applied.get(trace, 0) + 1
            if operation == "cancel":
                order.state = "cancelled"
            elif operation == "close":
                order.state = "closed"
            else:
                order.refunded += int(members.get("refund_fee", "0") or 0)


def reached(ledger: Ledger, trace: str) -> bool:
    return trace in ledger.replies


def check_call(call: Dict[str, Any], ledger: Ledger, qr_shown: Dict[str, bool]) -> List[str]:
    """The wrong outcomes of one call, as texts (none when its answer is sound)."""
    wrong: List[str] = []
    function = call["function"]
    trace = call["trace"]
    definite = not call["uncertain"]
    order = ledger.orders.get((call["sale"], call["sale_time"]))
    if call.get("not_sent") and reached(ledger, trace):
        wrong.append("answered not sent, but the gateway received the request")
    if function in PAYMENTS:
        if call["paid"] and (order is None or order.state != "paid"):
            wrong.append("answered paid, the gateway holds %s" % (order.state if order else
                                                                 "no order"))
        if definite and not call["paid"] and order is not None and order.will_be_paid(
                qr_shown.get(call["sale"], False)):
            wrong.append("answered %s (%s), the gateway holds the order %s" % (
                "not sent" if call.get("not_sent") else "not paid", call["text"][:80],
                order.state if order.state == "paid" else "open, to be paid"))
    if function == "Query" and definite:
        replies = ledger.replies.get(trace, [])
        said = codes_of(replies[-1]) if replies else None
        if call.get("from_gateway") and said is not None and (
                call["return_code"], call["result_code"] or "") != said:
            wrong.append("query answered %s/%s, the gateway said %s" % (
                call["return_code"], call["result_code"], "/".join(said)))
        if call["paid"] and not replies:
            wrong.append("query answered paid, the gateway never received it")
        if call["kind"] == "naive failed" and replies and codes_of(replies[-1]) == ("01", "01"):
            wrong.append("query read as failed, the gateway said paid")
    if function in ORDER_CHANGES:
        times = ledger.applied.get(trace, 0)
        if call["ok"] and times == 0:
            wrong.append("%s answered done, the gateway did not apply it" % function)
        if definite and not call["ok"] and times > 0:
            wrong.append("%s answered refused (%s), the gateway applied it" % (
                function, call["text"][:80]))
        if function == "Refund" and times > 1:
            wrong.append("refund applied %d times" % times)
    if function == "PrePay":
        if call["ok"] and (order is None or not QR_CODE.fullmatch(call.get("qr_code", ""))):
            wrong.append("QR code %r for an order the gateway does not hold" %
                         call.get("qr_code", ""))
        if definite and not call["ok"] and order is not None:
            wrong.append("PrePay answered %s, the gateway holds the order" % call["text"][:80])
    for code in call.get("qr_codes", []):
        if order is None or not QR_CODE.fullmatch(code):
            wrong.append("QR code %r shown for an order the gateway does not hold" % code)
    return wrong
