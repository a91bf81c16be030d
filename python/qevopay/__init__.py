"""Scan-to-pay payments through the qevopay library (libqevopay.so.1), called with ctypes.

    client = qevopay.Client("http://127.0.0.1:8080", "M1001", "T01", token)
    answer = client.pay_service("280012345678901234", 100)
    if answer.uncertain:
        answer = client.query(pay_trace=answer.stamp.trace, pay_time=answer.stamp.time)

An interrupt (Ctrl-C, or a signal handler's exception) during a call whose request may have
gone out comes out as Interrupted, with the call's answer or its stamp.

The library is loaded on the first Client from QEVOPAY_LIBRARY, else by its name
libqevopay.so.1 on the loader's search path.
"""

from .answer import Answer, Kind, Meaning, Stamp
from .client import Amount, CallbackFailed, Client, Interrupted, PrepayCall

__all__ = [
    "Amount",
    "Answer",
    "CallbackFailed",
    "Client",
    "Interrupted",
    "Kind",
    "Meaning",
    "PrepayCall",
    "Stamp",
]
__version__ = "1.0.0"
