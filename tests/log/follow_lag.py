#!/usr/bin/env python3
"""A follower that falls behind the writer's retention: the real writer at --rotate 1K --keep 3,
fed numbered lines, and `tapline-log -f` stopped for 3 s in the middle (as behind a paused pipe),
several rounds. The parts removed meanwhile are lost; the follower must name each gap on standard
error, go on with the parts still kept, and never splice the line a gap cut with the next one.

Usage: follow_lag.py TAPLINE_WRITER TAPLINE_LOG [ROUNDS]
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

writer, reader = sys.argv[1], sys.argv[2]
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
count = 20000
tail = "abcdefghijklmnopqrstuvwxyz"


def full(n):
    return f"L{n:06d} {tail}"


# Lines are cut only by a gap: the piece before it is a start of a line, the piece after an end.
prefix_shape = re.compile(r"L(\d{0,6})(?: [a-z]*)?")
suffix_shape = re.compile(r"\d{0,6} ?[a-z]*")


def check(out, err):
    """What is wrong with one round's output, or ""."""
    gaps = err.count("removed before")
    last = -1
    cut = 0
    got = 0
    jumps = 0  # places where lines are missing: each must be a gap named
    for line in out.split("\n")[:-1]:
        whole = re.fullmatch(r"L(\d{6}) " + tail, line)
        if whole:
            n = int(whole.group(1))
            if n <= last:
                return f"line {n} after line {last}: out of order or doubled"
            got += 1
            # Before the first line, parts removed before the follower began are not the stream
            # it was asked for: it begins with the oldest part it finds.
            jumps += 1 if n != last + 1 and last >= 0 else 0
            last = n
            continue
        cut += 1
        prefix = prefix_shape.fullmatch(line)
        if not (prefix and full(last + 1).startswith(line)) and not (
            suffix_shape.fullmatch(line) and len(line) < len(full(0))
        ):
            return f"a spliced line: {line!r}"
    if not out.endswith("\n"):
        return "the output does not end with a whole line"
    if got < count and gaps == 0:
        return f"{count - got} lines missing and no gap named; stderr: {err!r}"
    if jumps > gaps:
        return f"lines missing at {jumps} places, {gaps} gaps named; stderr: {err!r}"
    if cut > 2 * gaps:
        return f"{cut} lines cut for {gaps} gaps named"
    return ""


def one_round(work):
    logs = os.path.join(work, "logs")
    with open(os.path.join(work, "writer.err"), "wb") as writer_err:
        proc = subprocess.Popen(
            [writer, "--rotate", "1K", "--keep", "3", logs],
            stdin=subprocess.PIPE,
            stderr=writer_err,
        )
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(logs, ".tapline-writer.parts")):
            if time.monotonic() > deadline:
                sys.exit("FAIL: the writer made no folder")
            time.sleep(0.05)
        out_path = os.path.join(work, "followed")
        err_path = os.path.join(work, "follower.err")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            follower = subprocess.Popen([reader, "-f", logs], stdout=out, stderr=err)
        try:
            stopped = False
            for first in range(0, count, 100):
                piece = "".join(full(n) + "\n" for n in range(first, first + 100))
                proc.stdin.write(piece.encode())
                proc.stdin.flush()
                if first == count // 4:
                    follower.send_signal(signal.SIGSTOP)
                    stopped, stop_at = True, time.monotonic()
                if stopped and time.monotonic() - stop_at >= 3:
                    follower.send_signal(signal.SIGCONT)
                    stopped = False
                time.sleep(0.03)
            if stopped:
                time.sleep(max(0.0, 3 - (time.monotonic() - stop_at)))
                follower.send_signal(signal.SIGCONT)
            proc.stdin.close()
            proc.wait(timeout=20)
            # Caught up once the output stops growing.
            size, still = -1, 0
            deadline = time.monotonic() + 20
            while still < 10 and time.monotonic() < deadline:
                now = os.path.getsize(out_path)
                still = still + 1 if now == size else 0
                size = now
                time.sleep(0.1)
        finally:
            follower.send_signal(signal.SIGCONT)
            follower.terminate()
            follower.wait(timeout=10)
            if proc.poll() is None:
                proc.kill()
    if proc.returncode != 0:
        sys.exit(f"FAIL: the writer ended with {proc.returncode}")
    with open(out_path, errors="replace") as f:
        out = f.read()
    with open(err_path, errors="replace") as f:
        err = f.read()
    return out, err


failures = []
for round_number in range(1, rounds + 1):
    work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        out, err = one_round(work)
    finally:
        shutil.rmtree(work)
    problem = check(out, err)
    lines = out.count("\n")
    print(f"round {round_number}: {lines} lines of {count}, {err.count('removed before')} gaps named")
    if problem:
        failures.append(f"round {round_number}: {problem}")
if failures:
    sys.exit("FAIL: " + "; ".join(failures))
