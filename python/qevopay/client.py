"""The client: one method per function of the library, each answer with its stamp."""

from __future__ import annotations

import ctypes
import re
import signal
import threading
import time
from typing import Callable, Optional, Tuple, Union

from . import _native
from .answer import Answer, Stamp

#: An amount in fen: an int, or a text of decimal digits. Never a float.
Amount = Union[int, str]

_DIGITS = re.compile(r"[0-9]+")
# How often the watcher of a prepayment looks at its QR-code buffer, in seconds.
_QR_CODE_POLL_SECONDS = 0.02
# How often a QR-code text on its way is read again before the watcher waits for its next turn.
_QR_CODE_READINGS = 10


class Interrupted(KeyboardInterrupt):
    """A KeyboardInterrupt that came while a call was under way, raised once it answered.

    The call is never abandoned halfway: the interrupt waits until the answer is in, and
    ``answer`` holds it (the gateway may have taken the payment).
    """

    def __init__(self, answer: Answer) -> None:
        super().__init__(answer)
        self.answer = answer


class CallbackFailed(Exception):
    """on_qr_code raised; the prepayment went on, and ``answer`` is how it ended.

    The callback's own exception is this one's ``__cause__``.
    """

    def __init__(self, answer: Answer) -> None:
        super().__init__(answer)
        self.answer = answer


def _text(name: str, value: Optional[str]) -> Optional[bytes]:
    """A text for the library in GBK, or None (NULL) for one not given.

    Characters GBK cannot hold become "?", as the library itself does with UTF-8 texts.
    """
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError("%s must be a str or None, not %s" % (name, type(value).__name__))
    if "\0" in value:
        raise ValueError("%s holds a NUL character" % name)
    return value.encode("gbk", errors="replace")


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


def _answer_when_done(
    done: threading.Event, timeout: Optional[float], operation: str, answer: Callable[[], Answer]
) -> Answer:
    """Waits until done is set, at most timeout seconds (None: as long as it takes), and
    returns answer().

    A KeyboardInterrupt while waiting is held back until the answer is in, then raised as
    Interrupted with the answer. If the timeout ends first, it is raised as it came (the call
    goes on); without one, TimeoutError.
    """
    deadline = None if timeout is None else time.monotonic() + timeout
    interrupt: Optional[KeyboardInterrupt] = None
    result: Optional[Answer] = None
    while result is None:
        try:
            if done.is_set():
                result = answer()
            elif deadline is None:
                done.wait()
            elif time.monotonic() < deadline:
                done.wait(deadline - time.monotonic())
            else:
                break
        except KeyboardInterrupt as error:
            interrupt = error
    if result is None:
        if interrupt is not None:
            raise interrupt
        raise TimeoutError("%s has not answered yet" % operation)
    if interrupt is not None:
        raise Interrupted(result) from interrupt
    return result


def _start_thread(run: Callable[[], None], name: str) -> None:
    def without_sigint() -> None:
        # A SIGINT taken by this thread would leave the waiting thread asleep until the call
        # ends; blocked here, it goes to a thread that can take it at once.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        run()

    threading.Thread(target=without_sigint, name=name, daemon=True).start()


class _Call:
    """One C call in a thread of its own, so that the waiting thread can take an interrupt
    without losing the answer."""

    def __init__(self, operation: str, stamp: Stamp, run: Callable[[], bytes]) -> None:
        self.operation = operation
        self.stamp = stamp
        self.done = threading.Event()
        self._run = run
        self._raw: Optional[bytes] = None
        self._error: Optional[BaseException] = None
        self._answer: Optional[Answer] = None
        _start_thread(self._work, "qevopay-" + operation)

    def _work(self) -> None:
        try:
            self._raw = self._run()
        except BaseException as error:  # handed to the waiting thread, which raises it
            self._error = error
        finally:
            self.done.set()

    def answer(self) -> Answer:
        """REQUIRES: done is set."""
        if self._error is not None:
            raise self._error
        if self._answer is None:
            self._answer = Answer(self.operation, self.stamp, self._raw or b"")
        return self._answer

    def wait(self) -> Answer:
        return _answer_when_done(self.done, None, self.operation, self.answer)


class PrepayCall:
    """A PrepayService call under way (Client.start_prepay_service).

    ``qr_code`` holds the QR-code text once the prepayment has it, ``result`` waits for the
    settled answer, ``abandon`` closes the order so that the polling ends at its next query.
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
        self._callback_error: Optional[BaseException] = None
        self._buffer = ctypes.create_string_buffer(_native.QR_CODE_BUFFER_SIZE)
        self._watched = threading.Event()
        self._call = _Call("PrepayService", stamp, lambda: run(self._buffer))
        _start_thread(self._watch, "qevopay-qr-code")

    @property
    def qr_code(self) -> Optional[str]:
        """The QR-code text, or None while the prepayment has none."""
        with self._lock:
            return self._qr_code

    def done(self) -> bool:
        """Whether the call has answered (and on_qr_code has returned): result() answers at once."""
        return self._watched.is_set()

    def result(self, timeout: Optional[float] = None) -> Answer:
        """The settled answer, waiting for it up to timeout seconds (None: as long as it takes).

        Raises TimeoutError when the call has not answered by then. A KeyboardInterrupt while
        waiting is held back until the answer is in, then raised as Interrupted with the answer;
        if the timeout ends first it is raised as it came, and the call goes on. An exception
        of on_qr_code is raised here as CallbackFailed, with the answer.
        """
        answer = _answer_when_done(self._watched, timeout, "PrepayService", self._call.answer)
        if self._callback_error is not None:
            raise CallbackFailed(answer) from self._callback_error
        return answer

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
            self._watched.set()

    def _read_qr_code(self) -> Optional[str]:
        if self._buffer[0] == b"\0":
            return None
        earlier = self._buffer.raw
        for _ in range(_QR_CODE_READINGS):
            time.sleep(0.001)
            reading = self._buffer.raw
            if reading == earlier and b"\0" in reading:
                return reading[: reading.index(b"\0")].decode("gbk", errors="replace")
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
            self._callback_error = error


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
        return _Call(operation, stamp, lambda: _native.call(operation, *texts)).wait()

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
        stamp, texts = self._prepayment_texts(
            pay_type, total_fee, order_body, notify_url, attach, goods_detail, stamp
        )
        return PrepayCall(
            self, stamp, lambda buffer: _native.call("PrepayService", *texts, buffer), on_qr_code
        )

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
        return self.start_prepay_service(
            pay_type, total_fee, order_body=order_body, notify_url=notify_url, attach=attach,
            goods_detail=goods_detail, on_qr_code=on_qr_code, stamp=stamp,
        ).result()
