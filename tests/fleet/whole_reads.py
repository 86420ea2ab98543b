"""Reads metrics files as fast as it can while their program rewrites them, until FLAG exists:
every read must be a whole file (each sample under its family's HELP and TYPE, the last line
ended, every family named present), and each file must be replaced (a new inode) rather than
written over. Prints one line, "whole READS REPLACED" or why not, and exits 1 on a fault.
Usage: whole_reads.py FLAG FILE:FAMILY,FAMILY... ..."""
import os
import sys
import time


def fault_in(text, families):
    if not text.endswith("\n"):
        return "the last line is not ended"
    helped, typed, seen = set(), set(), set()
    for line in text.splitlines():
        if line.startswith("# HELP "):
            helped.add(line.split(" ")[2])
        elif line.startswith("# TYPE "):
            typed.add(line.split(" ")[2])
        else:
            name = line.split("{")[0]
            if name not in helped or name not in typed:
                return "a sample before its family's HELP and TYPE: " + line
            value = line.rsplit(" ", 1)[-1]
            try:
                float(value)
            except ValueError:
                return "not a sample: " + line
            seen.add(name)
    missing = [family for family in families if family not in seen]
    return "missing " + ", ".join(missing) if missing else ""


def main():
    flag = sys.argv[1]
    watched = {}
    for watch in sys.argv[2:]:
        path, families = watch.split(":")
        watched[path] = {"families": families.split(","), "inode": None, "replaced": 0}
    reads = 0
    while not os.path.exists(flag):
        for path, file in watched.items():
            try:
                with open(path, "rb") as f:
                    inode = os.fstat(f.fileno()).st_ino
                    text = f.read().decode("utf-8")
            except FileNotFoundError:
                if file["inode"] is not None:
                    print(f"{path}: missing for a moment")
                    return 1
                continue
            reads += 1
            fault = fault_in(text, file["families"])
            if fault:
                print(f"{path}: {fault}:\n{text}")
                return 1
            if inode != file["inode"]:
                file["replaced"] += file["inode"] is not None
                file["inode"] = inode
        time.sleep(0.002)
    replaced = min(file["replaced"] for file in watched.values())
    print(f"whole {reads} {replaced}")
    return 0


sys.exit(main())
