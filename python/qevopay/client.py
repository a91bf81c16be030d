"""The client: one method per function of the library, each answer with its stamp."""

from __future__ import annotations

import ctypes
import json
import re
import signal
import threading
import time
from typing import Callable, Optional, Tuple, Union

from . import _native
from .answer import Answer, Stamp, decode_gbk

#: An amount in fen: an int, or a text of decimal digits. Never a float.
Amount = Union[int, str]

_DIGITS = re.compile(r"[0-9]+")
# How often the watcher of a prepayment looks at its QR-code buffer, in seconds.
_QR_CODE_POLL_SECONDS = 0.02
# How often a QR-code text on its way is read again before the watcher waits for its next turn.
_QR_CODE_READINGS = 10


class Interrupted(KeyboardInterrupt):
    """An interrupt that came while a call's request may have gone out: Ctrl-C's
    KeyboardInterrupt, or any exception a signal handler raised, which is ``__cause__``.

    ``operation`` names the function and ``stamp`` finds its payment again. ``answer`` holds the
    call's answer when it was in, else None: then the call goes on in its thread and
    ``result()`` waits for its answer. A call that was interrupted before its request could go
    out raises the interrupt itself instead.
    """

    def __init__(self, call: _Call) -> None:
        super().__init__(call.operation, call.stamp)
        self.operation = call.operation
        self.stamp = call.stamp
        self.answer: Optional[Answer] = None
        self._call = call

    def result(self, timeout: Optional[float] = None) -> Answer:
        """The call's answer, waiting for it up to timeout seconds (None: as long as it takes).

        Raises TimeoutError when the call has not answered by then. Until the call has
        answered, a query by the stamp may overtake its request at the gateway.
        """
        if not self._call.done.wait(timeout):
            raise TimeoutError("%s has not answered yet" % self.operation)
        outcome = self._call.outcome()
        if isinstance(outcome, Answer):
            return outcome
        raise outcome

    def __str__(self) -> str:
        if self.answer is None:
            return "%s interrupted before its answer came; stamp %s %s" % (
                self.operation, self.stamp.trace, self.stamp.time,
            )
        return "%s interrupted; its answer: %s" % (self.operation, self.answer.text)


class CallbackFailed(Exception):
    """on_qr_code raised; the prepayment went on, and ``answer`` is how it ended.

    The callback's own exception is this one's ``__cause__``.
    """

    def __init__(self, answer: Answer) -> None:
        super().__init__(answer)
        self.answer = answer


def _text(name: str, value: Optional[str]) -> Optional[bytes]:
    """A text for the library in GBK, or None (NULL) for one not given.

    A NUL, or a character GBK cannot hold, raises ValueError naming the text before anything is
    sent: the C functions end a text at its NUL, and a "?" in its place would send a different
    goods name or order body from the one the till meant.
    """
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError("%s must be a str or None, not %s" % (name, type(value).__name__))
    if "\0" in value:
        raise ValueError("%s holds a NUL character" % name)
    try:
        # Python's GBK lacks the euro sign, which code page 936 holds as 0x80 (and the library
        # converts so).
        return b"\x80".join(part.encode("gbk") for part in value.split("\u20ac"))
    except UnicodeEncodeError as error:
        character = error.object[error.start]
        # A character that cannot be printed (a lone surrogate) is shown by its escape.
        shown = json.dumps(character, ensure_ascii=not character.isprintable())
        raise ValueError(
            "%s holds %s (U+%04X), which code page gbk cannot hold" % (name, shown, ord(character))
        ) from None


def _amount(name: str, value: Amount) -> bytes:
    # bool is an int too, and a float would carry a rounding error into the amount.
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise TypeError(
            "%s must be an int of fen or a text of digits, not %s" % (name, type(value).__name__)
        )
    text = value if isinstance(value, str) else str(int(value))
    if not _DIGITS.fullmatch(text):
        raise ValueError("%s must be a whole number of fen, not %r" % (name, value))
    return text.encode("ascii")


# How long a wait for a latch sleeps at most before it looks at the latch's flag again.
_LATCH_TURN_SECONDS = 0.1


class _Latch:
    """Opened once; any number of threads wait for it.

    threading.Event runs Python code while it holds its condition's lock, so an interrupt
    there can leave the lock held and the thread that sets the event blocked for good. Here
    the opener never waits for a lock, and a waiter interrupted while it holds the lock keeps
    the others waiting one turn at most: they look at the flag, set before the lock is given.
    """

    def __init__(self) -> None:
        self.opened = False
        self._lock = threading.Lock()
        self._lock.acquire()

    def open(self) -> None:
        """REQUIRES: called once."""
        self.opened = True
        self._lock.release()

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Whether the latch is open, waiting for it up to timeout seconds (None: for good)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self.opened:
            turn = _LATCH_TURN_SECONDS
            if deadline is not None:
                turn = min(turn, deadline - time.monotonic())
                if turn <= 0:
                    return False
            if self._lock.acquire(timeout=turn):
                self._lock.release()
        return True


def _block_interrupts() -> None:
    # A SIGINT taken by a call's thread would leave the waiting thread asleep until the call
    # ends; blocked here, it goes to a thread that can take it at once. Windows has no signal
    # masks (its console's Ctrl-C comes in a thread of its own).
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})


class _Call:
    """One C call in a thread of its own, so that the caller's thread can take an interrupt
    without losing the answer.

    Python runs signal handlers in the main thread only, so the call's thread is never
    interrupted. It claims the call before it makes it: a caller interrupted before that
    takes the call back, and nothing is sent.
    """

    def __init__(self, operation: str, stamp: Stamp, run: Callable[[], bytes]) -> None:
        self.operation = operation
        self.stamp = stamp
        self.done = _Latch()
        self.answer: Optional[Answer] = None
        self.error: Optional[BaseException] = None
        # Set by a prepayment's watcher when on_qr_code raised.
        self.callback_error: Optional[Exception] = None
        self.taken_back = False
        self._claim = threading.Lock()
        self._run = run

    def start(self) -> None:
        threading.Thread(target=self._work, name="qevopay-" + self.operation, daemon=True).start()

    def _work(self) -> None:
        try:
            if self._claim.acquire(blocking=False):
                _block_interrupts()
                # Made here, so that an interrupted caller finds it without a call of its own.
                self.answer = Answer(self.operation, self.stamp, self._run())
        except BaseException as error:  # raised by the caller, as nothing was sent
            self.error = error
        finally:
            self.done.open()

    def outcome(self) -> Union[Answer, BaseException]:
        """REQUIRES: done is open and the call was not taken back.

        The answer, or what the caller raises instead: the thread's own error (the C function
        was not called), or CallbackFailed with the answer.
        """
        if self.error is not None:
            return self.error
        assert self.answer is not None
        if self.callback_error is not None:
            failed = CallbackFailed(self.answer)
            failed.__cause__ = self.callback_error
            return failed
        return self.answer

    def settle(self, start: bool, done: Optional[_Latch], deadline: Optional[float]) -> None:
        """After an interrupt in the caller's thread: takes the call back when it was being
        started (start) and its thread has not claimed it, else waits through further
        interrupts until done opens (None: not at all) or the deadline passes."""
        if start and self._claim.acquire(blocking=False):
            self.taken_back = True
            return
        while done is not None:
            try:
                done.wait(None if deadline is None else max(0.0, deadline - time.monotonic()))
                return
            except BaseException:  # held: the caller gets Interrupted once the answer is in
                pass


# The two functions below are the caller's side of every call. From the moment a call's
# thread may start, every statement is inside one try whose handler ends in a finally that
# makes no call: CPython (3.11 and later) raises an interrupt only at a call or a backward
# jump, so whatever happens after the start, the caller gets the answer, Interrupted, or, when
# the call was taken back, the interrupt itself.


def _answer_of(call: _Call, done: _Latch, timeout: Optional[float], start: bool) -> Answer:
    """Starts call (start), then waits until done opens, at most timeout seconds (None: as
    long as it takes), and returns the answer.

    An interrupt while waiting is held until the answer is in, then raised as Interrupted with
    it. The timeout raises TimeoutError (the call goes on), or Interrupted without an answer
    when an interrupt came.
    """
    deadline = None if timeout is None else time.monotonic() + timeout
    interrupted = Interrupted(call)
    raised: Optional[BaseException] = None
    try:
        if start:
            call.start()
        if not done.wait(timeout):
            raised = TimeoutError("%s has not answered yet" % call.operation)
            raise raised
        outcome = call.outcome()
        if isinstance(outcome, Answer):
            return outcome
        raised = outcome
        raise raised
    except BaseException as error:
        try:
            if error is not raised:
                call.settle(start, done, deadline)
        finally:
            if call.taken_back or error is raised:
                raise error
            interrupted.answer = call.answer
            raise interrupted from error


def _start(call: _Call) -> None:
    """Starts call and returns at once: an interrupt raises Interrupted without an answer, or
    the interrupt itself when the call was taken back."""
    interrupted = Interrupted(call)
    try:
        call.start()
    except BaseException as error:
        try:
            call.settle(True, None, None)
        finally:
            if call.taken_back:
                raise error
            raise interrupted from error


class PrepayCall:
    """A PrepayService call under way (Client.start_prepay_service).

    ``qr_code`` holds the QR-code text once the prepayment has it, ``result`` waits for the
    settled answer, ``abandon`` closes the order so that the polling ends at its next query.
    Made without starting: Client starts it.
    """

    def __init__(
        self,
        client: Client,
        stamp: Stamp,
        run: Callable[[ctypes.Array[ctypes.c_char]], bytes],
        on_qr_code: Optional[Callable[[str], object]],
    ) -> None:
        self.stamp = stamp
        self._client = client
        self._on_qr_code = on_qr_code
        self._lock = threading.Lock()
        self._qr_code: Optional[str] = None
        self._abandoned = False
        self._closed = False
        self._buffer = ctypes.create_string_buffer(_native.QR_CODE_BUFFER_SIZE)
        self._watched = _Latch()
        self._watcher: Optional[int] = None
        self._call = _Call("PrepayService", stamp, lambda: self._prepay(run))

    def _prepay(self, run: Callable[[ctypes.Array[ctypes.c_char]], bytes]) -> bytes:
        # The watcher is started here, in the call's own thread, which no interrupt reaches:
        # a call never runs without it.
        try:
            threading.Thread(target=self._watch, name="qevopay-qr-code", daemon=True).start()
        except BaseException:
            self._watched.open()
            raise
        return run(self._buffer)

    @property
    def qr_code(self) -> Optional[str]:
        """The QR-code text, or None while the prepayment has none."""
        with self._lock:
            return self._qr_code

    def done(self) -> bool:
        """Whether the call has answered (and on_qr_code has returned): result() answers at once."""
        return self._watched.opened

    def result(self, timeout: Optional[float] = None) -> Answer:
        """The settled answer, waiting for it up to timeout seconds (None: as long as it takes).

        Raises TimeoutError when the call has not answered by then. An interrupt while waiting
        is held until the answer is in, then raised as Interrupted with the answer; if the
        timeout ends first, Interrupted comes without an answer, and the call goes on. An
        exception of on_qr_code is raised here as CallbackFailed, with the answer.

        Called from on_qr_code, it waits for the C call alone (the call's answer cannot wait
        for on_qr_code, which is still running).
        """
        return self._answer(False, timeout)

    def _answer(self, start: bool, timeout: Optional[float]) -> Answer:
        inside_callback = threading.get_ident() == self._watcher
        done = self._call.done if inside_callback else self._watched
        return _answer_of(self._call, done, timeout, start)

    def abandon(self) -> Answer:
        """Closes the order by this call's stamp (ClosePay), so that its polling stops.

        The QR code is no longer handed to on_qr_code. When the prepayment has not reached the
        gateway yet, the order is closed again as soon as its QR code arrives. A customer who
        paid first keeps the payment: the close is refused and result() answers paid.
        """
        with self._lock:
            self._abandoned = True
        return self._close()

    def _close(self) -> Answer:
        answer = self._client.close_pay(pay_trace=self.stamp.trace, pay_time=self.stamp.time)
        if answer.ok:
            with self._lock:
                self._closed = True
        return answer

    def _watch(self) -> None:
        # The library writes the text first and its first byte last, with release ordering, so
        # a reader that sees the first byte non-zero finds the whole text. Python has no acquire
        # load: the text is read again after a pause (which takes and releases the interpreter's
        # lock) until two readings agree and end in a NUL. On x86-64 and arm64 that holds in
        # practice; once the call has returned the reading is exact.
        self._watcher = threading.get_ident()
        try:
            while True:
                finished = self._call.done.wait(_QR_CODE_POLL_SECONDS)
                text = self._read_qr_code()
                if text is not None:
                    self._publish(text)
                    break
                if finished:
                    break
            self._call.done.wait()
        finally:
            self._watched.open()

    def _read_qr_code(self) -> Optional[str]:
        if self._buffer[0] == b"\0":
            return None
        earlier = self._buffer.raw
        for _ in range(_QR_CODE_READINGS):
            time.sleep(0.001)
            reading = self._buffer.raw
            if reading == earlier and b"\0" in reading:
                return decode_gbk(reading[: reading.index(b"\0")])
            earlier = reading
        return None

    def _publish(self, text: str) -> None:
        with self._lock:
            self._qr_code = text
            abandoned = self._abandoned
            closed = self._closed
        if abandoned:
            if not closed:
                self._close()
            return
        if self._on_qr_code is None:
            return
        try:
            self._on_qr_code(text)
        except Exception as error:  # raised by result() once the call has answered
            self._call.callback_error = error


class Client:
    """Calls the library for one merchant's terminal against one gateway.

    Every method takes its optional texts as keyword arguments, in one order for all:
    out_trade_no, pay_trace, pay_time. None means "not given" (NULL), which for the pay fields
    of refund, query, cancel_pay and close_pay differs from "". Texts go to the library in
    GBK; amounts are ints of fen or texts of digits. Each call makes a fresh Stamp unless one is
    given, and its answer carries it. Any thread may call any method at any time.
    """

    def __init__(
        self, base_address: str, merchant_no: str, terminal_id: str, access_token: str
    ) -> None:
        self._names = (base_address, merchant_no, terminal_id)
        self._base_address = _text("base_address", base_address)
        self._merchant_no = _text("merchant_no", merchant_no)
        self._terminal_id = _text("terminal_id", terminal_id)
        self._access_token = _text("access_token", access_token)
        # A library that cannot be loaded fails here rather than at the first call.
        _native.library()

    def __repr__(self) -> str:
        # The token stays out of every representation.
        return "Client(%r, %r, %r)" % self._names

    def _stamped(self, stamp: Optional[Stamp]) -> tuple[Stamp, bytes, bytes]:
        stamp = Stamp.new() if stamp is None else stamp
        trace = _text("stamp.trace", stamp.trace) or b""
        return stamp, trace, _text("stamp.time", stamp.time) or b""

    def _call(self, operation: str, stamp: Stamp, *texts: Optional[bytes]) -> Answer:
        call = _Call(operation, stamp, lambda: _native.call(operation, *texts))
        return _answer_of(call, call.done, None, True)

    def barcode_pay(
        self,
        auth_no: str,
        total_fee: Amount,
        *,
        goods_detail: Optional[str] = None,
        stamp: Optional[Stamp] = None,
    ) -> Answer:
        """Charges the customer's payment code (BarcodePay)."""
        return self._payment_call("BarcodePay", auth_no, total_fee, goods_detail, stamp)

    def prepay(
        self,
        pay_type: str,
        total_fee: Amount,
        *,
        order_body: Optional[str] = None,
        notify_url: Optional[str] = None,
        attach: Optional[str] = None,
        stamp: Optional[Stamp] = None,
    ) -> Answer:
        """Asks for a QR code for the customer to scan (PrePay)."""
        stamp, texts = self._prepayment_texts(
            pay_type, total_fee, order_body, notify_url, attach, None, stamp
        )
        return self._call("PrePay", stamp, *texts)

    def refund(
        self,
        refund_fee: Amount,
        *,
        out_trade_no: Optional[str] = None,
        pay_trace: Optional[str] = None,
        pay_time: Optional[str] = None,
        stamp: Optional[Stamp] = None,
    ) -> Answer:
        """Refunds a payment, by out_trade_no or by its pay_trace and pay_time (Refund)."""
        stamp, trace, stamp_time = self._stamped(stamp)
        return self._call(
            "Refund", stamp, self._merchant_no, self._terminal_id, trace, stamp_time,
            _amount("refund_fee", refund_fee), _text("out_trade_no", out_trade_no),
            _text("pay_trace", pay_trace), _text("pay_time", pay_time), self._access_token,
            self._base_address,
        )

    def query(
        self,
        *,
        out_trade_no: Optional[str] = None,
        pay_trace: Optional[str] = None,
        pay_time: Optional[str] = None,
        stamp: Optional[Stamp] = None,
    ) -> Answer:
        """Asks about a payment, by out_trade_no or by its pay_trace and pay_time (Query)."""
        stamp, trace, stamp_time = self._stamped(stamp)
        return self._call(
            "Query", stamp, self._merchant_no, self._terminal_id, trace, stamp_time,
            _text("pay_trace", pay_trace), _text("pay_time", pay_time),
            _text("out_trade_no", out_trade_no), self._access_token, self._base_address,
        )

    def cancel_pay(
        self,
        *,
        out_trade_no: Optional[str] = None,
        pay_trace: Optional[str] = None,
        pay_time: Optional[str] = None,
        stamp: Optional[Stamp] = None,
    ) -> Answer:
        """Cancels (reverses) a payment (CancelPay)."""
        return self._order_call("CancelPay", out_trade_no, pay_trace, pay_time, stamp)

    def close_pay(
        self,
        *,
        out_trade_no: Optional[str] = None,
        pay_trace: Optional[str] = None,
        pay_time: Optional[str] = None,
        stamp: Optional[Stamp] = None,
    ) -> Answer:
        """Closes an unpaid order (ClosePay)."""
        return self._order_call("ClosePay", out_trade_no, pay_trace, pay_time, stamp)

    def _payment_call(
        self,
        operation: str,
        auth_no: str,
        total_fee: Amount,
        goods_detail: Optional[str],
        stamp: Optional[Stamp],
    ) -> Answer:
        stamp, trace, stamp_time = self._stamped(stamp)
        return self._call(
            operation, stamp, self._merchant_no, self._terminal_id, trace, stamp_time,
            _text("auth_no", auth_no), _amount("total_fee", total_fee),
            _text("goods_detail", goods_detail), self._access_token, self._base_address,
        )

    def _prepayment_texts(
        self,
        pay_type: str,
        total_fee: Amount,
        order_body: Optional[str],
        notify_url: Optional[str],
        attach: Optional[str],
        goods_detail: Optional[str],
        stamp: Optional[Stamp],
    ) -> Tuple[Stamp, Tuple[Optional[bytes], ...]]:
        # PrePay and PrepayService take the same texts; PrePay sends no goods detail.
        stamp, trace, stamp_time = self._stamped(stamp)
        return stamp, (
            _text("pay_type", pay_type), self._merchant_no, self._terminal_id, trace, stamp_time,
            _amount("total_fee", total_fee), _text("order_body", order_body),
            _text("notify_url", notify_url), _text("attach", attach),
            _text("goods_detail", goods_detail), self._access_token, self._base_address,
        )

    def _order_call(
        self,
        operation: str,
        out_trade_no: Optional[str],
        pay_trace: Optional[str],
        pay_time: Optional[str],
        stamp: Optional[Stamp],
    ) -> Answer:
        stamp, trace, stamp_time = self._stamped(stamp)
        return self._call(
            operation, stamp, self._merchant_no, self._terminal_id, trace, stamp_time,
            _text("out_trade_no", out_trade_no), _text("pay_trace", pay_trace),
            _text("pay_time", pay_time), self._access_token, self._base_address,
        )

    def pay_service(
        self,
        auth_no: str,
        total_fee: Amount,
        *,
        goods_detail: Optional[str] = None,
        stamp: Optional[Stamp] = None,
    ) -> Answer:
        """A barcode payment whose uncertain outcome the library settles by querying
        (PayService). Even its blank answer carries the stamp to query the payment by."""
        return self._payment_call("PayService", auth_no, total_fee, goods_detail, stamp)

    def start_prepay_service(
        self,
        pay_type: str,
        total_fee: Amount,
        *,
        order_body: Optional[str] = None,
        notify_url: Optional[str] = None,
        attach: Optional[str] = None,
        goods_detail: Optional[str] = None,
        on_qr_code: Optional[Callable[[str], object]] = None,
        stamp: Optional[Stamp] = None,
    ) -> PrepayCall:
        """Starts a prepayment followed by querying until it is settled (PrepayService), and
        returns at once.

        on_qr_code(text) runs in a thread of the call's own as soon as the QR code arrives,
        while the call still polls; the returned PrepayCall waits for the answer or abandons
        the prepayment.
        """
        handle = self._prepay_call(
            pay_type, total_fee, order_body, notify_url, attach, goods_detail, on_qr_code, stamp
        )
        _start(handle._call)
        return handle

    def prepay_service(
        self,
        pay_type: str,
        total_fee: Amount,
        *,
        order_body: Optional[str] = None,
        notify_url: Optional[str] = None,
        attach: Optional[str] = None,
        goods_detail: Optional[str] = None,
        on_qr_code: Optional[Callable[[str], object]] = None,
        stamp: Optional[Stamp] = None,
    ) -> Answer:
        """start_prepay_service, then its result(): blocks until the prepayment is settled."""
        # Started and waited for in one step, so that no interrupt comes between the two.
        return self._prepay_call(
            pay_type, total_fee, order_body, notify_url, attach, goods_detail, on_qr_code, stamp
        )._answer(True, None)

    def _prepay_call(
        self,
        pay_type: str,
        total_fee: Amount,
        order_body: Optional[str],
        notify_url: Optional[str],
        attach: Optional[str],
        goods_detail: Optional[str],
        on_qr_code: Optional[Callable[[str], object]],
        stamp: Optional[Stamp],
    ) -> PrepayCall:
        stamp, texts = self._prepayment_texts(
            pay_type, total_fee, order_body, notify_url, attach, goods_detail, stamp
        )
        return PrepayCall(
            self, stamp, lambda buffer: _native.call("PrepayService", *texts, buffer), on_qr_code
        )
