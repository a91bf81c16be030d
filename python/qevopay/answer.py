"""What a call answers: the stamp it was sent with and the answer text, read."""

from __future__ import annotations

import enum
import json
import time
import uuid
from types import MappingProxyType
from typing import Any, Iterator, Mapping, NamedTuple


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
    #: No answer came after the request went out: the outcome is unknown.
    UNKNOWN = "unknown"
    #: The request never reached the gateway.
    NOT_SENT = "not sent"
    #: Refund, CancelPay, ClosePay: the transfer failed, before or after the request went out.
    TRANSFER_FAILED = "transfer failed"
    #: Refused before anything was sent: a text too long for the library.
    TOO_LONG = "too long"
    #: PrepayService: the prepayment answered without return_code, or its transfer failed.
    PREPAY_FAILED = "prepay failed"
    #: The services' blank answer: none of their outcomes applies.
    BLANK = "blank"
    #: The gateway answered without a JSON object (the text is its first byte).
    NOT_JSON = "not JSON"


# The library's own answers, byte for byte as it returns them.
_PREPAY_FAILURE = "prepay预支付异常:return_code"
_LIBRARY_ANSWERS = {
    text.encode("gbk"): kind
    for text, kind in (
        ('{"return_code":"03","return_msg":"返回网络异常"}', Kind.UNKNOWN),
        ('{"return_code":"03","return_msg":"请求网络异常"}', Kind.NOT_SENT),
        ('{"return_code":"04","return_msg":"请求网络异常"}', Kind.NOT_SENT),
        ('{"return_code":"03","return_msg":"网络请求异常"}', Kind.TRANSFER_FAILED),
        ('{"return_code":"04","return_msg":"请求参数超长"}', Kind.TOO_LONG),
        ('{"return_code":"02","return_msg":"%s为空"}' % _PREPAY_FAILURE, Kind.PREPAY_FAILED),
        ('{"return_code":"02","return_msg":"%s异常"}' % _PREPAY_FAILURE, Kind.PREPAY_FAILED),
    )
}
_BLANK_ANSWER = b" " * 4095

# The functions whose result_code "01" means that the customer's money is taken.
_PAYMENTS = frozenset({"BarcodePay", "PayService", "PrepayService", "Query"})


def _kind_and_members(raw: bytes, text: str) -> tuple[Kind, Mapping[str, Any]]:
    if raw == _BLANK_ANSWER:
        return Kind.BLANK, {}
    kind = _LIBRARY_ANSWERS.get(raw, Kind.GATEWAY)
    try:
        members = json.loads(text)
    except ValueError:
        return Kind.NOT_JSON, {}
    if not isinstance(members, dict):
        return Kind.NOT_JSON, {}
    return kind, members


class Answer(Mapping[str, Any]):
    """One answer: a read-only mapping of its JSON members, decoded from GBK.

    ``kind`` says who made it, ``stamp`` what it was sent with (so that even the blank answer
    says how to query its payment), ``raw`` holds the library's bytes as they came and
    ``operation`` the function's name. The blank answer and one that is not JSON have no
    members.
    """

    __slots__ = ("operation", "stamp", "raw", "text", "kind", "_members")

    def __init__(self, operation: str, stamp: Stamp, raw: bytes) -> None:
        self.operation = operation
        self.stamp = stamp
        self.raw = raw
        # The library turns every invalid GBK byte into U+FFFD too.
        self.text = raw.decode("gbk", errors="replace")
        self.kind, members = _kind_and_members(raw, self.text)
        self._members = MappingProxyType(dict(members))

    def __getitem__(self, key: str) -> Any:
        return self._members[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._members)

    def __len__(self) -> int:
        return len(self._members)

    @property
    def ok(self) -> bool:
        """The gateway did what was asked: return_code "01" and result_code "01".

        That is: paid, the QR code issued (PrePay), refunded, cancelled, closed; for a Query,
        the order is paid.
        """
        return (
            self.kind is Kind.GATEWAY
            and self._members.get("return_code") == "01"
            and self._members.get("result_code") == "01"
        )

    @property
    def paid(self) -> bool:
        """The payment (or, for a Query, the order asked about) is paid."""
        return self.ok and self.operation in _PAYMENTS

    @property
    def uncertain(self) -> bool:
        """Nobody knows yet what became of the request: query it by its stamp.

        No answer after sending, a failed transfer of Refund, CancelPay or ClosePay, the blank
        answer, an answer that is not JSON, the gateway's return_code "03", and its
        return_code "01" with result_code "03" (still paying), "99" or none.
        """
        if self.kind in (Kind.UNKNOWN, Kind.TRANSFER_FAILED, Kind.BLANK, Kind.NOT_JSON):
            return True
        if self.kind is not Kind.GATEWAY:
            return False
        return_code = self._members.get("return_code")
        if return_code == "03":
            return True
        return return_code == "01" and self._members.get("result_code") not in ("01", "02")

    def __repr__(self) -> str:
        return "Answer(%s, %s, %r, %s)" % (self.operation, self.kind.value, self.text, self.stamp)
