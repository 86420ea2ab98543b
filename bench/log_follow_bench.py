#!/usr/bin/env python3
"""How fast tapline-log -f goes from part to part in a big folder: a folder of PARTS parts as the
writer leaves them (compressed, times beside, in its record, `current` at the newest), a
follower started at its end, then NEW more parts of one line each made at once, as a writer
that fell behind catches up. Prints the parts per second the follower took them at.

Usage: log_follow_bench.py TAPLINE_LOG [PARTS [NEW]]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

reader = sys.argv[1]
parts = int(sys.argv[2]) if len(sys.argv) > 2 else 2300
new = int(sys.argv[3]) if len(sys.argv) > 3 else 300
start = 1767225600  # 2026-01-01T00:00:00Z


def stem(i):
    return time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(start + i))


def make_part(folder, i, compressed):
    line = f"part {i}\n".encode()
    times = f"{(start + i) * 1000} {len(line)}\n".encode()
    if compressed:
        for name, text in ((".log.zst", line), (".times.zst", times)):
            zst = subprocess.run(["zstd", "-q", "-c"], input=text, stdout=subprocess.PIPE).stdout
            with open(os.path.join(folder, stem(i) + name), "wb") as out:
                out.write(zst)
    else:
        with open(os.path.join(folder, stem(i) + ".log"), "wb") as out:
            out.write(line)
        with open(os.path.join(folder, stem(i) + ".times"), "wb") as out:
            out.write(times)


def point_current(folder, i):
    os.symlink(stem(i) + ".log", os.path.join(folder, ".current.new"))
    os.rename(os.path.join(folder, ".current.new"), os.path.join(folder, "current"))


work = tempfile.mkdtemp()
folder = os.path.join(work, "logs")
os.mkdir(folder)
try:
    # One compressed part copied: making thousands with zstd each would take minutes.
    make_part(folder, 0, True)
    with open(os.path.join(folder, stem(0) + ".log.zst"), "rb") as f:
        data_zst = f.read()
    with open(os.path.join(folder, stem(0) + ".times.zst"), "rb") as f:
        times_zst = f.read()
    for i in range(1, parts - 1):
        for name, text in ((".log.zst", data_zst), (".times.zst", times_zst)):
            with open(os.path.join(folder, stem(i) + name), "wb") as out:
                out.write(text)
    make_part(folder, parts - 1, False)
    with open(os.path.join(folder, ".tapline-writer.parts"), "w") as record:
        record.writelines(f"+{stem(i)}\n" for i in range(parts))
    point_current(folder, parts - 1)

    follower = subprocess.Popen([reader, "-f", "-n", "0", folder], stdout=subprocess.PIPE)
    lines = []
    got_all = threading.Event()

    def collect():
        for line in follower.stdout:
            lines.append(line)
            if len(lines) == new:
                got_all.set()
                return

    threading.Thread(target=collect, daemon=True).start()
    time.sleep(2)  # its first read done
    # The new parts' files, then their names in the record and `current` moved, all at once.
    for i in range(parts, parts + new):
        make_part(folder, i, False)
    began = time.monotonic()
    with open(os.path.join(folder, ".tapline-writer.parts"), "a") as record:
        record.writelines(f"+{stem(i)}\n" for i in range(parts, parts + new))
    point_current(folder, parts + new - 1)
    finished = got_all.wait(timeout=300)
    seconds = time.monotonic() - began
    follower.kill()
    follower.wait()
    if not finished:
        sys.exit(f"the follower took {len(lines)} of {new} parts in {seconds:.0f} s")
    expected = [f"part {i}\n".encode() for i in range(parts, parts + new)]
    if lines != expected:
        sys.exit("the follower's lines are not the new parts', in order")
    print(
        f"follower: {new} parts in {seconds:.2f} s, {new / seconds:.0f} parts/s, "
        f"in a folder of {parts + new} parts"
    )
finally:
    shutil.rmtree(work)
