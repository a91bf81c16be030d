"""What a call answers: the stamp it was sent with and the answer text, read."""

from __future__ import annotations

import codecs
import enum
import json
import time
import uuid
from types import MappingProxyType
from typing import Any, Iterator, Mapping, NamedTuple


def _euro_or_replacement(error: UnicodeError) -> tuple[str, int]:
    # Python's GBK lacks the euro sign, which code page 936 (and the library) gives as a lone
    # 0x80; any other byte GBK cannot read becomes U+FFFD, as the library makes it too.
    if not isinstance(error, UnicodeDecodeError):
        raise error
    if error.object[error.start] == 0x80:
        return "\u20ac", error.start + 1
    return "\ufffd", error.end


codecs.register_error("qevopay.euro", _euro_or_replacement)


def decode_gbk(raw: bytes) -> str:
    """The text of bytes in the library's code page: GBK with the euro sign as 0x80."""
    return raw.decode("gbk", errors="qevopay.euro")


class Stamp(NamedTuple):
    """The terminal_trace and terminal_time a request was sent with.

    A payment is found again by these two: ``client.query(pay_trace=stamp.trace,
    pay_time=stamp.time)``, and cancel_pay and close_pay take them the same way.
    """

    trace: str
    time: str

    @classmethod
    def new(cls) -> Stamp:
        """A fresh trace number (32 upper-case hexadecimal digits) and the local time."""
        return cls(uuid.uuid4().hex.upper(), time.strftime("%Y%m%d%H%M%S"))


class Kind(enum.Enum):
    """Who made an answer and what it says about the request."""

    #: The gateway's own answer (an HTTP error status with a JSON body included).
    GATEWAY = "gateway"
    #: No answer came after the request went out: the outcome is unknown. Also a service's
    #: "03" "请求网络异常": a query failed after a payment that may have gone out.
    UNKNOWN = "unknown"
    #: The request never reached the gateway ("请求网络异常" from BarcodePay, Query, PrePay and
    #: the payment of PayService).
    NOT_SENT = "not sent"
    #: Refund, CancelPay, ClosePay: the transfer failed, before or after the request went out.
    TRANSFER_FAILED = "transfer failed"
    #: Refused before anything was sent: a text too long for the library.
    TOO_LONG = "too long"
    #: PrepayService: the prepayment answered without return_code, or its answer was lost or
    #: "03"; no QR code came.
    PREPAY_FAILED = "prepay failed"
    #: The services' blank answer: none of their outcomes applies.
    BLANK = "blank"
    #: The gateway answered without a JSON object (the text is its first byte).
    NOT_JSON = "not JSON"


class Meaning(enum.Enum):
    """What an answer means for the function that gave it: README's table per function."""

    #: The money is taken; for a Query, the order asked about is paid.
    PAID = "paid"
    #: PrePay: the QR code is made; nothing is paid yet.
    QR_CODE_MADE = "QR code made"
    #: Refund, CancelPay, ClosePay: applied.
    DONE = "done"
    #: Not paid (or not applied), and nothing was charged.
    FAILED = "failed"
    #: The gateway refused the request and did nothing.
    REFUSED = "refused"
    #: The outcome is open: query by the stamp before charging again or giving up.
    UNKNOWN = "outcome unknown"
    #: Nothing reached the gateway.
    NOT_SENT = "not sent"
    #: Refused by the library before anything was sent.
    TOO_LONG = "too long"


# The library's own answers, byte for byte as it returns them, named as the library names
# them, by the function that gives each: the library's table of answers per function has the
# same rows, and tests/test_answers.py compares the two both ways. "请求网络异常" says "not
# sent" only where nothing may have gone out before it: a service's "03" comes from a query
# after its payment or prepayment may have reached the gateway.
_OUTCOME_UNKNOWN = '{"return_code":"03","return_msg":"返回网络异常"}'
_NOT_SENT_03 = '{"return_code":"03","return_msg":"请求网络异常"}'
_NOT_SENT_04 = '{"return_code":"04","return_msg":"请求网络异常"}'
_TRANSFER_FAILED = '{"return_code":"03","return_msg":"网络请求异常"}'
_TOO_LONG = '{"return_code":"04","return_msg":"请求参数超长"}'
_PREPAY_FAILED_NO_RETURN_CODE = (
    '{"return_code":"02","return_msg":"prepay预支付异常:return_code为空"}'
)
_PREPAY_FAILED_RETURN_CODE_03 = (
    '{"return_code":"02","return_msg":"prepay预支付异常:return_code异常"}'
)
_OWN_ANSWERS = {
    "BarcodePay": {_OUTCOME_UNKNOWN: Kind.UNKNOWN, _NOT_SENT_03: Kind.NOT_SENT},
    "PrePay": {_OUTCOME_UNKNOWN: Kind.UNKNOWN, _NOT_SENT_04: Kind.NOT_SENT},
    "Query": {_OUTCOME_UNKNOWN: Kind.UNKNOWN, _NOT_SENT_03: Kind.NOT_SENT},
    "CancelPay": {_TRANSFER_FAILED: Kind.TRANSFER_FAILED},
    "ClosePay": {_TRANSFER_FAILED: Kind.TRANSFER_FAILED},
    "Refund": {_TRANSFER_FAILED: Kind.TRANSFER_FAILED},
    "PayService": {
        _OUTCOME_UNKNOWN: Kind.UNKNOWN,
        _NOT_SENT_04: Kind.NOT_SENT,
        _NOT_SENT_03: Kind.UNKNOWN,
    },
    "PrepayService": {
        _OUTCOME_UNKNOWN: Kind.UNKNOWN,
        _NOT_SENT_03: Kind.UNKNOWN,
        _PREPAY_FAILED_NO_RETURN_CODE: Kind.PREPAY_FAILED,
        _PREPAY_FAILED_RETURN_CODE_03: Kind.PREPAY_FAILED,
    },
}
_LIBRARY_ANSWERS = {
    (function, text.encode("gbk")): kind
    for function, answers in _OWN_ANSWERS.items()
    for text, kind in list(answers.items()) + [(_TOO_LONG, Kind.TOO_LONG)]
}
_BLANK_ANSWER = b" " * 4095
_ORDER_NOT_FOUND = "订单信息不存在！"
_CHANGES = frozenset({"Refund", "CancelPay", "ClosePay"})
_SERVICES = frozenset({"PayService", "PrepayService"})
_KIND_MEANINGS = {
    Kind.NOT_SENT: Meaning.NOT_SENT,
    Kind.TOO_LONG: Meaning.TOO_LONG,
    Kind.PREPAY_FAILED: Meaning.FAILED,
}


def _kind_and_members(
    operation: str, raw: bytes, text: str
) -> tuple[Kind, Mapping[str, Any]]:
    if raw == _BLANK_ANSWER:
        return Kind.BLANK, {}
    kind = _LIBRARY_ANSWERS.get((operation, raw), Kind.GATEWAY)
    try:
        members = json.loads(text)
    except ValueError:
        return Kind.NOT_JSON, {}
    if not isinstance(members, dict):
        return Kind.NOT_JSON, {}
    return kind, members


class Answer(Mapping[str, Any]):
    """One answer: a read-only mapping of its JSON members, decoded from GBK.

    ``kind`` says who made it, ``meaning`` what it means for the function that gave it,
    ``stamp`` what it was sent with (so that even the blank answer says how to query its
    payment), ``raw`` holds the library's bytes as they came and ``operation`` the function's
    name. The blank answer and one that is not JSON have no members.
    """

    __slots__ = ("operation", "stamp", "raw", "text", "kind", "_members")

    def __init__(self, operation: str, stamp: Stamp, raw: bytes) -> None:
        self.operation = operation
        self.stamp = stamp
        self.raw = raw
        self.text = decode_gbk(raw)
        self.kind, members = _kind_and_members(operation, raw, self.text)
        self._members = MappingProxyType(dict(members))

    def __getitem__(self, key: str) -> Any:
        return self._members[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._members)

    def __len__(self) -> int:
        return len(self._members)

    @property
    def meaning(self) -> Meaning:
        """What the answer means for ``operation``, row by row as the library's table says it."""
        if self.kind is not Kind.GATEWAY:
            return _KIND_MEANINGS.get(self.kind, Meaning.UNKNOWN)
        return_code = self._members.get("return_code")
        if return_code == "01":
            result_code = self._members.get("result_code")
            if result_code == "02":
                return Meaning.FAILED
            if result_code != "01":
                return Meaning.UNKNOWN
            if self.operation == "PrePay":
                return Meaning.QR_CODE_MADE
            return Meaning.DONE if self.operation in _CHANGES else Meaning.PAID
        if return_code != "02":
            return Meaning.UNKNOWN
        # A service hands back its last query's answer too, which names the query's own trace:
        # a refusal is the payment's or the prepayment's only where it names the call's trace.
        # PayService's "订单信息不存在！" is its queries finding no order after a lost answer.
        if self.operation not in _SERVICES:
            return Meaning.REFUSED
        if self.operation == "PayService" and self._members.get("return_msg") == _ORDER_NOT_FOUND:
            return Meaning.UNKNOWN
        trace = self.stamp.trace
        names_call = bool(trace) and self._members.get("terminal_trace") == trace
        return Meaning.REFUSED if names_call else Meaning.UNKNOWN

    @property
    def ok(self) -> bool:
        """The gateway did what was asked.

        That is: paid, the QR code made (PrePay), refunded, cancelled, closed; for a Query, the
        order is paid.
        """
        return self.meaning in (Meaning.PAID, Meaning.QR_CODE_MADE, Meaning.DONE)

    @property
    def paid(self) -> bool:
        """The payment (or, for a Query, the order asked about) is paid."""
        return self.meaning is Meaning.PAID

    @property
    def uncertain(self) -> bool:
        """Nobody knows yet what became of the request: query it by its stamp.

        ``meaning`` is Meaning.UNKNOWN: see README's table of answers per function.
        """
        return self.meaning is Meaning.UNKNOWN

    def __repr__(self) -> str:
        return "Answer(%s, %s, %r, %s)" % (self.operation, self.kind.value, self.text, self.stamp)
