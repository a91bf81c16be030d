"""The package against the gateway simulator and other loopback servers.

QEVOPAY_LIBRARY names the library, QEVOPAY_GATEWAY the simulator, QEVOPAY_LOG_ROOT the library's
log root (scripts/python-test.sh sets all three for the build tree).
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import importlib.metadata
import json
import os
import pathlib
import re
import signal
import sys
import threading
import time
import traceback
import unittest
from types import FrameType
from typing import Any, Callable, Iterator, List, Optional, Sequence, Set, Tuple, Union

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

    def test_texts_go_out_in_gbk(self) -> None:
        log_root = os.environ.get("QEVOPAY_LOG_ROOT")
        if not log_root:
            self.skipTest("QEVOPAY_LOG_ROOT names no log root")
        stamp = Stamp.new()
        detail = '{"goods_name":"咖啡€","trace":"%s"}' % stamp.trace
        payment = client().barcode_pay(PAID_AT_ONCE, 1, goods_detail=detail, stamp=stamp)
        self.assertTrue(payment.paid, payment)
        self.assertEqual(payment["return_msg"], "支付成功")
        logged = b"".join(day.read_bytes() for day in pathlib.Path(log_root).glob("*/*.log"))
        # The euro sign is 0x80 in code page 936, the library's GBK.
        sent = b'{"goods_name":"%s\x80","trace":"%s"}' % ("咖啡".encode("gbk"), stamp.trace.encode())
        self.assertIn(sent, logged)

    def test_texts_gbk_cannot_hold_are_refused_before_anything_is_sent(self) -> None:
        request_log = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / (
            "qevopay-python-requests-%d-unheld.jsonl" % os.getpid())
        request_log.unlink(missing_ok=True)
        self.addCleanup(request_log.unlink, missing_ok=True)
        logged = Simulator("--request-log", str(request_log))
        self.addCleanup(logged.stop)
        cashier = client(logged.base_address)
        stamp = Stamp.new()
        cases: List[Tuple[Callable[[], object], str]] = [
            (lambda: cashier.barcode_pay(PAID_AT_ONCE, 1, goods_detail="咖啡\u2615", stamp=stamp),
             'goods_detail holds "\u2615" (U+2615), which code page gbk cannot hold'),
            (lambda: cashier.pay_service(PAID_AT_ONCE, 1, goods_detail="\U0001F600", stamp=stamp),
             'goods_detail holds "\U0001F600" (U+1F600), which code page gbk cannot hold'),
            (lambda: cashier.prepay("010", 1, order_body="早餐", attach="\u00e9\u2603", stamp=stamp),
             'attach holds "\u2603" (U+2603), which code page gbk cannot hold'),
            (lambda: cashier.prepay_service("010", 1, order_body="\ud800", stamp=stamp),
             'order_body holds "\\ud800" (U+D800), which code page gbk cannot hold'),
            (lambda: cashier.query(out_trade_no="\u0e01", stamp=stamp),
             'out_trade_no holds "\u0e01" (U+0E01), which code page gbk cannot hold'),
            (lambda: cashier.barcode_pay("2800\u00a0", 1, stamp=stamp),
             'auth_no holds "\\u00a0" (U+00A0), which code page gbk cannot hold'),
            (lambda: Client(logged.base_address, "M\u2615", TERMINAL_ID, ACCESS_TOKEN),
             'merchant_no holds "\u2615" (U+2615), which code page gbk cannot hold'),
            (lambda: cashier.barcode_pay(PAID_AT_ONCE, 1, goods_detail="a\0b", stamp=stamp),
             "goods_detail holds a NUL character"),
        ]
        for call, message in cases:
            with self.subTest(message=message), self.assertRaises(ValueError) as raised:
                call()
            self.assertEqual(str(raised.exception), message)
        logged.stop()
        self.assertEqual(request_log.read_bytes() if request_log.exists() else b"", b"")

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


class Alarm(Exception):
    """What a till's own signal handler might raise instead of KeyboardInterrupt."""


def _in_package(frame: Optional[FrameType]) -> bool:
    while frame is not None:
        if frame.f_globals.get("__name__", "").startswith("qevopay"):
            return True
        frame = frame.f_back
    return False


@contextlib.contextmanager
def aimed_interrupts(kinds: Sequence[type]) -> Iterator[List[int]]:
    """While open, a SIGINT that lands in a frame of the package, or of what the package called,
    raises the next of kinds in turn there, as Python's own handler raises KeyboardInterrupt;
    one that lands in the test's own frames is dropped, so that the test keeps every outcome.
    Yields the count of those raised."""
    raised = [0]

    def handler(signum: int, frame: Optional[FrameType]) -> None:
        if _in_package(frame):
            kind = kinds[raised[0] % len(kinds)]
            raised[0] += 1
            raise kind()

    previous = signal.signal(signal.SIGINT, handler)
    try:
        yield raised
    finally:
        # A SIGINT still pending lands here, on the dropping handler.
        time.sleep(0.05)
        signal.signal(signal.SIGINT, previous)


def sent_traces(request_log: pathlib.Path, path: str) -> Set[str]:
    """The terminal_trace of every request to path in the simulator's request log."""
    traces = set()
    for line in request_log.read_text(encoding="utf-8", errors="replace").splitlines():
        record = json.loads(line)
        if record["path"] == path:
            traces.add(record["members"]["terminal_trace"])
    return traces


# What one call left in the caller's hands: its stamp and its answer or exception.
Outcome = Tuple[Stamp, Union[Answer, BaseException]]


class InterruptTest(unittest.TestCase):
    def setUp(self) -> None:
        directory = pathlib.Path(os.environ.get("TMPDIR", "/tmp"))
        self.request_log = directory / ("qevopay-python-requests-%d-%s.jsonl" % (
            os.getpid(), self.id().rsplit(".", 1)[-1]))
        self.request_log.unlink(missing_ok=True)
        self.addCleanup(self.request_log.unlink, missing_ok=True)
        self.logged = Simulator(
            "--prepay-paid-after", "0", "--request-log", str(self.request_log)
        )
        self.addCleanup(self.logged.stop)
        self.cashier = client(self.logged.base_address)

    def assert_none_lost(self, outcomes: List[Outcome], path: str) -> None:
        """Every request that reached the simulator is in the caller's hands: an answer, or
        Interrupted with its answer or stamp; a plain interrupt only for a call never sent."""
        answers = 0
        interrupted = []
        for stamp, outcome in outcomes:
            if isinstance(outcome, qevopay.Interrupted):
                self.assertIs(outcome.stamp, stamp)
                self.assertIsInstance(outcome.__cause__, BaseException)
                # Waited for before the log is read: every call has then ended.
                answer = outcome.result(timeout=30)
                if outcome.answer is not None:
                    self.assertIs(outcome.answer, answer)
                interrupted.append(outcome)
            elif isinstance(outcome, Answer):
                answer = outcome
                answers += 1
            else:
                # The interrupt itself, or what it made of threading's own state (a Condition
                # left unlocked raises RuntimeError): a call that was never sent, as below.
                self.assertIsInstance(outcome, BaseException)
                continue
            self.assertIs(answer.stamp, stamp)
            self.assertTrue(answer.paid or answer.ok, answer)
        sent = sent_traces(self.request_log, path)
        kept = {
            stamp.trace for stamp, outcome in outcomes
            if isinstance(outcome, (Answer, qevopay.Interrupted))
        }
        lost = [outcome for stamp, outcome in outcomes if stamp.trace in sent - kept]
        self.assertEqual(
            lost, [], "sent, but a plain exception came back: %s" % "".join(
                traceback.format_exception(lost[0])[-8:] if lost else ""
            )
        )
        self.assertEqual(kept - sent, set(), "answered, but never sent")
        without_answer = sum(error.answer is None for error in interrupted)
        print(
            "\n  %d calls: %d answered, %d Interrupted (%d before the answer), %d never sent"
            % (len(outcomes), answers, len(interrupted), without_answer,
               len(outcomes) - answers - len(interrupted)),
            end=" ",
        )

    def sweep(self, call: Callable[[Stamp], Any], kinds: Sequence[type]) -> List[Outcome]:
        """Runs call once for every point where an interrupt can land in the package's frames
        (a function entered, a built-in function returned), with one SIGINT raised there."""
        outcomes: List[Outcome] = []
        started = time.monotonic()
        with aimed_interrupts(kinds):
            for point in range(2000):
                self.assertLess(time.monotonic() - started, 120, "the sweep takes too long")
                points = [0]

                def profile(frame: FrameType, event: str, argument: object) -> None:
                    if event in ("call", "c_return") and _in_package(frame):
                        points[0] += 1
                        if points[0] == point + 1:
                            # Raised here, at the next check, into the frame of the event; and
                            # then Python drops this profile function.
                            signal.raise_signal(signal.SIGINT)

                stamp = Stamp.new()
                sys.setprofile(profile)
                try:
                    outcome = call(stamp)
                except BaseException as error:
                    outcome = error
                finally:
                    sys.setprofile(None)
                outcomes.append((stamp, outcome))
                if points[0] <= point:
                    return outcomes
        self.fail("a call with more than 2000 points")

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
        assert answer is not None
        self.assertIsInstance(interrupted.exception, KeyboardInterrupt)
        self.assertEqual((answer.kind, answer.uncertain), (Kind.GATEWAY, True))
        self.assertEqual(answer["terminal_trace"], answer.stamp.trace)
        self.assertIs(interrupted.exception.result(timeout=0), answer)

    def test_an_interrupt_at_any_point_of_a_payment_loses_nothing(self) -> None:
        for kinds in ((KeyboardInterrupt,), (Alarm,)):
            with self.subTest(kinds[0].__name__):
                outcomes = self.sweep(
                    lambda stamp: self.cashier.barcode_pay(PAID_AT_ONCE, 1, stamp=stamp), kinds
                )
                self.assert_none_lost(outcomes, "/qevo/pay/110/barcodepay")
                self.request_log.write_bytes(b"")

    def test_an_interrupt_at_any_point_of_a_prepayment_loses_nothing(self) -> None:
        kinds = (KeyboardInterrupt,)
        outcomes = self.sweep(
            lambda stamp: self.cashier.prepay_service("010", 1, stamp=stamp), kinds
        )
        self.assert_none_lost(outcomes, "/qevo/pay/100/prepay")

    def test_an_interrupt_at_any_point_of_a_prepayment_start_loses_nothing(self) -> None:
        kinds = (KeyboardInterrupt,)
        outcomes = [
            (stamp, outcome.result(timeout=30) if isinstance(outcome, qevopay.PrepayCall)
             else outcome)
            for stamp, outcome in self.sweep(
                lambda stamp: self.cashier.start_prepay_service("010", 1, stamp=stamp), kinds
            )
        ]
        self.assert_none_lost(outcomes, "/qevo/pay/100/prepay")

    def test_an_interrupt_storm_loses_nothing(self) -> None:
        # SIGINT to the process every 2 ms, from a thread that blocks it itself, as a terminal's
        # Ctrl-C comes; one interrupt in five a signal handler's own exception.
        kinds = (KeyboardInterrupt, KeyboardInterrupt, KeyboardInterrupt, KeyboardInterrupt, Alarm)
        stop = threading.Event()

        def storm() -> None:
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
            for _ in range(60000):
                if stop.wait(0.002):
                    return
                os.kill(os.getpid(), signal.SIGINT)

        stamps = [Stamp.new() for _ in range(300)]
        outcomes: List[Outcome] = []
        storming = threading.Thread(target=storm)
        started = time.monotonic()
        with aimed_interrupts(kinds) as raised:
            storming.start()
            try:
                for stamp in stamps:
                    if time.monotonic() - started > 60:
                        break
                    try:
                        outcome: Union[Answer, BaseException] = self.cashier.barcode_pay(
                            PAID_AT_ONCE, 1, stamp=stamp
                        )
                    except BaseException as error:
                        outcome = error
                    outcomes.append((stamp, outcome))
            finally:
                stop.set()
                storming.join()
        self.assertEqual(len(outcomes), len(stamps), "300 payments took more than 60 s")
        self.assertGreater(raised[0], 0)
        self.assert_none_lost(outcomes, "/qevo/pay/110/barcodepay")
        seconds = time.monotonic() - started
        print("(%d interrupts raised in %.1f s)" % (raised[0], seconds), end=" ")

    def test_result_timing_out_with_an_interrupt_gives_the_stamp(self) -> None:
        unpaid = Simulator("--prepay-paid-after", "99")
        self.addCleanup(unpaid.stop)
        main = threading.main_thread().ident
        assert main is not None
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        self.addCleanup(signal.signal, signal.SIGINT, previous)
        handle = client(unpaid.base_address).start_prepay_service("010", 1)
        timer = threading.Timer(0.2, signal.pthread_kill, (main, signal.SIGINT))
        timer.start()
        self.addCleanup(timer.cancel)
        with self.assertRaises(qevopay.Interrupted) as interrupted:
            handle.result(timeout=1)
        self.assertIsNone(interrupted.exception.answer)
        self.assertIs(interrupted.exception.stamp, handle.stamp)
        self.assertIn(handle.stamp.trace, str(interrupted.exception))
        with self.assertRaises(TimeoutError):
            interrupted.exception.result(timeout=0)
        self.assertTrue(handle.abandon().ok)
        answer = interrupted.exception.result(timeout=15)
        self.assertEqual((answer["trade_state"], answer.paid), ("CLOSED", False))
        self.assertIs(handle.result(timeout=15), answer)


class CallbackTest(unittest.TestCase):
    def test_result_inside_on_qr_code_waits_for_the_call_alone(self) -> None:
        handles: List[qevopay.PrepayCall] = []
        handed = threading.Event()
        inner: List[Answer] = []

        def show(text: str) -> None:
            self.assertTrue(handed.wait(10))
            inner.append(handles[0].result(timeout=30))

        handles.append(client().start_prepay_service("010", 1, on_qr_code=show))
        handed.set()
        outer: List[Answer] = []
        # Without a timeout, as a till waits: in a thread of its own, so that a hang fails.
        waiting = threading.Thread(target=lambda: outer.append(handles[0].result()), daemon=True)
        started = time.monotonic()
        waiting.start()
        waiting.join(30)
        self.assertFalse(waiting.is_alive(), "result() hangs")
        self.assertLess(time.monotonic() - started, 10)
        self.assertTrue(outer[0].paid, outer)
        self.assertEqual(inner, outer)
        self.assertTrue(handles[0].done())

    def test_a_failing_result_inside_on_qr_code_comes_out_as_callback_failed(self) -> None:
        handles: List[qevopay.PrepayCall] = []
        handed = threading.Event()

        def show(text: str) -> None:
            self.assertTrue(handed.wait(10))
            handles[0].result(timeout=0)

        handles.append(client().start_prepay_service("010", 1, on_qr_code=show))
        handed.set()
        with self.assertRaises(qevopay.CallbackFailed) as failure:
            handles[0].result(timeout=30)
        self.assertTrue(failure.exception.answer.paid)
        self.assertIsInstance(failure.exception.__cause__, TimeoutError)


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
