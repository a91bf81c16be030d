#!/usr/bin/env python3
"""Checks the callers' guide's VB6/VBA module and PowerBuilder declarations, which cannot run
here, against qevopay.h: the same eight names, the same number of parameters, and per position
a type that passes what the header takes (an ANSI text for `const char*`, a writable byte
buffer for `char*`), a pointer-sized result, PtrSafe/LongPtr in the VBA7 branch (helpers
included) and Long in the VB6 branch, and PowerBuilder's `;Ansi` aliases.

Usage: callers_declarations.py QEVOPAY_H QEVOPAY_BAS QEVOPAY_PBX
"""
import re
import sys

TEXT, BUFFER = "const char*", "char*"


def header_functions(path):
    source = re.sub(r"/\*.*?\*/", "", open(path, encoding="utf-8").read(), flags=re.S)
    functions = {}
    for match in re.finditer(
        r"QEVOPAY_API\s+const\s+char\s*\*\s*QEVOPAY_CALL\s+(\w+)\s*\(([^)]*)\)\s*;", source
    ):
        types = []
        for parameter in match.group(2).split(","):
            parameter = " ".join(parameter.replace("*", " * ").split())
            types.append(TEXT if parameter.startswith("const char *") else BUFFER
                         if parameter.startswith("char *") else parameter)
        functions[match.group(1)] = types
    return functions


VB_DECLARE = re.compile(
    r'(?:Public|Private)\s+Declare\s+(PtrSafe\s+)?(?:Function|Sub)\s+(\w+)\s+Lib\s+"([^"]+)"'
    r'(?:\s+Alias\s+"[^"]+")?\s*\((.*)\)(?:\s+As\s+(\w+))?\s*$', re.I)
VB_FUNCTION = re.compile(r"Public\s+Function\s+AnswerText\s*\((.*)\)\s+As\s+String", re.I)
# The kernel32 helpers, their parameters and results: "pointer" is LongPtr under VBA7 and
# Long in VB6.
VB_HELPERS = {
    "lstrlenA": (["ByVal pointer"], "Long"),
    "RtlMoveMemory": (["ByRef Any", "ByVal pointer", "ByVal pointer"], None),
    "LoadLibraryW": (["ByVal pointer"], "pointer"),
}


def vb_branches(path):
    """The logical lines of the VBA7 branch and of the VB6 branch."""
    text = open(path, encoding="utf-8").read().replace(" _\n", " ")
    branches = {"VBA7": [], "VB6": []}
    branch = None
    for line in text.splitlines():
        line = line.strip()
        if re.match(r"#If\s+VBA7\s+Then", line, re.I):
            branch = "VBA7"
        elif re.match(r"#Else", line, re.I):
            branch = "VB6"
        elif re.match(r"#End\s+If", line, re.I):
            branch = None
        elif branch and line and not line.startswith("'"):
            branches[branch].append(line)
    return branches


def vb_parameter(parameter):
    words = parameter.split()
    if len(words) != 4 or words[2] != "As":
        return None
    return words[0] + " " + words[3]


def check_vb(path, functions, problems):
    for branch, lines in vb_branches(path).items():
        pointer = "LongPtr" if branch == "VBA7" else "Long"
        wanted = {TEXT: "ByVal String", BUFFER: "ByRef Byte"}
        seen = set()
        for line in lines:
            answer_text = VB_FUNCTION.match(line)
            if answer_text and vb_parameter(answer_text.group(1)) != "ByVal " + pointer:
                problems.append(f"VB {branch}: AnswerText takes '{answer_text.group(1)}'")
            match = VB_DECLARE.match(line)
            if not match:
                continue
            ptr_safe, name, library, parameters, result = match.groups()
            where = f"VB {branch} {name}"
            if bool(ptr_safe) != (branch == "VBA7"):
                problems.append(f"{where}: PtrSafe {'missing' if branch == 'VBA7' else 'in VB6'}")
            given = [vb_parameter(p) for p in parameters.split(",")] if parameters else []
            if library.lower() == "qevopay.dll":
                seen.add(name)
                if name not in functions:
                    problems.append(f"{where}: not in qevopay.h")
                    continue
                expected = [wanted[t] for t in functions[name]]
                expected_result = pointer
            elif name in VB_HELPERS:
                seen.add(name)
                helper_parameters, helper_result = VB_HELPERS[name]
                expected = [p.replace("pointer", pointer) for p in helper_parameters]
                expected_result = helper_result and helper_result.replace("pointer", pointer)
            else:
                problems.append(f"{where}: an unknown declaration")
                continue
            if given != expected:
                problems.append(f"{where}: parameters {given}, expected {expected}")
            if result != expected_result:
                problems.append(f"{where}: result {result}, expected {expected_result}")
        missing = (set(functions) | set(VB_HELPERS)) - seen
        if missing:
            problems.append(f"VB {branch}: no declaration of {sorted(missing)}")


PB_FUNCTION = re.compile(
    r'FUNCTION\s+(\w+)\s+(\w+)\s*\((.*)\)\s+LIBRARY\s+"qevopay\.dll"\s+ALIAS\s+FOR\s+"([^"]+)"',
    re.I)


def check_powerbuilder(path, functions, problems):
    wanted = {TEXT: "string", BUFFER: "ref string"}
    seen = set()
    for line in open(path, encoding="utf-8"):
        match = PB_FUNCTION.match(line.strip())
        if not match:
            continue
        result, name, parameters, alias = match.groups()
        where = f"PowerBuilder {name}"
        seen.add(name)
        if name not in functions:
            problems.append(f"{where}: not in qevopay.h")
            continue
        given = [" ".join(p.split()[:-1]) for p in parameters.split(",")]
        expected = [wanted[t] for t in functions[name]]
        if given != expected:
            problems.append(f"{where}: parameters {given}, expected {expected}")
        if result.lower() != "longptr":
            problems.append(f"{where}: result {result}, expected longptr")
        if alias != name + ";Ansi":
            problems.append(f"{where}: alias '{alias}', expected '{name};Ansi'")
    if set(functions) - seen:
        problems.append(f"PowerBuilder: no declaration of {sorted(set(functions) - seen)}")


def main():
    header, vb_module, pb_declarations = sys.argv[1:4]
    functions = header_functions(header)
    problems = [] if len(functions) == 8 else [f"qevopay.h: {len(functions)} functions read"]
    check_vb(vb_module, functions, problems)
    check_powerbuilder(pb_declarations, functions, problems)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("VB6, VBA7 and PowerBuilder declarations match qevopay.h")
    return 0


if __name__ == "__main__":
    sys.exit(main())
