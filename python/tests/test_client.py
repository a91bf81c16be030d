"""The package against the gateway simulator and other loopback servers.

QEVOPAY_LIBRARY names the library, QEVOPAY_GATEWAY the simulator, QEVOPAY_LOG_ROOT the library's
log root (scripts/python-test.sh sets all three for the build tree).
"""

from __future__ import annotations

import concurrent.futures
import importlib.metadata
import os
import pathlib
import re
import signal
import sys
import threading
import time
import unittest
from typing import Any, Callable, List

import qevopay
from qevopay import Answer, Client, Kind, Stamp
from servers import ACCESS_TOKEN, MERCHANT_NO, TERMINAL_ID, PlainOkServer, RefusedPort, Simulator

PAID_AT_ONCE = "280000000000000000"
simulator: Simulator


def setUpModule() -> None:
    global simulator
    # Prepaid orders are paid at the first query; a held answer comes after a second.
    simulator = Simulator("--prepay-paid-after", "0", "--hold-seconds", "1")


def tearDownModule() -> None:
    simulator.stop()


def client(base_address: str = "") -> Client:
    return Client(base_address or simulator.base_address, MERCHANT_NO, TERMINAL_ID, ACCESS_TOKEN)


class OperationsTest(unittest.TestCase):
    """Each function's parameters reach the gateway in their places: a text in the wrong one
    would find no order or break the signature."""

    def test_payment_found_by_its_stamp_and_by_its_order_refunded_and_cancelled(self) -> None:
        cashier = client()
        payment = cashier.barcode_pay(PAID_AT_ONCE, 100)
        self.assertEqual(
            (payment.kind, payment.ok, payment.paid, payment.uncertain),
            (Kind.GATEWAY, True, True, False),
        )
        self.assertRegex(payment.stamp.trace, "^[0-9A-F]{32}$")
        self.assertRegex(payment.stamp.time, "^20[0-9]{12}$")
        self.assertEqual(payment["terminal_trace"], payment.stamp.trace)
        order = payment["out_trade_no"]
        stamp = payment.stamp

        for found in (
            cashier.query(pay_trace=stamp.trace, pay_time=stamp.time),
            cashier.query(out_trade_no=order),
        ):
            self.assertTrue(found.paid, found)
            self.assertEqual(found["out_trade_no"], order)

        by_order = cashier.refund(30, out_trade_no=order)
        by_stamp = cashier.refund("20", pay_trace=stamp.trace, pay_time=stamp.time)
        too_much = cashier.refund(51, out_trade_no=order)
        self.assertEqual([by_order["refund_fee"], by_stamp["refund_fee"]], ["30", "20"])
        self.assertTrue(by_order.ok and by_stamp.ok and not by_order.paid)
        self.assertEqual((too_much["return_code"], too_much.uncertain), ("02", False))
        self.assertEqual(cashier.query(out_trade_no=order)["refund_fee"], "50")

        second = cashier.barcode_pay(PAID_AT_ONCE, "7").stamp
        self.assertTrue(cashier.cancel_pay(pay_trace=second.trace, pay_time=second.time).ok)
        revoked = cashier.query(pay_trace=second.trace, pay_time=second.time)
        self.assertEqual((revoked["trade_state"], revoked.paid), ("REVOKED", False))
        self.assertFalse(cashier.close_pay(out_trade_no=order).ok)

    def test_prepayment_closed_by_its_stamp(self) -> None:
        cashier = client()
        prepayment = cashier.prepay("010", 100, order_body="早餐")
        self.assertTrue(prepayment.ok and not prepayment.paid, prepayment)
        self.assertTrue(prepayment["qr_code"].endswith(prepayment["out_trade_no"]))
        stamp = prepayment.stamp
        self.assertTrue(cashier.close_pay(pay_trace=stamp.trace, pay_time=stamp.time).ok)
        closed = cashier.query(out_trade_no=prepayment["out_trade_no"])
        self.assertEqual((closed["result_code"], closed["trade_state"]), ("02", "CLOSED"))

    def test_texts_go_out_in_gbk_with_unencodable_characters_as_question_marks(self) -> None:
        log_root = os.environ.get("QEVOPAY_LOG_ROOT")
        if not log_root:
            self.skipTest("QEVOPAY_LOG_ROOT names no log root")
        stamp = Stamp.new()
        detail = '{"goods_name":"咖啡\u2615","trace":"%s"}' % stamp.trace
        payment = client().barcode_pay(PAID_AT_ONCE, 1, goods_detail=detail, stamp=stamp)
        self.assertTrue(payment.paid, payment)
        self.assertEqual(payment["return_msg"], "支付成功")
        logged = b"".join(day.read_bytes() for day in pathlib.Path(log_root).glob("*/*.log"))
        self.assertIn(
            ('{"goods_name":"咖啡?","trace":"%s"}' % stamp.trace).encode("gbk"), logged
        )

    def test_a_given_stamp_is_sent_and_handed_back(self) -> None:
        stamp = Stamp("PY" + Stamp.new().trace[:20], time.strftime("%Y%m%d%H%M%S"))
        payment = client().pay_service(PAID_AT_ONCE, 1, stamp=stamp)
        self.assertIs(payment.stamp, stamp)
        self.assertEqual((payment["terminal_trace"], payment.paid), (stamp.trace, True))

    def test_threads_pay_at_once_each_with_a_stamp_of_its_own(self) -> None:
        cashier = client()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            payments = list(pool.map(lambda _: cashier.barcode_pay(PAID_AT_ONCE, 1), range(16)))
        self.assertTrue(all(payment.paid for payment in payments))
        self.assertEqual(len({payment["out_trade_no"] for payment in payments}), 16)
        self.assertEqual(
            [payment["terminal_trace"] for payment in payments],
            [payment.stamp.trace for payment in payments],
        )

    def test_amounts_are_whole_fen(self) -> None:
        cashier = client()
        for amount, error in (
            (1.0, TypeError),
            (True, TypeError),
            (None, TypeError),
            ("1.00", ValueError),
            ("", ValueError),
            ("-1", ValueError),
            (-1, ValueError),
            ("１", ValueError),
        ):
            with self.subTest(amount=amount), self.assertRaises(error):
                cashier.barcode_pay(PAID_AT_ONCE, amount)  # type: ignore[arg-type]
        with self.assertRaises(TypeError):
            cashier.refund(0.5, out_trade_no="x")  # type: ignore[arg-type]
        with self.assertRaises(ValueError):
            cashier.barcode_pay(PAID_AT_ONCE, 1, goods_detail="a\0b")


class KindsTest(unittest.TestCase):
    """Every kind of answer, told apart by its text, with what it says about the outcome."""

    def setUp(self) -> None:
        self.refused = RefusedPort()
        self.plain_ok = PlainOkServer()
        self.addCleanup(self.refused.stop)
        self.addCleanup(self.plain_ok.stop)

    def test_kinds(self) -> None:
        refused = client(self.refused.base_address)
        long_address = client(simulator.base_address + "/" + "x" * 100)
        cashier = client()
        cases: List[tuple[str, Callable[[], Answer], Kind, bool]] = [
            ("paid", lambda: cashier.barcode_pay(PAID_AT_ONCE, 1), Kind.GATEWAY, False),
            ("failed", lambda: cashier.barcode_pay("280000000000009999", 1), Kind.GATEWAY, False),
            ("paying", lambda: cashier.barcode_pay("290100000000000000", 1), Kind.GATEWAY, True),
            ("result 99", lambda: cashier.barcode_pay("270100000000000000", 1), Kind.GATEWAY, True),
            ("busy", lambda: cashier.barcode_pay("250100000000000000", 1), Kind.GATEWAY, True),
            ("HTTP 500", lambda: cashier.barcode_pay("220100000000000000", 1), Kind.GATEWAY, True),
            ("no JSON", lambda: cashier.barcode_pay("240000000000000000", 1), Kind.NOT_JSON, True),
            ("blank", lambda: cashier.pay_service("260000000000000000", 1), Kind.BLANK, True),
            ("BarcodePay refused", lambda: refused.barcode_pay(PAID_AT_ONCE, 1), Kind.NOT_SENT,
             False),
            ("PrePay refused", lambda: refused.prepay("010", 1), Kind.NOT_SENT, False),
            ("Refund refused", lambda: refused.refund(1, out_trade_no="1"), Kind.TRANSFER_FAILED,
             True),
            ("ClosePay refused", lambda: refused.close_pay(out_trade_no="1"),
             Kind.TRANSFER_FAILED, True),
            ("too long", lambda: long_address.barcode_pay(PAID_AT_ONCE, 1), Kind.TOO_LONG, False),
            ("prepayment without return_code",
             lambda: client(self.plain_ok.base_address).prepay_service("010", 1),
             Kind.PREPAY_FAILED, False),
        ]
        for name, call, kind, uncertain in cases:
            with self.subTest(name):
                answer = call()
                self.assertEqual((answer.kind, answer.uncertain), (kind, uncertain), answer)
                self.assertEqual(answer.text, answer.raw.decode("gbk"))
                if kind in (Kind.BLANK, Kind.NOT_JSON):
                    self.assertEqual(len(answer), 0)
                else:
                    self.assertIn("return_code", answer)
                with self.assertRaises(TypeError):
                    answer["return_code"] = "01"  # type: ignore[index]

    def test_an_uncertain_payment_is_found_by_its_stamp(self) -> None:
        cashier = client()
        for code in ("260000000000000000", "240000000000000000"):
            with self.subTest(code):
                payment = (cashier.pay_service if code[:2] == "26" else cashier.barcode_pay)(
                    code, 1
                )
                self.assertTrue(payment.uncertain and not payment.paid)
                found = cashier.query(pay_trace=payment.stamp.trace, pay_time=payment.stamp.time)
                self.assertTrue(found.paid, found)


class PrepayServiceTest(unittest.TestCase):
    def test_qr_code_handed_over_once_before_the_answer(self) -> None:
        seen: List[str] = []
        handle = client().start_prepay_service("010", 100, on_qr_code=seen.append)
        answer = handle.result(timeout=30)
        self.assertTrue(answer.paid and handle.done(), answer)
        self.assertEqual(answer.stamp, handle.stamp)
        self.assertEqual(seen, ["https://qr.qevopay.invalid/" + answer["out_trade_no"]])
        self.assertEqual(handle.qr_code, seen[0])

    def test_blocking_form_hands_the_qr_code_and_a_callback_failure_over(self) -> None:
        texts: List[str] = []
        answer = client().prepay_service("010", 1, on_qr_code=texts.append)
        self.assertTrue(answer.paid and len(texts) == 1, (answer, texts))

        def broken(text: str) -> None:
            raise RuntimeError("no display")

        with self.assertRaises(qevopay.CallbackFailed) as failure:
            client().prepay_service("010", 1, on_qr_code=broken)
        self.assertTrue(failure.exception.answer.paid)
        self.assertIsInstance(failure.exception.__cause__, RuntimeError)

    def test_abandon_closes_the_order_and_ends_the_polling(self) -> None:
        unpaid = Simulator("--prepay-paid-after", "99")
        self.addCleanup(unpaid.stop)
        shown = threading.Event()
        handle = client(unpaid.base_address).start_prepay_service(
            "010", 100, on_qr_code=lambda text: shown.set()
        )
        self.assertTrue(shown.wait(10))
        with self.assertRaises(TimeoutError):
            handle.result(timeout=0)
        started = time.monotonic()
        self.assertTrue(handle.abandon().ok)
        answer = handle.result(timeout=15)
        # The polling ends at its next query: one cycle (4.8 s) at most, not its 15.
        self.assertLess(time.monotonic() - started, 8)
        self.assertEqual((answer["trade_state"], answer.paid, answer.uncertain),
                         ("CLOSED", False, False))


class InterruptTest(unittest.TestCase):
    def test_an_interrupt_waits_for_the_answer_and_carries_it(self) -> None:
        main = threading.main_thread().ident
        assert main is not None
        # A process started in the background inherits SIGINT ignored, and Python then keeps
        # it so: the test sets the interactive handler itself.
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        self.addCleanup(signal.signal, signal.SIGINT, previous)
        timer = threading.Timer(0.2, signal.pthread_kill, (main, signal.SIGINT))
        started = time.monotonic()
        timer.start()
        self.addCleanup(timer.cancel)
        # The simulator holds this payment's answer for a second, then answers "paying".
        with self.assertRaises(qevopay.Interrupted) as interrupted:
            client().barcode_pay("230000000000000000", 1)
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        answer = interrupted.exception.answer
        self.assertIsInstance(interrupted.exception, KeyboardInterrupt)
        self.assertEqual((answer.kind, answer.uncertain), (Kind.GATEWAY, True))
        self.assertEqual(answer["terminal_trace"], answer.stamp.trace)


class PackageTest(unittest.TestCase):
    def test_one_version_and_typed(self) -> None:
        tree = pathlib.Path(__file__).resolve().parents[2]
        cmake = (tree / "CMakeLists.txt").read_text()
        version = re.search(r"project\(qevopay VERSION ([0-9.]+)", cmake)
        assert version is not None
        self.assertEqual(qevopay.__version__, version.group(1))
        self.assertEqual(importlib.metadata.version("qevopay"), version.group(1))
        self.assertTrue(pathlib.Path(qevopay.__file__).with_name("py.typed").is_file())


class StdoutRunner(unittest.TextTestRunner):
    """Reports on standard output, so that the calls' standard error can go elsewhere."""

    def __init__(self, **options: Any) -> None:
        super().__init__(stream=sys.stdout, **options)


if __name__ == "__main__":
    unittest.main(testRunner=StdoutRunner)
