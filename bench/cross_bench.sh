#!/usr/bin/env bash
# tapline and tapline-writer of other architectures' builds, under qemu's user-mode emulation,
# against the same builds for this machine: each build's tapline drains the paced simulator (this
# machine's, so that the line keeps real timing) at 115200 baud with a backlog always waiting,
# into its own writer, for 20 s after 2 s of start-up. Prints a row per build for
# docs/benchmarks.md: each program's CPU time per second of stream and its peak resident memory,
# and the CPU as a ratio to the first build's. Each run's kept files are checked against the
# bytes the simulator handed out.
# Usage: cross_bench.sh TAPLINE_SIM BUILD_DIR... (the first one this machine's)
set -euo pipefail
sim=$1
shift
seconds=20
work=$(mktemp -d "${TMPDIR:-/var/tmp}/cross-bench.XXXXXX")
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT

# A status log's lines, twice what the window can take.
python3 - >"$work/feed" <<'PY'
import random, sys
random.seed(1)
out, n, second = [], 0, 0
while n < 400000:
    second += random.randint(0, 2)
    line = "%02d:%02d:%02d P%d pressure=%.2fbar flow=%.1fm3/h\n" % (
        second // 3600 % 24, second // 60 % 60, second % 60, random.randint(1, 8),
        random.uniform(2.5, 4), random.uniform(0, 30))
    out.append(line)
    n += len(line)
sys.stdout.write("".join(out))
PY

# cpu PID: user plus system seconds so far; peak PID: VmHWM in KiB.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"; }
peak() { awk '$1 == "VmHWM:" { print $2 }' "/proc/$1/status"; }
child() { # child NAME: this shell's child of that name, once it has one
  local pid
  for _ in $(seq 100); do
    pid=$(pgrep -P "$$" -x "$1") && { echo "$pid"; return; }
    sleep 0.1
  done
  echo "no $1 started" >&2
  exit 1
}

echo "| build | tapline CPU (ms per s of stream) | writer CPU (ms per s) | CPU, both / first build's | tapline peak RSS (KiB) | writer peak RSS (KiB) |"
echo "|---|---:|---:|---:|---:|---:|"
first=
for build in "$@"; do
  rm -rf "$work/logs" "$work/ctl"
  "$sim" --link "$work/ctl" --rate 12000 --buffer 1000000 --port0 "$work/feed" >/dev/null 2>&1 &
  pids=($!)
  for _ in $(seq 50); do [ -e "$work/ctl" ] && break; sleep 0.1; done
  "$build/src/tapline" "$work/ctl" 0 115200 | "$build/writer/tapline-writer" --rotate 64K "$work/logs" &
  tapline=$(child tapline) writer=$(child tapline-writer)
  pids+=("$tapline" "$writer")
  sleep 2
  t0=$(cpu "$tapline") w0=$(cpu "$writer")
  sleep "$seconds"
  t1=$(cpu "$tapline") w1=$(cpu "$writer")
  tapline_peak=$(peak "$tapline") writer_peak=$(peak "$writer")
  kill -TERM "$tapline"
  wait "$writer" 2>/dev/null || true
  kill "${pids[0]}"
  wait "${pids[0]}" 2>/dev/null || true
  # What was kept is what the simulator handed out: the feed's start, whole.
  kept=$(LC_ALL=C sh -c 'for f in "$1"/2*.log*; do case $f in *.zst) zstd -dcq "$f" ;; *) cat "$f" ;; esac; done' sh "$work/logs" | wc -c)
  LC_ALL=C sh -c 'for f in "$1"/2*.log*; do case $f in *.zst) zstd -dcq "$f" ;; *) cat "$f" ;; esac; done' sh "$work/logs" |
    cmp - <(head -c "$kept" "$work/feed")
  both=$(awk -v a="$t0" -v b="$t1" -v c="$w0" -v d="$w1" 'BEGIN { print b - a + d - c }')
  [ -n "$first" ] || first=$both
  awk -v n="$(basename "$build")" -v t="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
    -v w="$(awk -v a="$w0" -v b="$w1" 'BEGIN { print b - a }')" -v both="$both" -v first="$first" \
    -v s="$seconds" -v tp="$tapline_peak" -v wp="$writer_peak" -v kb="$kept" 'BEGIN {
      printf "| %s | %.1f | %.1f | %.2f | %d | %d |\n", n, 1000 * t / s, 1000 * w / s, both / first, tp, wp
      printf "(%s: %d bytes kept and checked)\n", n, kb > "/dev/stderr"
    }'
done
