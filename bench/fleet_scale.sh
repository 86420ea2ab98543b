#!/usr/bin/env bash
# One collector under a fleet's load: GATEWAYS simulated gateways (one MQTT connection each) with
# PORTS streams each at RATE bytes a second, through a local mosquitto, into one tapline-collect
# for SECONDS (fleet_load.cpp). The collector starts with the soft limit of open files at 1024, as
# a service gets it by default. Prints: every stream exact or not (bytes and times, read back
# through the log folder's reader, and each stream's bytes counted through tapline-log);
# latency from publication, and from a byte's arrival, to the acknowledgement that it is durable;
# the collector's CPU per second of run and peak RSS; the broker's CPU; syncs a second.
# Usage: fleet_scale.sh COLLECT LOG [GATEWAYS [PORTS [RATE [SECONDS [GROUP_SYNC [ROTATE]]]]]]
#   (defaults 500 2 100 180 filesystem 8192)
set -euo pipefail
collect=$1 log=$2 gateways=${3:-500} ports=${4:-2} rate=${5:-100} seconds=${6:-180}
group_sync=${7:-filesystem} rotate=${8:-8192}
bench=$(cd "$(dirname "$0")" && pwd)
src=$bench/..
# shellcheck source=bench/fleet_common.sh
. "$bench/fleet_common.sh"
g++ -std=c++20 -O2 -I"$src/fleet" -I"$src/logfolder" -I"$src/common" "$bench/fleet_load.cpp" \
  "$src/fleet/message.cpp" "$src/fleet/topics.cpp" "$src"/logfolder/*.cpp -lzstd -lmosquitto \
  -o "$work/fleet-load"

start_broker

cpu_seconds() { awk -v tick="$(getconf CLK_TCK)" '{print ($14 + $15) / tick}' "/proc/$1/stat"; }
peak_rss_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
status_line() { # PID ERR
  local before
  before=$(wc -l <"$2")
  kill -USR1 "$1"
  for _ in $(seq 50); do [ "$(wc -l <"$2")" -gt "$before" ] && break; sleep 0.1; done
  tail -n 1 "$2"
}
figure() { grep -oE "[0-9]+ $1" <<<"$2" | head -n 1 | cut -d' ' -f1; }

(
  ulimit -Sn 1024
  exec "$collect" --broker "mqtt://127.0.0.1:$port" --prefix scale --root "$work/central" \
    --group-sync "$group_sync" 2>"$work/collect.err"
) &
collector=$!
pids+=("$collector")
sleep 1

echo "== $gateways gateways x $ports streams at $rate B/s for $seconds s into one collector ($group_sync sync, parts of $rotate bytes); $(nproc) cores shared with other work, at nice $(nice)"
"$work/fleet-load" "$port" scale "$work/central" "$gateways" "$ports" "$rate" "$seconds" "$rotate" \
  >"$work/load.out" &
load=$!
pids+=("$load")
# Measured over the steady part of the run: from 20 s in to 20 s before its end.
window=$((seconds - 40))
sleep 20
c0=$(cpu_seconds "$collector") b0=$(cpu_seconds "$broker")
s0=$(figure syncs "$(status_line "$collector" "$work/collect.err")")
t0=$(date +%s.%N)
sleep "$window"
c1=$(cpu_seconds "$collector") b1=$(cpu_seconds "$broker")
s1=$(figure syncs "$(status_line "$collector" "$work/collect.err")")
t1=$(date +%s.%N)
status=0
wait "$load" || status=$?
cat "$work/load.out"
line=$(status_line "$collector" "$work/collect.err")
rss=$(peak_rss_kib "$collector")
limit=$(awk '/Max open files/ {print $4 " soft, " $5 " hard"}' "/proc/$collector/limits")
files=$(find "/proc/$collector/fd" -mindepth 1 | wc -l)
kill "$collector"
wait "$collector" || true
expected=$(awk '/^streams/ {gsub(",", ""); print $8}' "$work/load.out")
timeline=0
for folder in "$work"/central/*/*/; do timeline=$((timeline + $("$log" "$folder" | wc -c))); done
echo "collector: $line"
echo "collector: open files at the end $files (limit $limit)"
printf 'collector CPU %.1f ms a second of run (%.1f%% of a core), peak RSS %d KiB; broker CPU %.1f ms a second\n' \
  "$(echo "($c1 - $c0) * 1000 / ($t1 - $t0)" | bc -l)" "$(echo "($c1 - $c0) * 100 / ($t1 - $t0)" | bc -l)" \
  "$rss" "$(echo "($b1 - $b0) * 1000 / ($t1 - $t0)" | bc -l)"
printf 'syncs: %.1f a second\n' "$(echo "($s1 - $s0) / ($t1 - $t0)" | bc -l)"
echo "every stream through tapline-log: $timeline bytes of $expected generated"
grep -v '^$' "$work/collect.err" | grep -v ' streams, ' | head -n 5 || true
if [ "$status" = 0 ] && [ "$timeline" = "$expected" ]; then
  echo "all exact"
else
  echo "NOT EXACT"
  exit 1
fi
