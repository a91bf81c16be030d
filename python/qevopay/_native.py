"""The eight C functions of libqevopay, loaded once per process with ctypes."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Optional

#: The library's file name on the loader's search path; QEVOPAY_LIBRARY names another file
#: (a build tree's library, for instance).
LIBRARY_NAME = "libqevopay.so.1"

#: Bytes of the QR-code buffer PrepayService writes: at most 64 bytes of text and its NUL.
QR_CODE_BUFFER_SIZE = 65

# How many texts each function takes; PrepayService's QR-code buffer comes after them.
_TEXT_PARAMETERS = {
    "BarcodePay": 9,
    "PrePay": 12,
    "Refund": 10,
    "Query": 9,
    "CancelPay": 9,
    "ClosePay": 9,
    "PayService": 9,
    "PrepayService": 12,
}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded library with the eight functions' types declared.

    Answers are declared c_char_p, so each call hands back a copy of its answer as bytes: the
    library never frees an answer, and nothing here needs to either.
    """
    global _library
    with _lock:
        if _library is None:
            loaded = ctypes.CDLL(os.environ.get("QEVOPAY_LIBRARY") or LIBRARY_NAME)
            for name, count in _TEXT_PARAMETERS.items():
                function = getattr(loaded, name)
                types: list[type] = [ctypes.c_char_p] * count
                if name == "PrepayService":
                    types.append(ctypes.POINTER(ctypes.c_char))
                function.argtypes = types
                function.restype = ctypes.c_char_p
            _library = loaded
        return _library


def call(function_name: str, *arguments: object) -> bytes:
    """Calls one of the eight and returns its answer (b"" should one ever be NULL)."""
    answer = getattr(library(), function_name)(*arguments)
    return answer if isinstance(answer, bytes) else b""
