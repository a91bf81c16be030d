"""The package's reading of answers against the library's own table of what each answer means
per function: every library text (under every function), the blank answer, the codes of every
row and answers no row names.

QEVOPAY_ANSWER_MEANINGS names the program that prints the table (scripts/python-test.sh sets
it for the build tree).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import unittest
from typing import Any, Dict, List, Optional

from qevopay import Answer, Kind, Meaning, Stamp
from qevopay import answer as answer_module

FUNCTIONS = (
    "BarcodePay",
    "PrePay",
    "Query",
    "CancelPay",
    "ClosePay",
    "Refund",
    "PayService",
    "PrepayService",
)
ORDER_NOT_FOUND = "订单信息不存在！"
# The terminal_trace the answers are read for: the call's own.
CALL_TRACE = "CALLTRACE1"

Row = Dict[str, Any]


def table() -> List[Row]:
    program = os.environ["QEVOPAY_ANSWER_MEANINGS"]
    printed = subprocess.run([program], check=True, capture_output=True, timeout=60).stdout
    rows: List[Row] = json.loads(printed)
    return rows


def read_by_table(rows: List[Row], function: str, raw: bytes) -> Row:
    """The row that applies: library texts and the blank answer, then codes, then the rest.

    The call's terminal_trace is CALL_TRACE.
    """
    own = [row for row in rows if row["function"] == function]
    for row in own:
        if row["source"] in ("library", "blank") and raw == bytes.fromhex(row["text_gbk"]):
            return row
    try:
        members = json.loads(raw.decode("gbk", errors="replace"))
    except ValueError:
        members = None
    if isinstance(members, dict) and isinstance(members.get("return_code"), str):
        for row in own:
            if row["source"] != "gateway" or members["return_code"] != row["return_code"]:
                continue
            if (
                members["return_code"] == "01"
                and row["result_code"] is not None
                and members.get("result_code") != row["result_code"]
            ):
                continue
            if row["return_msg"] is not None and members.get("return_msg") != row["return_msg"]:
                continue
            if row["echoes_call_trace"] and members.get("terminal_trace") != CALL_TRACE:
                continue
            return row
    return own[-1]


def codes(return_code: str, result_code: Optional[str], return_msg: str, trace: str) -> bytes:
    members = {"return_code": return_code, "return_msg": return_msg}
    if result_code is not None:
        members["result_code"] = result_code
    if trace:
        members["terminal_trace"] = trace
    return json.dumps(members, ensure_ascii=False, separators=(",", ":")).encode("gbk")


def samples(rows: List[Row]) -> List[bytes]:
    found = [
        b"H",
        b"{}",
        b'{"return_code":"05"}',
        b'{"return_code":"01"}',
        b'{"return_msg":"x"}',
        json.dumps({"return_code": "02", "return_msg": ORDER_NOT_FOUND}).encode("ascii"),
    ]
    for row in rows:
        if row["source"] in ("library", "blank"):
            found.append(bytes.fromhex(row["text_gbk"]))
        if row["source"] != "gateway":
            continue
        message = row["return_msg"] or "x"
        # With no terminal_trace, the call's own, and a query's.
        for trace in ("", CALL_TRACE, "QUERYTRACE"):
            found.append(codes(row["return_code"], row["result_code"], message, trace))
            if row["result_code"] is None:
                found.append(codes(row["return_code"], "77", message, trace))
                found.append(codes(row["return_code"], "01", message, trace))
            found.append(codes(row["return_code"], row["result_code"], ORDER_NOT_FOUND, trace))
    return found


class AnswerTableTest(unittest.TestCase):
    rows: List[Row]

    @classmethod
    def setUpClass(cls) -> None:
        cls.rows = table()

    def test_every_function_has_rows(self) -> None:
        self.assertEqual({row["function"] for row in self.rows}, set(FUNCTIONS))
        self.assertEqual({m.value for m in Meaning}, {row["meaning"] for row in self.rows})

    def test_the_package_knows_the_library_texts_of_each_function_and_no_others(self) -> None:
        table = {
            (row["function"], bytes.fromhex(row["text_gbk"])): row["kind"]
            for row in self.rows
            if row["source"] == "library"
        }
        package = {key: kind.value for key, kind in answer_module._LIBRARY_ANSWERS.items()}
        self.assertEqual(package, table)
        blanks = {bytes.fromhex(row["text_gbk"]) for row in self.rows if row["source"] == "blank"}
        self.assertEqual(blanks, {answer_module._BLANK_ANSWER})

    def test_every_answer_read_as_the_table(self) -> None:
        for function in FUNCTIONS:
            for raw in samples(self.rows):
                row = read_by_table(self.rows, function, raw)
                answer = Answer(function, Stamp(CALL_TRACE, "1"), raw)
                with self.subTest(function=function, answer=raw.decode("gbk"), note=row["note"]):
                    self.assertEqual(answer.meaning.value, row["meaning"])
                    self.assertEqual(answer.paid, row["meaning"] == Meaning.PAID.value)
                    self.assertEqual(answer.uncertain, row["meaning"] == Meaning.UNKNOWN.value)
                    self.assertEqual(
                        answer.ok,
                        row["meaning"]
                        in (Meaning.PAID.value, Meaning.DONE.value, Meaning.QR_CODE_MADE.value),
                    )
                    if row["source"] in ("library", "blank"):
                        self.assertEqual(answer.kind.value, row["kind"])
                    elif row["source"] == "gateway":
                        self.assertIs(answer.kind, Kind.GATEWAY)
                    else:
                        self.assertIn(answer.kind, (Kind.GATEWAY, Kind.NOT_JSON, Kind.BLANK))


class AnswerTextTest(unittest.TestCase):
    """The answer's text read from the library's code page, euro sign included."""

    def test_code_page_936_bytes_read_as_the_library_writes_them(self) -> None:
        cases = [
            # A lone 0x80 is the euro sign; as a GBK trail byte it is part of its pair.
            (b"\x80", "\u20ac"),
            (b"\x81\x80", "\u4e90"),
            ("支付成功".encode("gbk"), "支付成功"),
            # A byte GBK cannot read stays visible as U+FFFD, as the library's own converter
            # makes it, and the text after it is kept.
            (b"\xff\x80ok", "\ufffd\u20acok"),
        ]
        for raw, text in cases:
            with self.subTest(raw=raw):
                body = b'{"return_code":"01","return_msg":"' + raw + b'"}'
                answer = Answer("Query", Stamp("T", "20240101120000"), body)
                self.assertEqual(answer["return_msg"], text)


class StdoutRunner(unittest.TextTestRunner):
    """Reports on standard output, as the package's other tests do."""

    def __init__(self, **options: Any) -> None:
        super().__init__(stream=sys.stdout, **options)


if __name__ == "__main__":
    unittest.main(testRunner=StdoutRunner)
