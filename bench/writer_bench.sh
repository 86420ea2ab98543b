#!/usr/bin/env bash
# tapline-writer unpaced, with compression on (its default): a 200 MB log-like text stream
# through a pipe into a folder on this machine's disk, rotated at 10M, three runs. Prints its
# rows for docs/benchmarks.md: throughput, CPU per MB and peak resident memory, each the median
# of the runs, and checks every run's files against the stream. Then paced as a 115200 line at
# full rate feeds it, for 20 s (writer_paced.py): its CPU per second of stream, its memory and
# the room its times take. Given an earlier build too, measures both, the paced ones at once.
# Usage: writer_bench.sh TAPLINE_WRITER [MEGABYTES [EARLIER_TAPLINE_WRITER]]
set -euo pipefail
writers=("$1")
megabytes=${2:-200}
[ -z "${3:-}" ] || writers+=("$3")
work=$(mktemp -d "${TMPDIR:-/var/tmp}/writer-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Lines like a pump station's status log: varied numbers, so compression has work to do.
python3 - "$megabytes" >"$work/stream" <<'PY'
import random, sys
random.seed(1)
limit = int(sys.argv[1]) * 1000 * 1000
out, n, second = [], 0, 0
while n < limit:
    second += random.randint(0, 2)
    line = "%02d:%02d:%02d P%d %-4s pressure=%.2fbar flow=%.1fm3/h water=%.1fC\n" % (
        second // 3600 % 24, second // 60 % 60, second % 60, random.randint(1, 8),
        random.choice(["RUN", "IDLE", "STOP"]), random.uniform(2.5, 4), random.uniform(0, 30),
        random.uniform(10, 25))
    out.append(line)
    n += len(line)
sys.stdout.write("".join(out)[:limit])
PY
bytes=$(stat -c %s "$work/stream")

for writer in "${writers[@]}"; do
  echo "$writer:"
  rm -f "$work"/figures-* "$work"/kept-*
  for run in 1 2 3; do
    rm -rf "$work/logs"
    mkdir "$work/logs"
    # Through a pipe, as from tapline. Figures: elapsed s, user s, system s, peak RSS KiB.
    # shellcheck disable=SC2002 # the pipe is the point
    cat "$work/stream" | /usr/bin/time -o "$work/figures-$run" -f "%e %U %S %M" \
      "$writer" --rotate 10M --keep 1000 "$work/logs"
    [ -z "$(find "$work/logs" -name '.*.zst')" ] # no temporary left
    # shellcheck disable=SC2016 # expanded by the inner shell
    env LC_ALL=C sh -c 'for f in "$1"/2*.log*; do case $f in *.zst) zstd -dcq "$f" ;; *) cat "$f" ;; esac; done' \
      sh "$work/logs" | cmp - "$work/stream"
    du -sb "$work/logs" | cut -f1 >"$work/kept-$run"
  done

  median() { sort -n | sed -n 2p; }
  elapsed=$(cut -d' ' -f1 "$work"/figures-* | median)
  cpu=$(awk '{ print $2 + $3 }' "$work"/figures-* | median)
  rss=$(cut -d' ' -f4 "$work"/figures-* | median)
  kept=$(cat "$work"/kept-* | median)
  mb=$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')
  awk -v mb="$mb" -v e="$elapsed" -v c="$cpu" -v r="$rss" -v k="$kept" -v b="$bytes" 'BEGIN {
    printf "| throughput, unpaced, compression on | %.0f MB/s | >= 50 MB/s | %s |\n", mb / e,
      (mb / e >= 50 ? "met" : "NOT met")
    printf "| CPU per MB | %.2f ms | | |\n", c * 1000 / mb
    printf "| peak resident memory | %d KiB | <= 4096 KiB | %s |\n", r, (r <= 4096 ? "met" : "NOT met")
    printf "| on disk after compression | %.1f %% of the stream | | |\n", 100 * k / b
  }'
  echo "($mb MB in $elapsed s, median of 3 runs; CPU $cpu s)" >&2
done

python3 "$(dirname "$0")/writer_paced.py" 20 "${writers[@]}"
