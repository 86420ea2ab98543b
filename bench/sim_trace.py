#!/usr/bin/env python3
"""Reads the trace file that tapline-sim writes with --trace.

The format is sim/trace.hpp's; its reader there, tapsim::parse_trace_line, is what the tests
use, and a test checks this reader against it line by line. Run as a script, it prints one
line a trace line: the fields read, tab-separated, or "-" for a line that is not a trace line.
"""
import re
import sys

DIRECTIONS = ("req", "rep", "evt")
_SECONDS = re.compile(r"\d+\.\d{6}")
_HEX_BYTE = re.compile(r"[0-9A-F]{2}")
# The bytes of a request or reply, then its note.
_BYTES_THEN_NOTE = re.compile(r"((?:[0-9A-F]{2}(?: +|$))*)(.*)$")


def parse_line(line):
    """(seconds, direction, bytes, note) for a trace line, or None if it is not one."""
    words = line.split(maxsplit=2)
    if len(words) < 2 or not _SECONDS.fullmatch(words[0]) or words[1] not in DIRECTIONS:
        return None
    rest = words[2] if len(words) > 2 else ""
    if words[1] == "evt":
        return float(words[0]), words[1], b"", rest
    data, note = _BYTES_THEN_NOTE.match(rest).groups()
    if any(_HEX_BYTE.fullmatch(word) for word in note.split()):
        return None  # bytes after the note
    return float(words[0]), words[1], bytes.fromhex(data), note


def read_trace(path):
    """The entries of a trace file, in order; a line that is not a trace line is an error."""
    entries = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            entry = parse_line(line.rstrip("\n"))
            if entry is None:
                raise ValueError(f"{path}:{number}: not a trace line: {line.rstrip()}")
            entries.append(entry)
    return entries


def main():
    with open(sys.argv[1]) as f:
        for line in f:
            entry = parse_line(line.rstrip("\n"))
            if entry is None:
                print("-")
            else:
                seconds, direction, data, note = entry
                print(f"{seconds:.6f}\t{direction}\t{data.hex(' ').upper()}\t{note}")


if __name__ == "__main__":
    main()
