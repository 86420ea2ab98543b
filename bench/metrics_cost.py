#!/usr/bin/env python3
"""What TAPLINE_METRICS costs on a gateway that runs many taplines.

Starts N simulated controllers (paced at the line's real timing, each fed a slow trickle of
bytes, as a device that prints now and then) and N taplines draining them, then measures the
CPU time the taplines use over a window, without and with TAPLINE_METRICS, in alternating
rounds so that a change in the machine's load hits both alike. Prints the figures; the
difference between the two is the cost of keeping the metrics files.
"""
import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

def cpu_seconds(pid):
    """CPU time a process has run, all its threads, to the nanosecond."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total / 1e9


def machine_busy():
    """(busy, total) jiffies of all CPUs since boot."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    idle = values[3] + values[4]
    return sum(values) - idle, sum(values)


def start_sims(args, work):
    feed = work / "feed.bin"
    total_s = args.rounds * 2 * (args.seconds + args.warmup + 5) + 30
    feed.write_bytes(random.Random(1).randbytes(int(args.rate * total_s)))
    sims = []
    for i in range(args.count):
        link = work / f"ctl{i}"
        sims.append((subprocess.Popen(
            [args.sim, "--link", str(link), "--port0", str(feed), "--rate", str(args.rate)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), link))
    deadline = time.monotonic() + 20
    while not all(link.exists() for _, link in sims):
        if time.monotonic() > deadline:
            sys.exit("the simulators did not start")
        time.sleep(0.05)
    return sims


def run_round(args, work, sims, with_metrics, round_no):
    taplines = []
    for i, (_, link) in enumerate(sims):
        env = dict(os.environ)
        env.pop("TAPLINE_METRICS", None)
        if with_metrics:
            env["TAPLINE_METRICS"] = str(work / "metrics" / f"tapline-{i}.prom")
        out = open(work / f"out-{round_no}-{i}", "wb")
        taplines.append((subprocess.Popen([args.tapline, str(link), "0", str(args.baud)],
                                          stdout=out, stderr=subprocess.PIPE, env=env), out))
    time.sleep(args.warmup)
    for proc, _ in taplines:
        if proc.poll() is not None:
            sys.exit(f"a tapline ended: {proc.stderr.read().decode()}")
    busy0, total0 = machine_busy()
    start = [cpu_seconds(proc.pid) for proc, _ in taplines]
    sim_start = [cpu_seconds(sim.pid) for sim, _ in sims]
    t0 = time.monotonic()
    time.sleep(args.seconds)
    elapsed = time.monotonic() - t0
    used = sum(cpu_seconds(proc.pid) - s for (proc, _), s in zip(taplines, start))
    sim_used = sum(cpu_seconds(sim.pid) - s for (sim, _), s in zip(sims, sim_start))
    busy1, total1 = machine_busy()
    for proc, out in taplines:
        proc.send_signal(signal.SIGTERM)
    for proc, out in taplines:
        proc.wait(timeout=10)
        out.close()
    return {
        "cpu_share": used / elapsed,  # of one core, all taplines together
        "sim_share": sim_used / elapsed,
        "machine_busy": (busy1 - busy0) / (total1 - total0),
        "written": sum((work / f"out-{round_no}-{i}").stat().st_size for i in range(len(sims))),
        "elapsed": elapsed,
    }


def check_metrics_files(work, count):
    """Every tapline left a file; returns how many say they answered."""
    files = sorted((work / "metrics").glob("tapline-*.prom"))
    if len(files) != count:
        sys.exit(f"{len(files)} metrics files for {count} taplines")
    return sum("tapline_controller_answering{" in f.read_text() for f in files)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tapline", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--count", type=int, default=64, help="taplines (and controllers)")
    parser.add_argument("--seconds", type=float, default=20, help="measured window per round")
    parser.add_argument("--warmup", type=float, default=3)
    parser.add_argument("--rounds", type=int, default=2, help="rounds of each, alternating")
    parser.add_argument("--rate", type=float, default=50, help="bytes/s each device prints")
    parser.add_argument("--baud", type=int, default=19200)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="tapline-metrics-bench-") as tmp:
        work = Path(tmp)
        (work / "metrics").mkdir()
        load_before = os.getloadavg()
        sims = start_sims(args, work)
        results = {False: [], True: []}
        try:
            for round_no in range(args.rounds):
                for with_metrics in (False, True):
                    results[with_metrics].append(
                        run_round(args, work, sims, with_metrics, f"{round_no}{int(with_metrics)}"))
            files = check_metrics_files(work, args.count)
        finally:
            for sim, _ in sims:
                sim.send_signal(signal.SIGINT)
            for sim, _ in sims:
                sim.wait(timeout=10)

    print(f"{args.count} taplines at {args.baud} baud, each against its own paced simulator fed "
          f"{args.rate:g} B/s; {args.rounds} rounds of {args.seconds:g} s each way, alternating")
    print(f"machine: {os.cpu_count()} CPUs; load average before: "
          + " ".join(f"{v:.2f}" for v in load_before))
    print(f"metrics files left, all complete: {files} of {args.count}")
    print()
    print("| TAPLINE_METRICS | taplines' CPU, % of one core | per tapline, ms/s "
          "| simulators' CPU, % | machine busy, % | bytes out/s |")
    print("|---|---:|---:|---:|---:|---:|")
    means = {}
    for with_metrics in (False, True):
        rows = results[with_metrics]
        share = statistics.mean(r["cpu_share"] for r in rows)
        means[with_metrics] = share
        spread = " / ".join(f"{100 * r['cpu_share']:.2f}" for r in rows)
        print(f"| {'set' if with_metrics else 'unset'} | {100 * share:.2f} ({spread}) "
              f"| {1000 * share / args.count:.3f} "
              f"| {100 * statistics.mean(r['sim_share'] for r in rows):.1f} "
              f"| {100 * statistics.mean(r['machine_busy'] for r in rows):.0f} "
              f"| {statistics.mean(r['written'] / r['elapsed'] for r in rows):.0f} |")
    cost = means[True] - means[False]
    print()
    print(f"cost of the metrics: {100 * cost:+.2f} % of one core for {args.count} taplines "
          f"({1000 * cost / args.count:+.3f} ms of CPU per second per tapline, one file "
          "rewrite a second each)")


if __name__ == "__main__":
    main()
