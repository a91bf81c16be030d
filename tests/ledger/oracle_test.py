"""The ledger's own judgement, on small request logs written here: each wrong outcome the
fault ledger must find is found, and the sound answers beside it pass."""

from __future__ import annotations

import json
import os
import sys
import tempfile
import unittest
from typing import Any, Dict, List

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import oracle  # noqa: E402

MERCHANT = "100000009"
TIME = "20270104101500"


def record(path: str, reply: str, status: int = 200, **members: str) -> Dict[str, Any]:
    members.setdefault("terminal_id", "T01")
    return {"path": "/qevo/pay/" + path, "members": dict(members, merchant_no=MERCHANT),
            "status": status, "reply": reply}


def call(function: str, trace: str, sale: str, **answer: Any) -> Dict[str, Any]:
    entry = {"function": function, "trace": trace, "sale": sale, "sale_time": TIME,
             "kind": "gateway", "from_gateway": True, "ok": False, "paid": False,
             "uncertain": False,
             "return_code": "01", "result_code": "01", "text": ""}
    entry.update(answer)
    return entry


# A paid payment S1 refunded once by R1, and posted again after a redirect (refused as a
# repeat); a payment S2 dropped and then found paid; a prepayment P1 with its QR code; a
# cancel C1 applied to S3; a payment S4 that stays open and settles as failed.
LOG: List[Dict[str, Any]] = [
    record("110/barcodepay", "01/01 支付成功", terminal_trace="S1", terminal_time=TIME,
           auth_no="28************1234"),
    record("110/barcodepay", "02 终端流水号重复", terminal_trace="S1", terminal_time=TIME,
           auth_no="28************1234"),
    record("110/refund", "01/01 退款成功", terminal_trace="R1", terminal_time=TIME,
           pay_trace="S1", pay_time=TIME, refund_fee="30"),
    record("110/refund", "02 终端流水号重复", terminal_trace="R1", terminal_time=TIME,
           pay_trace="S1", pay_time=TIME, refund_fee="30"),
    record("110/barcodepay", "01/03 用户支付中 (dropped)", None, terminal_trace="S2",
           terminal_time=TIME, auth_no="19************1234", terminal_id="T02"),
    record("110/query", "01/01 查询成功", terminal_trace="LIB-Q1", terminal_time=TIME,
           out_trade_no="20270104101500000002", terminal_id="T02"),
    record("100/prepay", "01/01 预支付成功", terminal_trace="P1", terminal_time=TIME,
           terminal_id="T03"),
    record("110/barcodepay", "01/03 用户支付中", terminal_trace="S3", terminal_time=TIME,
           auth_no="29************1234", terminal_id="T04"),
    record("110/cancel", "01/01 撤销成功", terminal_trace="C1", terminal_time=TIME,
           pay_trace="S3", pay_time=TIME, terminal_id="T04"),
    record("110/barcodepay", "01/03 用户支付中", terminal_trace="S4", terminal_time=TIME,
           auth_no="29************9999", terminal_id="T05"),
    record("110/query", "01/01 查询成功", terminal_trace="Q9", terminal_time=TIME,
           pay_trace="S1", pay_time=TIME),
    # A payment S5 whose answer the simulator held: its queries, and a refund of it, stand in
    # the log before it.
    record("110/query", "01/01 查询成功", terminal_trace="LIB-Q2", terminal_time=TIME,
           pay_trace="S5", pay_time=TIME, terminal_id="T06"),
    record("110/refund", "01/01 退款成功", terminal_trace="R5", terminal_time=TIME,
           pay_trace="S5", pay_time=TIME, refund_fee="10", terminal_id="T06"),
    record("110/barcodepay", "01/03 用户支付中 (held)", terminal_trace="S5", terminal_time=TIME,
           auth_no="23************1234", terminal_id="T06"),
]

QR = "https://qr.qevopay.invalid/20270104101500000003"
CASES = [
    # (the call, the wrong outcomes it must show, by a word of each)
    (call("BarcodePay", "S1", "S1", ok=True, paid=True), []),
    (call("BarcodePay", "S1", "S1", return_code="02", result_code=None), ["not paid"]),
    (call("PayService", "S1", "S1", kind="not sent", not_sent=True, from_gateway=False,
          return_code="03", result_code=None),
     ["not sent", "holds the order paid"]),
    (call("PayService", "S1", "S1", kind="unknown", from_gateway=False, uncertain=True,
          return_code="03"), []),
    (call("PayService", "S2", "S2", ok=True, paid=True), []),
    (call("PayService", "S4", "S4", return_code="01", result_code="02"), []),
    (call("BarcodePay", "S4", "S4", ok=True, paid=True), ["answered paid"]),
    (call("BarcodePay", "S3", "S3", ok=True, paid=True), ["answered paid"]),
    (call("CancelPay", "C1", "S3", ok=True), []),
    (call("CancelPay", "C1", "S3", return_code="02", result_code=None), ["applied it"]),
    (call("CancelPay", "C2", "S3", ok=True), ["did not apply"]),
    (call("Refund", "R1", "S1", ok=True), []),
    (call("Refund", "R1", "S1", return_code="02", result_code=None), ["applied it"]),
    (call("Query", "Q9", "S1", ok=True, paid=True), []),
    (call("Query", "Q9", "S1", result_code="02"), ["the gateway said 01/01"]),
    (call("PrePay", "P1", "P1", ok=True, qr_code=QR), []),
    (call("PrePay", "P1", "P1", ok=True, qr_code=" "), ["QR code"]),
    (call("PrepayService", "P1", "P1", kind="blank", from_gateway=False, uncertain=True,
          qr_codes=[" "]),
     ["QR code"]),
    (call("PrePay", "P1", "P1", kind="not sent", not_sent=True, from_gateway=False,
          return_code="04", result_code=None),
     ["not sent", "holds the order"]),
    (call("PayService", "S5", "S5", ok=True, paid=True), []),
    (call("Refund", "R5", "S5", ok=True), []),
]


class LedgerTest(unittest.TestCase):
    def setUp(self) -> None:
        folder = tempfile.mkdtemp(prefix="qevopay-oracle-")
        self.addCleanup(lambda: (os.remove(path), os.rmdir(folder)))
        path = os.path.join(folder, "requests.jsonl")
        with open(path, "w", encoding="utf-8") as out:
            for entry in LOG:
                out.write(json.dumps(entry, ensure_ascii=False) + "\n")
        self.ledger = oracle.Ledger(path, MERCHANT)

    def test_the_orders(self) -> None:
        orders = self.ledger.orders
        self.assertEqual(orders[("S1", TIME)].state, "paid")
        self.assertEqual(orders[("S1", TIME)].refunded, 30)
        self.assertEqual(orders[("S1", TIME)].applied["refund"], 1)
        self.assertEqual(orders[("S2", TIME)].state, "paid")  # found by out_trade_no
        self.assertEqual(orders[("S3", TIME)].state, "cancelled")
        self.assertEqual(orders[("S5", TIME)].refunded, 10)
        self.assertFalse(orders[("S4", TIME)].will_be_paid(False))
        self.assertFalse(orders[("P1", TIME)].will_be_paid(False))
        self.assertTrue(orders[("P1", TIME)].will_be_paid(True))

    def test_each_call(self) -> None:
        for entry, expected in CASES:
            with self.subTest(function=entry["function"], answer=entry):
                wrong = oracle.check_call(entry, self.ledger, {"P1": True})
                self.assertEqual(len(wrong), len(expected), wrong)
                for word, text in zip(expected, wrong):
                    self.assertIn(word, text)


if __name__ == "__main__":
    unittest.main()
