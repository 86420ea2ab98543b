#!/usr/bin/env python3
"""tapline through Modbus TCP gateways, against the simulator playing them on loopback.

1. Throughput at gateway timing: the simulated gateway puts each request on its bus at the
   bus's rate and adds its own delay; tapline drains a backlog that is always waiting, alone
   and with the other port's tapline beside it (the gateway queues the two). Compared with the
   bound the bus and the gateway's delay set for the loop's exchange pattern.
2. CPU per tapline, over the same windows.
3. Many taplines on one machine: G gateways with two ports each, every port fed a trickle, one
   tapline a port. Rounds of more and more taplines, until they fall behind or the machine runs
   out; each round says whether every tapline kept up and what CPU they took together.
Prints the figures (and writes them as JSON with --json).
"""
import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# The same CPU accounting as the metrics-cost benchmark beside this file.
from metrics_cost import cpu_seconds, machine_busy

BITS_PER_CHAR = 11  # start, 8 data, 2 stop
COUNT_CHARS = (8, 7)
DATA_CHARS = (8, 133)
PASS_BYTES = 128
TURNAROUND_MS = 1.0


def silence_s(baud):
    return 0.00175 if baud > 19200 else 3.5 * BITS_PER_CHAR / baud


def exchange_s(baud, chars, gateway_ms):
    return (sum(chars) * BITS_PER_CHAR / baud + silence_s(baud) + TURNAROUND_MS / 1000 +
            gateway_ms / 1000)


def bound(baud, gateway_ms):
    """Bytes a second the bus and the gateway allow: a count read and a full data read a pass."""
    return PASS_BYTES / (exchange_s(baud, COUNT_CHARS, gateway_ms) +
                         exchange_s(baud, DATA_CHARS, gateway_ms))


def snapshot(procs, files=None):
    """Each process's CPU seconds (and its output file's size), each with the time it was read:
    reading hundreds of processes takes a while on a busy machine, so each has its own window."""
    taken = []
    for i, proc in enumerate(procs):
        size = files[i].stat().st_size if files else 0
        taken.append((cpu_seconds(proc.pid), size, time.monotonic()))
    return taken


def start_sim(args, feeds, baud, gateway_ms, rate=0, buffer=1 << 22):
    cmd = [args.sim, "--tcp", "127.0.0.1:0", "--baud", str(baud), "--gateway-delay",
           str(gateway_ms), "--buffer", str(buffer)]
    for port, feed in enumerate(feeds):
        if feed is not None:
            cmd += [f"--port{port}", str(feed)]
    if rate:
        cmd += ["--rate", str(rate)]
    sim = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    url = sim.stdout.readline().strip()
    if not url.startswith("tcp://"):
        sys.exit(f"the simulator did not start: {sim.stderr.read()}")
    return sim, url


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    return proc.wait(timeout=10)


def throughput(args, work, baud, gateway_ms):
    """Bytes a second and CPU for one tapline alone, then for both ports together."""
    backlog = work / f"backlog-{baud}"
    backlog.write_bytes(random.Random(baud).randbytes(int(bound(baud, gateway_ms) * 40)))
    sim, url = start_sim(args, [backlog, backlog], baud, gateway_ms)
    outs, taps = [], []

    def start_tap(port):
        out = work / f"tp-{baud}-{port}"
        outs.append(out)
        taps.append(subprocess.Popen([args.tapline, url, str(port)], stdout=open(out, "wb"),
                                     stderr=subprocess.DEVNULL))

    def measure():
        time.sleep(args.warmup)
        size0 = [o.stat().st_size for o in outs]
        cpu0 = [cpu_seconds(t.pid) for t in taps]
        t0 = time.monotonic()
        time.sleep(args.seconds)
        elapsed = time.monotonic() - t0
        rates = [(o.stat().st_size - s) / elapsed for o, s in zip(outs, size0)]
        cpu = [(cpu_seconds(t.pid) - c) / elapsed for t, c in zip(taps, cpu0)]
        return rates, cpu

    start_tap(0)
    alone, alone_cpu = measure()
    start_tap(1)
    shared, shared_cpu = measure()
    for tap in taps:
        stop(tap)
    stop(sim)
    b = bound(baud, gateway_ms)
    return {
        "baud": baud, "gateway_ms": gateway_ms, "bound": b,
        "alone": alone[0], "alone_share": alone[0] / b, "alone_cpu": alone_cpu[0],
        "alone_cpu_ms_per_mb": alone_cpu[0] / alone[0] * 1e9 if alone[0] else None,
        "shared": shared, "shared_share": sum(shared) / b, "shared_cpu": shared_cpu,
    }


def many(args, work, taplines_count):
    """taplines_count taplines through taplines_count / 2 gateways, each port fed args.trickle
    bytes a second. Kept up: every tapline wrote what its port was fed over the window, give or
    take a pass's worth."""
    gateways = taplines_count // 2
    feed = work / "trickle"
    feed.write_bytes(random.Random(7).randbytes(int(args.trickle * (args.seconds + 60))))
    sims = [start_sim(args, [feed, feed], args.many_baud, args.many_gateway_ms,
                      rate=args.trickle, buffer=1 << 16) for _ in range(gateways)]
    taps, outs = [], []
    for g, (_, url) in enumerate(sims):
        for port in (0, 1):
            out = work / f"many-{taplines_count}-{g}-{port}"
            outs.append(out)
            taps.append(subprocess.Popen([args.tapline, url, str(port)],
                                         stdout=open(out, "wb"), stderr=subprocess.DEVNULL))
    time.sleep(args.warmup + 1)
    busy0, total0 = machine_busy()
    tap0 = snapshot(taps, outs)
    sim0 = snapshot([sim for sim, _ in sims])
    time.sleep(args.seconds)
    tap1 = snapshot(taps, outs)
    sim1 = snapshot([sim for sim, _ in sims])
    busy1, total1 = machine_busy()
    # Per process: what it did over its own window.
    windows = [b[2] - a[2] for a, b in zip(tap0, tap1)]
    written = [b[1] - a[1] for a, b in zip(tap0, tap1)]
    cpu = sum((b[0] - a[0]) / (b[2] - a[2]) for a, b in zip(tap0, tap1))
    sim_cpu = sum((b[0] - a[0]) / (b[2] - a[2]) for a, b in zip(sim0, sim1))
    running = sum(t.poll() is None for t in taps)
    for tap in taps:
        stop(tap)
    for sim, _ in sims:
        stop(sim)
    behind = sum(w < args.trickle * t - 2 * PASS_BYTES for w, t in zip(written, windows))
    return {
        "taplines": taplines_count, "gateways": gateways, "running": running,
        "behind": behind, "min_written": min(written), "window": max(windows),
        "tapline_cpu": cpu, "sim_cpu": sim_cpu,
        "machine_busy": (busy1 - busy0) / (total1 - total0),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tapline", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--seconds", type=float, default=6)
    parser.add_argument("--warmup", type=float, default=1)
    parser.add_argument("--gateway-ms", type=float, default=2, help="the gateway's own delay")
    parser.add_argument("--bauds", default="19200,115200")
    parser.add_argument("--counts", default="32,64,128,256",
                        help="taplines in each round of the many-taplines part")
    parser.add_argument("--trickle", type=float, default=50, help="bytes a second a port")
    parser.add_argument("--many-baud", type=int, default=19200)
    parser.add_argument("--many-gateway-ms", type=float, default=2)
    parser.add_argument("--json")
    args = parser.parse_args()

    results = {"throughput": [], "many": []}
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        print(f"Throughput through a gateway (own delay {args.gateway_ms} ms a request), "
              f"backlog always waiting, {args.seconds:.0f} s windows:")
        print(f"{'baud':>7} {'bound B/s':>10} {'alone B/s':>10} {'share':>6} {'CPU':>6} "
              f"{'ms CPU/MB':>9} | {'port 0':>7} {'port 1':>7} {'together':>8} {'CPU each':>12}")
        for baud in [int(b) for b in args.bauds.split(",")]:
            r = throughput(args, work, baud, args.gateway_ms)
            results["throughput"].append(r)
            print(f"{baud:>7} {r['bound']:>10.1f} {r['alone']:>10.1f} {r['alone_share']:>6.3f} "
                  f"{100 * r['alone_cpu']:>5.2f}% {r['alone_cpu_ms_per_mb']:>9.0f} | "
                  f"{r['shared'][0]:>7.1f} {r['shared'][1]:>7.1f} {r['shared_share']:>8.3f} "
                  f"{100 * r['shared_cpu'][0]:>5.2f}/{100 * r['shared_cpu'][1]:.2f}%")
        print(f"\nMany taplines: two a gateway, each port fed {args.trickle:.0f} B/s, bus at "
              f"{args.many_baud} baud, gateway delay {args.many_gateway_ms} ms:")
        print(f"{'taplines':>8} {'gateways':>8} {'kept up':>8} {'tapline CPU':>12} "
              f"{'per tapline':>12} {'sims CPU':>9} {'machine busy':>12}")
        for count in [int(c) for c in args.counts.split(",")]:
            r = many(args, work, count)
            results["many"].append(r)
            kept = r["running"] == count and r["behind"] == 0
            verdict = "yes" if kept else f"NO, {r['behind']} behind"
            print(f"{count:>8} {r['gateways']:>8} {verdict:>8} "
                  f"{100 * r['tapline_cpu']:>11.1f}% {100 * r['tapline_cpu'] / count:>11.3f}% "
                  f"{100 * r['sim_cpu']:>8.1f}% {100 * r['machine_busy']:>11.0f}%")
            if not kept:
                break
        with open("/proc/loadavg") as f:
            print(f"\nload average after: {f.read().split()[0]}; {os.cpu_count()} CPUs")
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
