#!/usr/bin/env bash
# The fleet's figures, side by side in one run, through a local mosquitto:
# - catch-up: 16 streams with a backlog (MIB in all) shipped and collected, stream bytes a second
#   end to end, beside a minimal libmosquitto client (fleet_publisher.cpp) publishing the same
#   compressed parts at QoS 1;
# - the sample log at the full rate of a 115200 line (11520 bytes a second) into 4 writers for
#   SECONDS: latency from a byte's arrival on the gateway to the acknowledgement that it is
#   durable centrally (p50, p99, max), bytes on the wire per stream byte live, and again catching
#   up on the same folders, each beside zstd -3 of the same stream; CPU per second of stream and
#   the largest resident memory of the shipper and the collector;
# - then, through a pair of its own, 4 streams of pump station lines at the same rate whose every
#   reading and time is its own (varying_sample.py), for SECONDS or 120 s if fewer: the sample log
#   repeats every 3.8 KB, which zstd -3 of a whole stream reduces to almost nothing; these do
#   not. Bytes on the wire live and catching up, beside zstd -3 of the same streams.
# Usage: fleet_bench.sh SHIP COLLECT WRITER LOG [MIB [SECONDS]]   (defaults 1024 and 600)
set -euo pipefail
ship=$1 collect=$2 writer=$3 log=$4 mib=${5:-1024} seconds=${6:-600}
bench=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/fleet_common.sh
. "$bench/fleet_common.sh"
reader=$log
# shellcheck source=bench/log_common.sh
. "$bench/log_common.sh"
g++ -std=c++20 -O2 "$bench/fleet_publisher.cpp" -lmosquitto -o "$work/fleet-publisher"
g++ -std=c++20 -O2 "$bench/fleet_subscriber.cpp" -lmosquitto -o "$work/fleet-subscriber"

start_broker
echo 0123456789abcdef0123456789abcdef >"$work/machine-id"

cpu_seconds() { # PID: user and system time so far
  awk -v tick="$(getconf CLK_TCK)" '{print ($14 + $15) / tick}' "/proc/$1/stat"
}
peak_rss_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
# The polls below use the shell's own commands: a program started a few times a second would
# take processor time from the pair being measured, and not from the minimal client.
# handles_usr1 PID: PID has its SIGUSR1 handler in place (signal 10: bit 9 of SigCgt), so that a
# status request cannot end it while it starts.
handles_usr1() {
  local key value
  while read -r key value; do
    [ "$key" = SigCgt: ] && return $((!((16#$value >> 9) & 1)))
  done <"/proc/$1/status"
  return 1
}
# read_lines FILE: its lines into $lines.
read_lines() { mapfile -t lines <"$1"; }
status_line() { # PID ERR: its status line; the bench ends if PID has
  local before i
  for ((i = 0; i < 100; i++)); do handles_usr1 "$1" 2>/dev/null && break; sleep 0.05; done
  kill -0 "$1" 2>/dev/null || { echo "process $1 ended; its messages:" >&2; tail -n 5 "$2" >&2; exit 1; }
  read_lines "$2"
  before=${#lines[@]}
  kill -USR1 "$1"
  for ((i = 0; i < 50; i++)); do
    read_lines "$2"
    [ "${#lines[@]}" -gt "$before" ] && break
    sleep 0.1
  done
  echo "${lines[*]: -1}"
}
figure() { [[ $2 =~ ([0-9]+)" $1" ]] && echo "${BASH_REMATCH[1]}"; }

# run_pair PREFIX ROOT STATE GATEWAY_ROOT: a collector and a shipper of their own.
run_pair() {
  "$collect" --broker "mqtt://127.0.0.1:$port" --prefix "$1" --client-id "c-$1" --root "$2" \
    2>>"$work/collect-$1.err" &
  collector=$!
  pids+=("$collector")
  "$ship" --broker "mqtt://127.0.0.1:$port" --prefix "$1" --host bench --root "$4" --all \
    --state "$3" --machine-id-file "$work/machine-id" 2>>"$work/ship-$1.err" &
  shipper=$!
  pids+=("$shipper")
}

# wait_written NAME BYTES: until the collector of pair NAME has written BYTES of stream.
wait_written() {
  while :; do
    kill -0 "$collector" 2>/dev/null || { echo "the collector ended" >&2; exit 1; }
    line=$(status_line "$collector" "$work/collect-$1.err")
    [ "$(figure 'bytes written' "$line")" -ge "$2" ] && break
    sleep 0.5
  done
}

echo "== catch-up: 16 streams, $mib MiB of backlog in all"
make_part
parts=$(((mib * 1048576 / 16 + part_bytes - 1) / part_bytes))
for i in $(seq -w 1 16); do make_folder "$work/backlog/s$i" "$parts" 0 link; done
total=$((16 * parts * part_bytes))
# The minimal client's time varies from one minute to the next on a shared machine (2 to 7 s for
# the same bytes): it publishes once before ours and twice after, and the median counts.
taken_runs=()
median_of_three() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
publish_once() {
  read -r published taken < <("$work/fleet-publisher" "$port" bench/baseline "$work"/backlog/s*/*.log.zst)
  taken_runs+=("$taken")
}
publish_once
run_pair catchup "$work/central-catchup" "$work/state-catchup" "$work/backlog"
t0=$(date +%s.%N)
wait_written catchup "$total"
t1=$(date +%s.%N)
sline=$(status_line "$shipper" "$work/ship-catchup.err")
ship_cpu=$(cpu_seconds "$shipper") collect_cpu=$(cpu_seconds "$collector")
ship_rss=$(peak_rss_kib "$shipper") collect_rss=$(peak_rss_kib "$collector")
kill "$shipper" "$collector"
wait "$shipper" "$collector" || true
ours=$(echo "$total / ($t1 - $t0) / 1048576" | bc -l)
publish_once
publish_once
taken=$(median_of_three "${taken_runs[@]}")
theirs=$(echo "$total / $taken / 1048576" | bc -l)
# Beside it, the same client with a minimal subscriber taking every message: the hops a shipper
# and a collector make, with nothing decoded, written or made durable. Also the median of three.
pair_runs=()
pair_once() {
  "$work/fleet-subscriber" "$port" bench/pair "$published" >"$work/pair.out" &
  local subscriber=$! i
  pids+=("$subscriber")
  for ((i = 0; i < 100; i++)); do grep -q ready "$work/pair.out" && break; sleep 0.1; done
  "$work/fleet-publisher" "$port" bench/pair "$work"/backlog/s*/*.log.zst >/dev/null
  wait "$subscriber" || { echo "the minimal subscriber did not take every byte" >&2; exit 1; }
  read -r _ took < <(tail -n 1 "$work/pair.out")
  pair_runs+=("$took")
}
pair_once
pair_once
pair_once
pair=$(median_of_three "${pair_runs[@]}")
pair_rate=$(echo "$total / $pair / 1048576" | bc -l)
printf 'stream bytes: %d (%d MiB), %s on disk compressed\n' "$total" $((total / 1048576)) "$(du -shL "$work/backlog" | cut -f1)"
printf 'tapline-ship to tapline-collect: %.1f s, %.1f MiB/s of stream; wire %s bytes (%.3f of the stream)\n' \
  "$(echo "$t1 - $t0" | bc)" "$ours" "$(figure 'on the wire' "$sline" || true)" \
  "$(echo "$(grep -oE '\(([0-9]+) on the wire' <<<"$sline" | grep -oE '[0-9]+') / $total" | bc -l)"
printf 'minimal QoS 1 publisher of the compressed parts: %d bytes in %.1f s (median of %s s), %.1f MiB/s of stream\n' \
  "$published" "$taken" "${taken_runs[*]}" "$theirs"
printf 'minimal QoS 1 publisher and subscriber, end to end: %.1f s (median of %s s), %.1f MiB/s of stream; ours %.2f of it\n' \
  "$pair" "${pair_runs[*]}" "$pair_rate" "$(echo "$ours / $pair_rate" | bc -l)"
printf 'ratio: %.2f of the minimal client; CPU shipper %.1f s, collector %.1f s; peak RSS shipper %d KiB, collector %d KiB\n' \
  "$(echo "$ours / $theirs" | bc -l)" "$ship_cpu" "$collect_cpu" "$ship_rss" "$collect_rss"

# feed FOLDER FILE: FILE at 11520 bytes a second into a writer of FOLDER for $seconds s, from its
# start again when it ends.
feed() {
  python3 - "$2" "$seconds" <<'PY' | "$writer" "$1" &
import sys, time
sample = open(sys.argv[1], "rb").read()
rate, seconds, tick = 11520, float(sys.argv[2]), 0.05
out, at, start = sys.stdout.buffer, 0, time.monotonic()
for n in range(int(seconds / tick)):
    want = int(rate * tick)
    chunk = (sample * (2 + want // len(sample)))[at:at + want]
    at = (at + want) % len(sample)
    out.write(chunk)
    out.flush()
    time.sleep(max(0, start + (n + 1) * tick - time.monotonic()))
PY
  pids+=($!)
}
zstd3_of() { # FOLDER...: what zstd -3 makes of each folder's whole stream, added up
  local total=0 folder
  for folder in "$@"; do total=$((total + $("$log" "$folder" | zstd -3 -c | wc -c))); done
  echo "$total"
}
wire_line() { # WHAT SENT WIRE ZSTD3
  printf 'bytes on the wire %s: %.3f per stream byte; zstd -3 of the same streams: %.3f; ratio %.2f\n' \
    "$1" "$(echo "$3 / $2" | bc -l)" "$(echo "$4 / $2" | bc -l)" "$(echo "$3 / $4" | bc -l)"
}

echo "== live: the sample log at 11520 bytes a second into 4 writers for $seconds s"
mosquitto_sub -p "$port" -h 127.0.0.1 -v -F '%U %t %x' -t 'live/bench/+/ack' >"$work/acks.txt" &
pids+=($!)
run_pair live "$work/central-live" "$work/state-live" "$work/gw"
for i in 1 2 3 4; do feed "$work/gw/p$i" "$bench/../examples/pump-station.log"; done
sleep 5
ship_cpu0=$(cpu_seconds "$shipper") collect_cpu0=$(cpu_seconds "$collector")
sleep $((seconds - 5))
ship_cpu1=$(cpu_seconds "$shipper") collect_cpu1=$(cpu_seconds "$collector")
sleep 4  # the last bytes confirmed
sline=$(status_line "$shipper" "$work/ship-live.err")
ship_rss=$(peak_rss_kib "$shipper") collect_rss=$(peak_rss_kib "$collector")
kill "$shipper" "$collector"
wait "$shipper" "$collector" || true
sent=$(figure 'bytes sent' "$sline")
wire=$(grep -oE '\(([0-9]+) on the wire' <<<"$sline" | grep -oE '[0-9]+')
zstd3=$(zstd3_of "$work"/gw/p*)
window=$((seconds - 5))
wire_line live "$sent" "$wire" "$zstd3"
printf 'CPU per second of stream: shipper %.2f ms, collector %.2f ms; peak RSS shipper %d KiB, collector %d KiB\n' \
  "$(echo "($ship_cpu1 - $ship_cpu0) * 1000 / $window / 4" | bc -l)" \
  "$(echo "($collect_cpu1 - $collect_cpu0) * 1000 / $window / 4" | bc -l)" "$ship_rss" "$collect_rss"
python3 - "$work/acks.txt" "$work/gw" <<'PY'
# Each acknowledgement confirms the bytes since the last one: their latency is its time less
# each byte's arrival on the gateway (its times file). Weighted by bytes.
import os, subprocess, sys
acks, gw = sys.argv[1], sys.argv[2]
def times_of(folder, stem):
    path = os.path.join(folder, stem + ".times")
    text = open(path).read() if os.path.exists(path) else subprocess.run(
        ["zstd", "-dc", path + ".zst"], capture_output=True, text=True, check=True).stdout
    runs, end = [], 0
    for line in text.splitlines():
        ms, count = line.split()
        end += int(count)
        runs.append((end, int(ms)))
    return runs
held, lat = {}, []
cache = {}
for line in open(acks):
    stamp, topic, hexed = line.split()
    payload = bytes.fromhex(hexed)
    inst = topic.split("/")[2]
    m = payload[2]
    p = 3 + m
    stem = payload[p + 1:p + 1 + payload[p]].decode()
    offset = int.from_bytes(payload[p + 1 + payload[p]:p + 9 + payload[p]], "little")
    prev = held.get(inst)
    held[inst] = (stem, offset)
    if prev is None or prev[0] != stem:
        continue  # the first, or across parts: left out
    if (inst, stem) not in cache:
        cache[(inst, stem)] = times_of(os.path.join(gw, inst), stem)
    t = float(stamp) * 1000
    start = prev[1]
    for end, ms in cache[(inst, stem)]:
        if end <= start:
            continue
        if start >= offset:
            break
        n = min(end, offset) - start
        lat.append((t - ms, n))
        start += n
lat.sort()
total = sum(n for _, n in lat)
def pct(p):
    acc = 0
    for v, n in lat:
        acc += n
        if acc >= p * total:
            return v / 1000
print("latency from arrival to durable centrally, over %d bytes: p50 %.2f s, p99 %.2f s, max %.2f s"
      % (total, pct(0.5), pct(0.99), lat[-1][0] / 1000))
PY

vary_seconds=$((seconds < 120 ? seconds : 120))
echo "== live: 4 streams of varying lines at 11520 bytes a second for $vary_seconds s"
python3 "$bench/varying_sample.py" $((11520 * vary_seconds)) >"$work/varying.log"
run_pair vary "$work/central-vary" "$work/state-vary" "$work/gw-vary"
seconds=$vary_seconds
for i in 1 2 3 4; do feed "$work/gw-vary/v$i" "$work/varying.log"; done
sleep $((vary_seconds + 4))
vline=$(status_line "$shipper" "$work/ship-vary.err")
kill "$shipper" "$collector"
wait "$shipper" "$collector" || true
vary_sent=$(figure 'bytes sent' "$vline")
vary_wire=$(grep -oE '\(([0-9]+) on the wire' <<<"$vline" | grep -oE '[0-9]+')
vary_zstd3=$(zstd3_of "$work"/gw-vary/v*)
wire_line "live, varying lines" "$vary_sent" "$vary_wire" "$vary_zstd3"

# again NAME GATEWAY_ROOT SENT: the same folders caught up by a new pair; the wire bytes it took
# in $again_wire.
again() {
  run_pair "$1" "$work/central-$1" "$work/state-$1" "$2"
  wait_written "$1" "$3"
  sline=$(status_line "$shipper" "$work/ship-$1.err")
  kill "$shipper" "$collector"
  wait "$shipper" "$collector" || true
  again_wire=$(grep -oE '\(([0-9]+) on the wire' <<<"$sline" | grep -oE '[0-9]+')
}
echo "== catching up on the same streams"
again again "$work/gw" "$sent"
wire_line "catching up" "$sent" "$again_wire" "$zstd3"
again again-vary "$work/gw-vary" "$vary_sent"
wire_line "catching up, varying lines" "$vary_sent" "$again_wire" "$vary_zstd3"
