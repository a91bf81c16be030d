"""The table of answers per function in each document is the library's own table, row for row.

    answer_tables_test.py DUMP DOCUMENT...          checks each document's table
    answer_tables_test.py --write DUMP DOCUMENT...  writes the table between each one's markers
    answer_tables_test.py --print DUMP              prints the table with its markers

DUMP is the program that prints the library's table as JSON (answer_meanings_dump). A
document holds the table between the two marker lines below; the check fails when the text
between them is not what the library's rows give.
"""

from __future__ import annotations

import json
import subprocess
import sys
from typing import Any, Dict, List

BEGIN = "<!-- answers per function: made from the library's table (tests/docs/answer_tables_test.py --write) -->"
END = "<!-- end of the answers per function -->"

Row = Dict[str, Any]


def rows_of(program: str) -> List[Row]:
    printed = subprocess.run([program], check=True, capture_output=True, timeout=60).stdout
    rows: List[Row] = json.loads(printed)
    return rows


def answer_cell(row: Row, earlier: List[Row]) -> str:
    source = row["source"]
    if source == "library":
        return "`%s`" % row["text"]
    if source == "blank":
        return "the blank answer (4095 blanks)"
    if source == "other":
        return "any other answer: other codes, no return_code, no JSON (such as `H`)"
    cell = 'return_code "%s"' % row["return_code"]
    if row["result_code"] is not None:
        return cell + ', result_code "%s"' % row["result_code"]
    if row["return_msg"] is not None:
        return cell + ', return_msg "%s"' % row["return_msg"]
    if row["echoes_call_trace"]:
        return cell + ", terminal_trace the call's own"
    same_code = [
        r for r in earlier if r["source"] == "gateway" and r["return_code"] == row["return_code"]
    ]
    if same_code and all(r["result_code"] is not None for r in same_code):
        return cell + ", any other result_code"
    if same_code:
        return cell + ", any other"
    return cell


def table(rows: List[Row]) -> str:
    lines = ["| function | answer | meaning | what it says |", "|---|---|---|---|"]
    by_function: Dict[str, List[Row]] = {}
    for row in rows:
        earlier = by_function.setdefault(row["function"], [])
        meaning = row["meaning"]
        if meaning in ("outcome unknown", "not sent"):
            meaning = "**%s**" % meaning
        function = "`%s`" % row["function"] if not earlier else ""
        lines.append(
            "| %s | %s | %s | %s |" % (function, answer_cell(row, earlier), meaning, row["note"])
        )
        earlier.append(row)
    return "\n".join(lines)


def between_markers(document: str) -> List[str]:
    """The text before, within and after the markers; empty when they are not there once."""
    with open(document, encoding="utf-8") as file:
        text = file.read()
    if text.count(BEGIN) != 1 or text.count(END) != 1:
        return []
    before, rest = text.split(BEGIN, 1)
    within, after = rest.split(END, 1)
    return [before, within, after]


def write(document: str, expected: str) -> List[str]:
    parts = between_markers(document)
    if not parts:
        return ["%s: the table's markers are missing or repeated" % document]
    with open(document, "w", encoding="utf-8") as file:
        file.write(parts[0] + BEGIN + "\n" + expected + "\n" + END + parts[2])
    return []


def check(document: str, expected: str) -> List[str]:
    parts = between_markers(document)
    if not parts:
        return ["%s: the table's markers are missing or repeated" % document]
    found = parts[1].strip("\n")
    if found == expected:
        return []
    found_lines, expected_lines = found.splitlines(), expected.splitlines()
    faults = ["%s: the table of answers per function is not the library's:" % document]
    for number in range(max(len(found_lines), len(expected_lines))):
        have = found_lines[number] if number < len(found_lines) else "(nothing)"
        want = expected_lines[number] if number < len(expected_lines) else "(nothing)"
        if have != want:
            faults.append("  row %d is  %s\n  should be %s" % (number + 1, have, want))
    faults.append("(write the table with: %s --write DUMP %s)" % (sys.argv[0], document))
    return faults


def main(arguments: List[str]) -> int:
    if len(arguments) == 2 and arguments[0] == "--print":
        print(BEGIN)
        print(table(rows_of(arguments[1])))
        print(END)
        return 0
    act = check
    if arguments and arguments[0] == "--write":
        act, arguments = write, arguments[1:]
    if len(arguments) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    expected = table(rows_of(arguments[0]))
    faults = [fault for document in arguments[1:] for fault in act(document, expected)]
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
