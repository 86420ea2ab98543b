#!/usr/bin/env python3
"""tapline-writer fed as tapline feeds it from a 115200 line at full rate: one pass's bytes
(170, log-like text) every 20 ms through a pipe. Prints the writer's CPU per second of stream,
its peak resident memory, and the room its times files take against the bytes they describe,
plain and compressed.

Usage: writer_paced.py SECONDS TAPLINE_WRITER...
(several writers are fed the same stream at once, to compare them under the same conditions)
"""
import os
import random
import subprocess
import sys
import tempfile
import time

PASS_BYTES = 170
PASS_SECONDS = 0.02


def lines():
    random.seed(2)
    second = 0
    while True:
        second += random.randint(0, 2)
        yield ("%02d:%02d:%02d P%d %-4s pressure=%.2fbar flow=%.1fm3/h water=%.1fC\n" % (
            second // 3600 % 24, second // 60 % 60, second % 60, random.randint(1, 8),
            random.choice(["RUN", "IDLE", "STOP"]), random.uniform(2.5, 4),
            random.uniform(0, 30), random.uniform(10, 25))).encode()


def runtime_ns(time_pid):
    """CPU time so far of the writer that /usr/bin/time (time_pid) runs, in ns."""
    with open("/proc/%d/task/%d/children" % (time_pid, time_pid)) as children:
        writer = int(children.read().split()[0])
    with open("/proc/%d/schedstat" % writer) as schedstat:
        return int(schedstat.read().split()[0])


def measure(writers, seconds):
    """Runs every writer on the same paced stream at once, so that they share the conditions.
    Returns, for each, its CPU per second of stream (in the steady state, the start and the end
    left out), peak RSS in KiB and its folder's file sizes."""
    passes = int(seconds / PASS_SECONDS)
    text = bytearray()
    source = lines()
    while len(text) < passes * PASS_BYTES:
        text += next(source)
    results = []
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/var/tmp")) as work:
        procs = []
        for n, writer in enumerate(writers):
            folder = os.path.join(work, str(n))
            os.mkdir(folder)
            # Through /usr/bin/time, which is small: the peak memory of a child forked from
            # Python would count Python's. Small files, so that several are compressed.
            procs.append((folder, subprocess.Popen(
                ["/usr/bin/time", "-f", "%M", "-o", folder + ".rss", writer, "--rotate", "64K", "--keep", "1000",
                 folder], stdin=subprocess.PIPE)))
        start = time.monotonic()
        warm, samples = passes // 10, []
        for n in range(passes):
            if n in (warm, passes - 1):
                samples.append((time.monotonic(), [runtime_ns(p.pid) for _, p in procs]))
            delay = start + n * PASS_SECONDS - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            for _, proc in procs:
                proc.stdin.write(text[n * PASS_BYTES:(n + 1) * PASS_BYTES])
                proc.stdin.flush()
        streamed = time.monotonic() - start
        (t0, cpu0), (t1, cpu1) = samples
        for (folder, proc), c0, c1 in zip(procs, cpu0, cpu1):
            proc.stdin.close()
            if proc.wait() != 0:
                sys.exit("the writer failed: status %d" % status)
            names = os.listdir(folder)
            size = {name: os.path.getsize(os.path.join(folder, name)) for name in names}
            zst = [n[:-len(".log.zst")] for n in names if n.endswith(".log.zst")]
            described = sum(len(subprocess.run(
                ["zstd", "-dcq", os.path.join(folder, s + ".log.zst")], check=True,
                capture_output=True).stdout) for s in zst)
            with open(folder + ".rss") as rss:
                peak = int(rss.read().split()[-1])
            results.append({
                "cpu": (c1 - c0) / 1e6 / (t1 - t0), "rss": peak,
                "plain": sum(size[n] for n in names if n.endswith(".log")),
                "plain_times": sum(size[n] for n in names if n.endswith(".times")),
                "zst_described": described,
                "zst_times": sum(size.get(s + ".times.zst", 0) for s in zst),
                "zst_data": sum(size[s + ".log.zst"] for s in zst),
            })
    return streamed, len(text), results


def main():
    seconds = float(sys.argv[1])
    writers = sys.argv[2:]
    streamed, total, results = measure(writers, seconds)
    for writer, r in zip(writers, results):
        print("%s:" % writer)
        print("| writer CPU, 115200 full rate (170 B every 20 ms) | %.2f ms per s of stream | | |"
              % r["cpu"])
        print("| peak resident memory, paced | %d KiB | <= 4096 KiB | %s |"
              % (r["rss"], "met" if r["rss"] <= 4096 else "NOT met"))
        if r["plain"] and r["plain_times"]:
            ratio = 100 * r["plain_times"] / r["plain"]
            print("| times, plain, at 115200 full rate | %.2f %% of the bytes they describe "
                  "| <= 3 %% | %s |" % (ratio, "met" if ratio <= 3 else "NOT met"))
        if r["zst_described"] and r["zst_times"]:
            ratio = 100 * r["zst_times"] / r["zst_described"]
            print("| times, compressed, at 115200 full rate | %.2f %% of the bytes they describe "
                  "(%.1f %% of their compressed data) | <= 3 %% | %s |"
                  % (ratio, 100 * r["zst_times"] / r["zst_data"],
                     "met" if ratio <= 3 else "NOT met"))
    print("(%d bytes in %.1f s)" % (total, streamed), file=sys.stderr)


if __name__ == "__main__":
    main()
