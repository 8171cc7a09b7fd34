#!/usr/bin/env python3
"""The tables of codes in words that the bindings carry are include/IOCPErrors.h's, row by row:
the Python binding's, the C# host's Iocp.cs and the Pascal host's iocp.pas. Each table is read
from its file's text as the header is, so a row changed, added or dropped in one of them shows.

    error_tables.py
"""
import ast
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def header_rows():
    text = (ROOT / "include/IOCPErrors.h").read_text()
    return [(int(c), n, w) for c, n, w in re.findall(r'ROW\((-?\d+), "(\w+)", "([^"]*)"\)', text)]


def python_rows():
    tree = ast.parse((ROOT / "bindings/python/iocp/_codes.py").read_text())
    codes = next(node.value for node in ast.walk(tree) if isinstance(node, ast.AnnAssign))
    return [(code, name, words) for code, (name, words) in ast.literal_eval(codes).items()]


def csharp_rows():
    text = (ROOT / "hosts/csharp/Iocp.cs").read_text()
    return [(int(c), n, w)
            for c, n, w in re.findall(r'\{ (-?\d+), "(\w+)", "((?:[^"\\]|\\.)*)" \}', text)]


def pascal_rows():
    text = (ROOT / "hosts/pascal/iocp.pas").read_text()
    rows = re.findall(r"\(Code: (-?\d+); Name: '(\w+)'; Words: '((?:[^']|'')*)'\)", text)
    return [(int(c), n, w.replace("''", "'")) for c, n, w in rows]


def main():
    expected = header_rows()
    if len(expected) < 10 or (10048, "WSAEADDRINUSE", "address already in use") not in expected:
        print("error_tables: the header's table did not read as expected", file=sys.stderr)
        return 1
    failed = 0
    for name, read in (("Python", python_rows), ("C#", csharp_rows), ("Pascal", pascal_rows)):
        rows = read()
        if rows != expected:
            missing = [row for row in expected if row not in rows]
            extra = [row for row in rows if row not in expected]
            print(f"error_tables: the {name} table differs from IOCPErrors.h: missing {missing},"
                  f" not in the header {extra}" + ("" if missing or extra else ", out of order"),
                  file=sys.stderr)
            failed = 1
    if not failed:
        print(f"error_tables: the Python, C# and Pascal tables are IOCPErrors.h's {len(expected)}"
              " rows")
    return failed


if __name__ == "__main__":
    sys.exit(main())
