#!/usr/bin/env bash
# The writer's cost per rotation against what its folder already holds: 1,000 rotations
# (--rotate 1K, 1,000 KiB through a pipe, compression on) into a folder that holds 0, 1,000 and
# 10,000 parts, as a writer leaves them (compressed, with their times, in its record). Prints
# one row for docs/benchmarks.md per folder: elapsed and CPU seconds, the median of three runs,
# and checks that every run kept its new bytes. A flat cost gives the same row for each.
# Usage: writer_rotation_bench.sh TAPLINE_WRITER [RUNS [COUNTS]] (COUNTS: "0 1000 10000")
set -euo pipefail
writer=$1
runs=${2:-3}
counts=${3:-0 1000 10000}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/writer-rotation.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One part as the writer leaves it, to copy: its compressed data and times.
mkdir "$work/template"
head -c 1125 /dev/urandom | base64 -w 0 | "$writer" --rotate 1K "$work/template"
template=$(find "$work/template" -name '2*.log.zst' | head -n 1)
template=${template%.log.zst}
[ -e "$template.times.zst" ]

# A folder of COUNT such parts, a second apart, starting a year back: hard links, quick to make.
make_folder() {
  python3 - "$1" "$2" "$template" <<'PY'
import os, sys, time
folder, count, template = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.mkdir(folder)
start = int(time.time()) - 365 * 86400
with open(os.path.join(folder, ".tapline-writer.parts"), "w") as record:
    for i in range(count):
        stem = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(start + i))
        for suffix in (".log.zst", ".times.zst"):
            os.link(template + suffix, os.path.join(folder, stem + suffix))
        record.write("+" + stem + "\n")
PY
}

head -c 768000 /dev/urandom | base64 -w 0 >"$work/stream" # 1,024,000 bytes
echo "| parts before | rotations | elapsed (s) | CPU (s) | per rotation (ms) |"
echo "|---:|---:|---:|---:|---:|"
for count in $counts; do
  rm -f "$work"/figures-*
  for ((run = 1; run <= runs; run++)); do
    rm -rf "$work/logs"
    make_folder "$work/logs" "$count"
    /usr/bin/time -o "$work/figures-$run" -f "%e %U %S" \
      "$writer" --rotate 1K --keep 100000 --max-use off --keep-free off "$work/logs" <"$work/stream"
    parts=$(find "$work/logs" -name '2*.log*' | wc -l)
    [ "$parts" -eq $((count + 1000)) ] || { echo "$parts parts, not $((count + 1000))" >&2; exit 1; }
  done
  median() { sort -n | sed -n "$(((runs + 1) / 2))p"; }
  elapsed=$(cut -d' ' -f1 "$work"/figures-* | median)
  cpu=$(awk '{ print $2 + $3 }' "$work"/figures-* | median)
  awk -v n="$count" -v e="$elapsed" -v c="$cpu" \
    'BEGIN { printf "| %d | 1000 | %.2f | %.2f | %.2f |\n", n, e, c, e }'
done
