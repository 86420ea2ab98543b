#!/usr/bin/env python3
"""Measures tapline against the controller simulator; writes docs/benchmarks.md and .png.

1. Throughput at each line rate against the paced simulator, with a backlog always waiting,
   beside the bound that the line sets for the loop's exchange pattern.
2. Cost, unpaced: MB/s through the pseudo-terminal, CPU time per MB and peak resident memory;
   and the CPU that polling an empty controller takes at 115200 baud.
3. The same loop written with pymodbus, and a bare client that does the least any client can
   (the floor that the pseudo-terminal and the scheduler allow), measured the same way.
"""
import argparse
import os
import platform
import random
import select
import shutil
import signal
import statistics
import string
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone
from pathlib import Path

from sim_trace import read_trace

RATES = (9600, 19200, 38400, 57600, 115200)
TURNAROUND_MS = 1.0  # passed to the simulator, so that the bound uses the same figure
BITS_PER_CHAR = 11  # start, 8 data, 2 stop
COUNT_CHARS = (8, 7)  # count read: request, reply
DATA_CHARS = (8, 133)  # full data read: request, reply with 128 bytes
PASS_BYTES = 128
MB = 1e6

GOAL_RATIO = 0.99
GOAL_CPU_SHARE = 1 / 20
GOAL_RSS_KIB = 2048
GOAL_SHARE_EACH = 0.40
GOAL_SHARE_TOGETHER = 0.85
SHARED_BAUD = 115200

FORMULA = """\
char(b)     = 11 bits / b                  start, 8 data and 2 stop bits at b baud
silence(b)  = 3.5 * char(b), or 1.75 ms above 19200 baud
exchange(n) = n * char(b) + silence(b) + turnaround (1 ms)     n = request + reply chars
pass(b)     = exchange(8 + 7) + exchange(8 + 133)              count read, then data read
bound(b)    = 128 bytes / pass(b)"""


def silence_s(baud):
    return 0.00175 if baud > 19200 else 3.5 * BITS_PER_CHAR / baud


def exchange_s(baud, chars):
    return sum(chars) * BITS_PER_CHAR / baud + silence_s(baud) + TURNAROUND_MS / 1000


def pass_s(baud):
    return exchange_s(baud, COUNT_CHARS) + exchange_s(baud, DATA_CHARS)


def bound_bps(baud):
    return PASS_BYTES / pass_s(baud)


class Sim:
    """tapline-sim as a process; the device path is its first line of output."""

    def __init__(self, binary, *args):
        self.proc = subprocess.Popen([binary, "--turnaround", str(TURNAROUND_MS), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.device = self.proc.stdout.readline().strip()
        if not self.device:
            sys.exit(f"tapline-sim did not start: {self.proc.communicate()[1].strip()}")

    def stop(self):
        """Ends the simulator; returns port 0's byte counts (delivered, overflow, ...)."""
        return self.stop_both()[0]

    def stop_both(self):
        """Ends the simulator; returns each port's byte counts."""
        self.proc.send_signal(signal.SIGINT)
        _, err = self.proc.communicate(timeout=10)
        summaries = {}
        for port in (0, 1):
            line = next((l for l in err.splitlines() if l.startswith(f"port {port}:")), None)
            if line is None:
                sys.exit(f"no summary for port {port} from tapline-sim: {err.strip()}")
            words = line.replace(",", " ").replace(";", " ").replace("(", " ").split()
            summaries[port] = {w: int(n) for w, n in zip(words, words[1:]) if n.isdigit()}
        return summaries


class Client:
    """A drain loop run as a process; it is measured from outside only."""

    def __init__(self, program, device, baud, stdout, port=0):
        self.name = Path(program[-1]).name
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([*program, device, str(port), str(baud)], stdout=stdout,
                                     stderr=self.err)

    def cpu_s(self):
        """User plus system time so far: the scheduler's nanosecond account of the process,
        the same that wait4 reports, readable while it runs so start-up can be left out."""
        with open(f"/proc/{self.proc.pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9

    def peak_rss_kib(self):
        """High-water mark of resident memory since exec. (ru_maxrss would also count the
        spawning Python's pages, which the child shares until it execs.)"""
        with open(f"/proc/{self.proc.pid}/status") as f:
            peak = next((line for line in f if line.startswith("VmHWM:")), None)
        if peak is None:  # a zombie has no memory left to show
            self.fail(f"ended early, with wait status {os.waitpid(self.proc.pid, 0)[1]}")
        return int(peak.split()[1])

    def fail(self, why):
        self.err.seek(0)
        sys.exit(f"{self.name}: {why}\n{self.err.read().decode(errors='replace')}")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        _, status, _ = os.wait4(self.proc.pid, 0)
        self.proc.returncode = status  # reaped here, not by subprocess
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) != 0:
            self.fail(f"exited with status {os.WEXITSTATUS(status)}")


def check_output(client, got, feed, summary):
    """Only bytes that arrived intact and in order count. A client stopped by a signal may
    lose the pass it was in: at most one pass short of what the controller handed out."""
    if got != feed[:len(got)] or not 0 <= summary["delivered"] - len(got) <= PASS_BYTES:
        client.fail(f"wrote {len(got)} bytes that are not the {summary['delivered']} bytes "
                    "the controller handed out")
    if summary["overflow"]:
        client.fail("the controller's buffer overflowed, so the backlog was not steady")


def line_time_split(trace_path, baud, start, end):
    """From the simulator's trace, typical (median) microseconds per pass by which the
    simulator's replies went out later than the wire model says, and from each reply going
    out to the next request coming in (the client's turn, with the pseudo-terminal's hand-over
    both ways). Medians, so that a stall caused by other load on the machine does not hide
    the difference between clients."""
    frames = [(t, direction, len(data)) for t, direction, data, _ in read_trace(trace_path)
              if direction in ("req", "rep") and start <= t <= end]
    late, turn = [], []
    for (t0, d0, n0), (t1, d1, n1) in zip(frames, frames[1:]):
        if (d0, d1) == ("req", "rep"):
            late.append(t1 - t0 - exchange_s(baud, (n0, n1)))
        elif (d0, d1) == ("rep", "req"):
            turn.append(t1 - t0)
    return [2e6 * statistics.median(x) for x in (late, turn)]  # two exchanges a pass


def paced(args, work, feed, program, baud):
    """Payload bytes per second against the paced simulator, and the split of the line's time
    beyond the bound. The port is fed at twice the bound, so a backlog always waits."""
    trace = work / "trace.txt"
    sim = Sim(args.sim, "--port0", str(work / "feed.bin"), "--rate",
              str(int(2 * bound_bps(baud))), "--buffer", str(len(feed)), "--trace", str(trace))
    client = Client(program, sim.device, baud, subprocess.PIPE)
    fd = client.proc.stdout.fileno()
    got, arrivals = bytearray(), []  # arrivals: (time, bytes so far)
    started = time.monotonic()
    end = measure_from = None
    while end is None or time.monotonic() < end:
        if not select.select([fd], [], [], 1.0)[0]:
            if end is None and time.monotonic() - started > 10:
                client.fail("wrote nothing in 10 s")
            continue
        chunk = os.read(fd, 1 << 16)
        now = time.monotonic()
        got += chunk
        arrivals.append((now, len(got)))
        if end is None:  # start-up ends with the first bytes out
            measure_from, end = now + args.warmup, now + args.warmup + args.seconds
    client.stop()
    got += client.proc.stdout.read()
    check_output(client, bytes(got), feed, sim.stop())
    (t0, n0), *_, (t1, n1) = [a for a in arrivals if a[0] >= measure_from]
    return ((n1 - n0) / (t1 - t0), *line_time_split(trace, baud, t0, t1))


def shared(args, work, feed, program, baud):
    """Two taplines on one line, draining the controller's two ports: payload bytes per second
    of each, measured over the same window. Both ports are fed at twice the bound, so each
    always has a backlog, and the line is the limit."""
    sim = Sim(args.sim, "--port0", str(work / "feed.bin"), "--port1", str(work / "feed.bin"),
              "--rate", str(int(2 * bound_bps(baud))), "--buffer", str(len(feed)))
    clients = [Client(program, sim.device, baud, subprocess.PIPE, port) for port in (0, 1)]
    fds = {c.proc.stdout.fileno(): i for i, c in enumerate(clients)}
    got = [bytearray(), bytearray()]
    started = time.monotonic()
    window = None  # (start, end) once both have written
    sizes_at_start = None
    while window is None or time.monotonic() < window[1]:
        ready, _, _ = select.select(list(fds), [], [], 1.0)
        for fd in ready:
            got[fds[fd]] += os.read(fd, 1 << 16)
        now = time.monotonic()
        if window is None:
            if all(got):
                window = (now + args.warmup, now + args.warmup + args.seconds)
            elif now - started > 10:
                clients[0].fail("the two taplines wrote nothing in 10 s")
        elif sizes_at_start is None and now >= window[0]:
            sizes_at_start, window = [len(g) for g in got], (now, window[1])
    ended = time.monotonic()
    rates = [(len(g) - n0) / (ended - window[0]) for g, n0 in zip(got, sizes_at_start)]
    for client, output in zip(clients, got):
        client.stop()
        output += client.proc.stdout.read()
    summaries = sim.stop_both()
    for port, client in enumerate(clients):
        check_output(client, bytes(got[port]), feed, summaries[port])
    return rates


def unpaced(args, work, feed, program):
    """MB/s, CPU seconds per MB and peak RSS (KiB) while draining a backlog at once."""
    sim = Sim(args.sim, "--no-pace", "--port0", str(work / "feed.bin"), "--buffer",
              str(len(feed)))
    time.sleep(0.5)  # let the simulator take in the whole feed first
    with tempfile.TemporaryFile(dir=work) as out:
        client = Client(program, sim.device, 115200, out)
        time.sleep(args.warmup)
        t0, c0, n0 = time.monotonic(), client.cpu_s(), os.fstat(out.fileno()).st_size
        time.sleep(args.cost_seconds)
        t1, c1, n1 = time.monotonic(), client.cpu_s(), os.fstat(out.fileno()).st_size
        peak = client.peak_rss_kib()
        client.stop()
        out.seek(0)
        got = out.read()
    summary = sim.stop()
    check_output(client, got, feed, summary)
    if summary["waiting"] < PASS_BYTES:
        client.fail("the feed ran dry; make it longer")
    return (n1 - n0) / (t1 - t0) / MB, (c1 - c0) / ((n1 - n0) / MB), peak


def idle(args, program):
    """CPU milliseconds per second spent polling a controller with nothing waiting, at 115200."""
    sim = Sim(args.sim)
    client = Client(program, sim.device, 115200, subprocess.DEVNULL)
    time.sleep(args.warmup)
    t0, c0 = time.monotonic(), client.cpu_s()
    time.sleep(args.cost_seconds)
    t1, c1 = time.monotonic(), client.cpu_s()
    client.stop()
    sim.stop()
    return (c1 - c0) / (t1 - t0) * 1000


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.machine())
    libmodbus = subprocess.run(["pkg-config", "--modversion", "libmodbus"], capture_output=True,
                               text=True).stdout.strip()
    pymodbus = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "python3-pymodbus"],
                              capture_output=True, text=True).stdout.strip()
    return (f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}; libmodbus "
            f"{libmodbus}, python3-pymodbus {pymodbus}, Python {platform.python_version()}")


def load():
    return f"{os.getloadavg()[0]:.2f}"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|---|" + "---:|" * (len(header) - 1)]
    return "\n".join(lines + ["| " + " | ".join(row) + " |" for row in rows])


def show(header, rows):
    widths = [max(len(str(c)) for c in col) for col in zip(header, *rows)]
    for row in [header, *rows]:
        print("  ".join(str(c).rjust(w) for c, w in zip(row, widths)), flush=True)


def met(ok):
    return "met" if ok else "**missed**"


REPORT_FIELDS = {"stamp", "commit", "about", "load_before", "load_after", "turnaround_ms", "formula",
                 "seconds", "warmup", "cost_seconds", "repeat", "throughput_table", "shared_table",
                 "shared_baud", "cost_table",
                 "goals"}


def fill_report(here, fields):
    """bench/report.md with its fields filled in. It names exactly REPORT_FIELDS; checked
    before a run too (with every field 0), so that a mismatch does not wait for the end."""
    template = (here / "report.md").read_text()
    named = {name for _, name, _, _ in string.Formatter().parse(template) if name}
    if named != REPORT_FIELDS or set(fields) != REPORT_FIELDS:
        sys.exit(f"report.md names {sorted(named)}; the run fills {sorted(fields)}")
    return template.format_map(fields)


def commit(here):
    """The commit measured, with "+" when the tree has changes of its own."""
    def git(*args):
        return subprocess.run(["git", "-C", str(here), *args], capture_output=True, text=True,
                              check=False).stdout.strip()
    head = git("rev-parse", "--short", "HEAD") or "unknown"
    return head + ("+" if git("status", "--porcelain", "--untracked-files=no") else "")


END_MARK = "<!-- scripts/bench.sh: end -->"


def kept_sections(page):
    """What follows the end mark on the page: the sections other benchmarks measured in runs of
    their own. Checked before a run too, so that a page without the mark does not wait for the
    end to be refused."""
    if not page.exists():
        return ""
    old = page.read_text()
    if END_MARK not in old:
        sys.exit(f"{page} has no line {END_MARK}: its other sections would be lost")
    return old.split(END_MARK, 1)[1].strip("\n")


def write_own_part(page, report):
    """Replaces the page up to the end mark with the report, keeping the sections after it."""
    rest = kept_sections(page)
    page.write_text(report.rstrip("\n") + "\n" + (f"\n{rest}\n" if rest else ""))


def main():
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tapline", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--bare", required=True, help="the bare client (bare_client.cpp)")
    parser.add_argument("--peer", default=str(here / "peer_pymodbus.py"))
    parser.add_argument("--seconds", type=float, default=5.0, help="measured time, paced runs")
    parser.add_argument("--cost-seconds", type=float, default=3.0, help="the same, other runs")
    parser.add_argument("--warmup", type=float, default=0.5, help="start-up left out of a run")
    parser.add_argument("--repeat", type=int, default=3, help="unpaced runs; median reported")
    parser.add_argument("--docs", default=str(here.parent / "docs"))
    args = parser.parse_args()
    fill_report(here, dict.fromkeys(REPORT_FIELDS, 0))
    kept_sections(Path(args.docs) / "benchmarks.md")
    work = Path(tempfile.mkdtemp(prefix="tapline-bench-"))
    try:
        run(args, here, work)
    finally:
        shutil.rmtree(work)


def run(args, here, work):
    about, load_before = machine(), load()
    clients = {"tapline": [args.tapline], "bare": [args.bare],
               "pymodbus": [sys.executable, args.peer]}
    feed = random.Random(1).randbytes(32 << 20)  # incompressible; outlasts every run
    (work / "feed.bin").write_bytes(feed)

    print(f"Throughput against the paced simulator, {args.seconds:g} s a rate\n{FORMULA}\n")
    header = ["baud", "pass (ms)", "bound (B/s)", "tapline (B/s)", "ratio", "bare ratio",
              "beyond bound (µs)", "sim late (µs)", "tapline turn (µs)", "bare turn (µs)"]
    rows, plot = [], []
    for baud in RATES:
        mine, late, turn = paced(args, work, feed, clients["tapline"], baud)
        bare, _, bare_turn = paced(args, work, feed, clients["bare"], baud)
        bound = bound_bps(baud)
        rows.append([str(baud), f"{pass_s(baud) * 1000:.3f}", f"{bound:.1f}", f"{mine:.1f}",
                     f"{mine / bound:.4f}", f"{bare / bound:.4f}",
                     f"{(PASS_BYTES / mine - pass_s(baud)) * 1e6:.0f}", f"{late:.0f}",
                     f"{turn:.0f}", f"{bare_turn:.0f}"])
        plot.append(f"{baud} {bound:.3f} {mine:.3f} {bare:.3f}")
        print(f"  {baud}: {mine:.1f} B/s, ratio {mine / bound:.4f}", flush=True)
    show(header, rows)
    throughput_table = table(header, rows)
    worst_ratio = min(float(r[4]) for r in rows)

    print(f"\nTwo taplines sharing one line, ports 0 and 1, at {SHARED_BAUD}", flush=True)
    alone = next(float(r[3]) for r in rows if r[0] == str(SHARED_BAUD))
    port0, port1 = shared(args, work, feed, clients["tapline"], SHARED_BAUD)
    shares = (port0 / alone, port1 / alone, (port0 + port1) / alone)
    shared_header = ["baud", "bound (B/s)", "one alone (B/s)", "port 0 (B/s)", "port 1 (B/s)",
                     "together (B/s)", "port 0 / alone", "port 1 / alone", "together / alone"]
    shared_rows = [[str(SHARED_BAUD), f"{bound_bps(SHARED_BAUD):.1f}", f"{alone:.1f}",
                    f"{port0:.1f}", f"{port1:.1f}", f"{port0 + port1:.1f}",
                    *(f"{x:.3f}" for x in shares)]]
    show(shared_header, shared_rows)
    shared_table = table(shared_header, shared_rows)

    print(f"\nCost, median of {args.repeat} runs of {args.cost_seconds:g} s", flush=True)
    runs = {name: [] for name in clients}
    idle_runs = {name: [] for name in clients}
    for _ in range(args.repeat):  # interleaved, so that a busy spell hits every client alike
        for name, program in clients.items():
            runs[name].append(unpaced(args, work, feed, program))
            idle_runs[name].append(idle(args, program))
    cost = {name: [statistics.median(x) for x in zip(*r)] for name, r in runs.items()}
    idle_ms = {name: statistics.median(r) for name, r in idle_runs.items()}
    mine, bare, peer = cost["tapline"], cost["bare"], cost["pymodbus"]
    spread = {name: f"{min(x[1] for x in r) * 1000:.0f}–{max(x[1] for x in r) * 1000:.0f}"
              for name, r in runs.items()}
    cost_header = ["measure", "tapline", "bare client", "pymodbus loop", "tapline / pymodbus"]
    cost_rows = [
        ["payload MB/s", f"{mine[0]:.3f}", f"{bare[0]:.3f}", f"{peer[0]:.3f}",
         f"{mine[0] / peer[0]:.2f}"],
        ["CPU ms per MB", f"{mine[1] * 1000:.0f}", f"{bare[1] * 1000:.0f}",
         f"{peer[1] * 1000:.0f}", f"{mine[1] / peer[1]:.4f}"],
        ["CPU ms per MB, lowest–highest run", spread["tapline"], spread["bare"],
         spread["pymodbus"], ""],
        ["peak RSS (KiB)", f"{mine[2]:.0f}", f"{bare[2]:.0f}", f"{peer[2]:.0f}",
         f"{mine[2] / peer[2]:.3f}"],
        ["CPU ms per s, idle at 115200", f"{idle_ms['tapline']:.1f}", f"{idle_ms['bare']:.1f}",
         f"{idle_ms['pymodbus']:.1f}", f"{idle_ms['tapline'] / idle_ms['pymodbus']:.3f}"],
    ]
    show(cost_header, cost_rows)
    cost_table = table(cost_header, cost_rows)

    cpu_share, bare_share = mine[1] / peer[1], bare[1] / peer[1]
    bare_worst = min(float(r[5]) for r in rows)
    goals = table(["goal", "tapline", "bare client, for scale", ""], [
        [f"throughput ratio ≥ {GOAL_RATIO} at every rate", f"lowest {worst_ratio:.4f}",
         f"lowest {bare_worst:.4f}", met(worst_ratio >= GOAL_RATIO)],
        ["CPU per MB ≤ 1/20 of the pymodbus loop's", f"1/{1 / cpu_share:.1f}",
         f"1/{1 / bare_share:.1f}", met(cpu_share <= GOAL_CPU_SHARE)],
        [f"peak RSS ≤ {GOAL_RSS_KIB} KiB", f"{mine[2]:.0f} KiB", f"{bare[2]:.0f} KiB",
         met(mine[2] <= GOAL_RSS_KIB)],
        [f"two on one line: each ≥ {GOAL_SHARE_EACH} of one alone, together ≥ "
         f"{GOAL_SHARE_TOGETHER}", f"{shares[0]:.3f}, {shares[1]:.3f}; {shares[2]:.3f}", "",
         met(min(shares[:2]) >= GOAL_SHARE_EACH and shares[2] >= GOAL_SHARE_TOGETHER)],
    ])
    print("\n" + goals)

    docs = Path(args.docs)
    data = work / "throughput.dat"
    data.write_text("\n".join(plot) + "\n")
    subprocess.run(["gnuplot", "-e", f"data='{data}'; out='{docs / 'benchmarks.png'}'",
                    str(here / "throughput.gp")], check=True)
    report = fill_report(here, {
        "stamp": datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": commit(here),
        "about": about, "load_before": load_before, "load_after": load(),
        "turnaround_ms": TURNAROUND_MS, "formula": FORMULA, "seconds": args.seconds,
        "warmup": args.warmup, "cost_seconds": args.cost_seconds, "repeat": args.repeat,
        "throughput_table": throughput_table, "shared_table": shared_table,
        "shared_baud": SHARED_BAUD, "cost_table": cost_table, "goals": goals,
    })
    write_own_part(docs / "benchmarks.md", report)
    print(f"\nWrote {docs / 'benchmarks.md'} and {docs / 'benchmarks.png'}")


if __name__ == "__main__":
    main()
