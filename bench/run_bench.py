#!/usr/bin/env python3
"""Measures tapline against the controller simulator and writes docs/benchmarks.md and .png.

1. Throughput at each line rate, paced simulator, a backlog always waiting, against the bound
   that the line itself sets for tapline's exchange pattern.
2. Cost, unpaced: MB/s through the pseudo-terminal, CPU time per MB and peak resident memory;
   and the CPU that polling an empty controller takes at 115200 baud.
3. The same loop written with pymodbus, measured the same way, for comparison.
"""
import argparse
import os
import platform
import random
import shutil
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path

RATES = (9600, 19200, 38400, 57600, 115200)
TURNAROUND_MS = 1.0  # the simulator's default, passed explicitly so the bound matches it
BITS_PER_CHAR = 11  # start, 8 data, 2 stop
COUNT_CHARS = (8, 7)  # count read: request, reply
DATA_CHARS = (8, 133)  # full data read: request, reply with 128 bytes
PASS_BYTES = 128
MB = 1e6

GOAL_RATIO = 0.99
GOAL_CPU_SHARE = 1 / 20
GOAL_RSS_KIB = 2048

FORMULA = """\
char(b)    = 11 / b                                  (start + 8 data + 2 stop bits)
silence(b) = 3.5 * char(b), or 1.75 ms above 19200 baud
exchange   = (request + reply chars) * char(b) + silence(b) + turnaround (1 ms)
pass(b)    = exchange(8 + 7 chars: count read) + exchange(8 + 133 chars: data read)
bound(b)   = 128 bytes / pass(b)"""


def silence_s(baud):
    return 0.00175 if baud > 19200 else 3.5 * BITS_PER_CHAR / baud


def exchange_s(baud, chars):
    return sum(chars) * BITS_PER_CHAR / baud + silence_s(baud) + TURNAROUND_MS / 1000


def pass_s(baud):
    return exchange_s(baud, COUNT_CHARS) + exchange_s(baud, DATA_CHARS)


def bound_bps(baud):
    return PASS_BYTES / pass_s(baud)


@dataclass
class Usage:
    cpu_s: float  # user + system
    maxrss_kib: int


class Sim:
    """tapline-sim as a process; the device path is its first line of output."""

    def __init__(self, binary, *args):
        self.proc = subprocess.Popen([binary, "--turnaround", str(TURNAROUND_MS), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.device = self.proc.stdout.readline().strip()
        if not self.device:
            sys.exit(f"tapline-sim did not start: {self.proc.communicate()[1].strip()}")

    def stop(self):
        """Ends the simulator; returns port 0's summary as a dict of byte counts."""
        self.proc.send_signal(signal.SIGINT)
        _, err = self.proc.communicate(timeout=10)
        for line in err.splitlines():
            if re.match(r"\s*port 0\b", line):
                return {k: int(v) for k, v in re.findall(r"([a-z]+)\D*?(\d+)", line)}
        sys.exit(f"no summary for port 0 from tapline-sim: {err.strip()}")


class Client:
    """tapline or the peer, run as a process whose resource usage is collected at the end."""

    def __init__(self, argv, stdout):
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdout=stdout, stderr=self.err)

    def cpu_s(self):
        """CPU time so far, in seconds, from the scheduler's nanosecond account."""
        with open(f"/proc/{self.proc.pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        _, status, ru = os.wait4(self.proc.pid, 0)
        self.proc.returncode = status  # reaped here, so that rusage is ours
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) != 0:
            self.err.seek(0)
            sys.exit(f"{self.proc.args[0]} failed: {self.err.read().decode(errors='replace')}")
        return Usage(ru.ru_utime + ru.ru_stime, ru.ru_maxrss)


def check_output(got, feed, summary, what):
    """The figures count only bytes that arrived intact and in order."""
    if len(got) != summary["delivered"] or got != feed[:len(got)]:
        sys.exit(f"{what}: output ({len(got)} bytes) is not what the controller handed out "
                 f"({summary['delivered']} bytes)")
    if summary.get("overflow", 0):
        sys.exit(f"{what}: the controller's buffer overflowed; the feed is not a backlog")


def throughput(args, feed_path, feed, baud):
    """Payload bytes per second through tapline against the paced simulator."""
    sim = Sim(args.sim, "--port0", feed_path, "--rate", str(int(2 * bound_bps(baud))),
              "--buffer", str(len(feed)))
    client = Client([args.tapline, sim.device, "0", str(baud)], subprocess.PIPE)
    fd = client.proc.stdout.fileno()
    got = bytearray()
    arrivals = []  # (time, bytes so far)
    deadline = None
    while deadline is None or time.monotonic() < deadline:
        if select.select([fd], [], [], 1.0)[0]:
            chunk = os.read(fd, 1 << 16)
            now = time.monotonic()
            got += chunk
            arrivals.append((now, len(got)))
            if deadline is None:  # start-up ends with the first bytes
                deadline = now + args.warmup + args.seconds
                measure_from = now + args.warmup
    client.stop()
    got += client.proc.stdout.read()
    check_output(bytes(got), feed, sim.stop(), f"tapline at {baud}")
    window = [a for a in arrivals if a[0] >= measure_from]
    (t0, n0), (t1, n1) = window[0], window[-1]
    return (n1 - n0) / (t1 - t0)


def unpaced(args, feed_path, feed, argv):
    """MB/s, CPU per MB and peak RSS of a client draining a full backlog without pacing."""
    sim = Sim(args.sim, "--no-pace", "--port0", feed_path, "--buffer", str(len(feed)))
    time.sleep(0.5)  # let the simulator take in the whole feed first
    with tempfile.TemporaryFile() as out:
        client = Client([*argv, sim.device, "0", "115200"], out)
        time.sleep(args.warmup)
        t0, n0 = time.monotonic(), os.fstat(out.fileno()).st_size
        time.sleep(args.seconds)
        t1, n1 = time.monotonic(), os.fstat(out.fileno()).st_size
        usage = client.stop()
        out.seek(0)
        got = out.read()
    summary = sim.stop()
    check_output(got, feed, summary, argv[-1])
    if summary.get("waiting", 1) == 0:
        sys.exit(f"{argv[-1]}: the feed ran dry; make it longer")
    return (n1 - n0) / (t1 - t0) / MB, usage.cpu_s / (len(got) / MB), usage.maxrss_kib


def idle_cpu(args, argv):
    """CPU seconds per second spent polling a controller with nothing waiting, at 115200."""
    sim = Sim(args.sim)
    client = Client([*argv, sim.device, "0", "115200"], subprocess.DEVNULL)
    time.sleep(args.warmup)
    t0, c0 = time.monotonic(), client.cpu_s()
    time.sleep(args.seconds)
    t1, c1 = time.monotonic(), client.cpu_s()
    client.stop()
    sim.stop()
    return (c1 - c0) / (t1 - t0)


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.machine())
    libmodbus = subprocess.run(["pkg-config", "--modversion", "libmodbus"], capture_output=True,
                               text=True).stdout.strip()
    from pymodbus import __version__ as pymodbus_version
    return (f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}; libmodbus {libmodbus}, "
            f"pymodbus {pymodbus_version}, Python {platform.python_version()}; "
            f"load average before the run {os.getloadavg()[0]:.2f}")


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---:|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def met(ok):
    return "met" if ok else "**missed**"


def main():
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tapline", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--peer", default=str(here / "peer_pymodbus.py"))
    parser.add_argument("--seconds", type=float, default=5.0, help="measured time of each run")
    parser.add_argument("--warmup", type=float, default=0.5, help="start-up left out of each run")
    parser.add_argument("--docs", default=str(here.parent / "docs"))
    args = parser.parse_args()

    about = machine()
    work = Path(tempfile.mkdtemp(prefix="tapline-bench-"))
    try:
        run(args, here, about, work)
    finally:
        shutil.rmtree(work)


def run(args, here, about, work):
    feed = random.Random(1).randbytes(64 << 20)  # incompressible, and never runs dry
    feed_path = work / "feed.bin"
    feed_path.write_bytes(feed)

    print(f"Throughput, paced, {args.seconds:g} s a rate\n{FORMULA}\n")
    rows, plot = [], []
    for baud in RATES:
        achieved, bound = throughput(args, str(feed_path), feed, baud), bound_bps(baud)
        rows.append([str(baud), f"{pass_s(baud) * 1000:.2f}", f"{bound:.1f}", f"{achieved:.1f}",
                     f"{achieved / bound:.4f}"])
        plot.append(f"{baud} {bound:.3f} {achieved:.3f}")
        print("  ".join(f"{c:>10}" for c in rows[-1]))
    throughput_table = table(["baud", "pass (ms)", "bound (B/s)", "tapline (B/s)", "ratio"], rows)
    worst_ratio = min(float(r[-1]) for r in rows)

    print("\nCost, unpaced")
    mine = unpaced(args, str(feed_path), feed, [args.tapline])
    peer = unpaced(args, str(feed_path), feed, [sys.executable, args.peer])
    idle_mine = idle_cpu(args, [args.tapline])
    idle_peer = idle_cpu(args, [sys.executable, args.peer])
    cost_rows = [
        ["payload MB/s, unpaced", f"{mine[0]:.3f}", f"{peer[0]:.3f}", f"{mine[0] / peer[0]:.2f}"],
        ["CPU s per MB, unpaced", f"{mine[1]:.4f}", f"{peer[1]:.4f}", f"{mine[1] / peer[1]:.4f}"],
        ["peak RSS KiB, unpaced", str(mine[2]), str(peer[2]), f"{mine[2] / peer[2]:.3f}"],
        ["CPU ms per s, idle at 115200", f"{idle_mine * 1000:.2f}", f"{idle_peer * 1000:.2f}",
         f"{idle_mine / idle_peer:.3f}"],
    ]
    for row in cost_rows:
        print(f"{row[0]:<30}" + "".join(f"{c:>12}" for c in row[1:]))
    cost_table = table(["measure", "tapline", "pymodbus loop", "tapline / pymodbus"], cost_rows)

    goals = table(["goal", "measured", ""], [
        [f"ratio >= {GOAL_RATIO} at every rate", f"lowest {worst_ratio:.4f}",
         met(worst_ratio >= GOAL_RATIO)],
        ["CPU per MB <= 1/20 of the pymodbus loop's", f"{mine[1] / peer[1]:.4f}",
         met(mine[1] / peer[1] <= GOAL_CPU_SHARE)],
        [f"peak RSS <= {GOAL_RSS_KIB} KiB", f"{mine[2]} KiB", met(mine[2] <= GOAL_RSS_KIB)],
    ])
    print("\nGoals\n" + goals)

    docs = Path(args.docs)
    data = work / "throughput.dat"
    data.write_text("\n".join(plot) + "\n")
    subprocess.run(["gnuplot", "-e", f"data='{data}'; out='{docs / 'benchmarks.png'}'",
                    str(here / "throughput.gp")], check=True)
    stamp = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    (docs / "benchmarks.md").write_text(REPORT.format_map({**globals(), **locals()}))
    print(f"\nWrote {docs / 'benchmarks.md'} and {docs / 'benchmarks.png'}")


REPORT = """\
# Benchmarks

Written by `./scripts/bench.sh` on {stamp}: {about}.

Every figure comes from this run: tapline (and the comparison loop) run as processes
against `tapline-sim` over a pseudo-terminal, and each run's output is checked to be exactly
the bytes the simulator handed out, in order.

## Throughput against the line's limit

For each rate, tapline drains port 0 of the simulator at real line timing (turnaround
{TURNAROUND_MS:g} ms) for {args.seconds:g} s after {args.warmup:g} s of start-up. The port
is fed at twice the bound, so a backlog always waits and every pass reads 128 bytes.
"tapline" is the payload that reached tapline's standard output per second; "bound" is the
most that the line allows for tapline's exchange pattern (a count read, then a data read of
64 registers, back to back):

```
{FORMULA}
```

{throughput_table}

![tapline's throughput against the bound at each rate](benchmarks.png)

## Cost

Unpaced (`--no-pace`: the simulator answers at once, so the loop's own cost shows), draining
a backlog of 64 MiB for {args.seconds:g} s. CPU time is user plus system time of the
process from `wait4`, start-up included, divided by the payload it wrote (MB = 10^6 bytes);
peak RSS is its `ru_maxrss`. Idle: CPU time per second between two readings of the
scheduler's account, polling the paced simulator at 115200 baud with nothing waiting.

The comparison is `bench/peer_pymodbus.py`: the same loop as a user would write it with
pymodbus (sync serial client, RTU, 8N2), under the same simulator in the same run.

{cost_table}

## Goals

{goals}
"""

if __name__ == "__main__":
    main()
