#!/usr/bin/env python3
"""Whole reads while the writer rotates fast: the real writer makes a part of every kilobyte of a
stream fed at about 500 KB/s, and removes the oldest beyond a few hundred, while tapline-log
reads the folder again and again. Each read must be one stretch of the stream, with no part left
out; a gap it tells on standard error (a part removed under it) is counted apart.

Usage: rotation_race.py TAPLINE_WRITER TAPLINE_LOG [READS [SECONDS]]: READS reads, or as many as
SECONDS allow (the figure printed says how many).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

writer, reader = sys.argv[1], sys.argv[2]
reads = int(sys.argv[3]) if len(sys.argv) > 3 else 300
seconds_at_most = float(sys.argv[4]) if len(sys.argv) > 4 else 1e9
piece = 5000  # bytes every 10 ms: about 500 KB/s
# Enough stream for every read, at the pace a read takes in a folder of this size.
feed = b"".join(
    os.urandom(57).hex().encode() + b"\n" for _ in range((reads * 12 * 1024) // 115 + 20000)
)

# The folder on ext4, whose listings come in hash order: a part made during a listing may be
# missed while a later one is seen. In memory, so that the writer's syncs cost nothing.
work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
mount = os.path.join(work, "ext4")
os.mkdir(mount)
try:
    subprocess.run(["truncate", "-s", "256M", mount + ".img"], check=True)
    subprocess.run(["mkfs.ext4", "-q", "-F", mount + ".img"], check=True)
    subprocess.run(["mount", "-o", "loop", mount + ".img", mount], check=True)
except (OSError, subprocess.CalledProcessError) as error:
    shutil.rmtree(work)
    sys.exit(f"FAIL: cannot mount an ext4 image (the test needs root and a loop device): {error}")
logs = os.path.join(mount, "logs")
writer_err = open(os.path.join(work, "writer.err"), "wb")
proc = subprocess.Popen(
    [writer, "--rotate", "1K", "--keep", "100", logs], stdin=subprocess.PIPE, stderr=writer_err
)
fed = 0
stop = threading.Event()


def feeding():
    global fed
    while fed < len(feed) and not stop.is_set():
        proc.stdin.write(feed[fed : fed + piece])
        proc.stdin.flush()
        fed += piece
        time.sleep(0.01)


def where(out):
    """Where out lies in the stream, or (offset reached, offset resumed at) of its first gap."""
    if not out:
        return None
    begin = feed.find(out[:200])
    if begin == -1:
        return (0, -1)
    same = 0
    step = 1 << 16
    while same < len(out):
        chunk = out[same : same + step]
        if chunk != feed[begin + same : begin + same + len(chunk)]:
            break
        same += len(chunk)
    if same >= len(out):
        return None
    while out[same] == feed[begin + same]:
        same += 1
    return (begin + same, feed.find(out[same : same + 200], begin + same))


feeder = threading.Thread(target=feeding)
feeder.start()
silent_gaps = told_gaps = failed = 0
first_problem = ""
began = time.monotonic()
try:
    # Reads begin once the writer has made its folder and noted a part in its record: a slow
    # start (a sanitizer build on a loaded machine) is no reader's fault.
    record = os.path.join(logs, ".tapline-writer.parts")
    while not (os.path.isfile(record) and os.path.getsize(record) > 0):
        if time.monotonic() - began > 20 or proc.poll() is not None:
            sys.exit("FAIL: the writer made no part within 20 s")
        time.sleep(0.05)
    done_reads = 0
    while done_reads < reads and time.monotonic() - began < seconds_at_most:
        done_reads += 1
        done = subprocess.run([reader, logs], capture_output=True, timeout=20)
        gap = where(done.stdout)
        told = done.returncode != 0 or done.stderr
        if told and gap is not None:
            told_gaps += 1
        elif told:
            failed += 1
        elif gap is not None:
            silent_gaps += 1
        if (told or gap is not None) and not first_problem:
            first_problem = f"exit {done.returncode}, {done.stderr.decode()!r}, gap {gap}"
        if fed >= len(feed):
            sys.exit("FAIL: the stream ran out before the reads were done")
finally:
    stop.set()
    feeder.join()
    proc.stdin.close()
    proc.wait(timeout=20)
    writer_err.close()
    errors = open(os.path.join(work, "writer.err")).read()
    subprocess.run(["umount", mount], check=False)
    shutil.rmtree(work)

seconds = time.monotonic() - began
print(
    f"{done_reads} whole reads in {seconds:.1f} s, {fed // 1024} KiB fed in parts of 1 KiB: "
    f"{silent_gaps} left a part out silently, {told_gaps} told of a gap, {failed} failed otherwise"
)
if first_problem:
    print(f"first: {first_problem}")
if proc.returncode != 0:
    sys.exit(f"FAIL: the writer ended with {proc.returncode}: {errors}")
if silent_gaps or failed:
    sys.exit("FAIL: a read left part of the kept stream out, or failed")
