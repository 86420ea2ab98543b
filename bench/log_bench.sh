#!/usr/bin/env bash
# tapline-log's speed: reading a whole folder against zstd -dc of the same files, and the time to
# the first byte of a one-hour window in a folder of 100 MiB next to one of 1 GiB. The folders
# are parts as the writer leaves them (10 MiB of lines each, compressed, with times beside them
# at the full rate of a 115200 line, a stamp every 100 ms), made by copying one part's files.
# Usage: log_bench.sh TAPLINE_LOG   (needs about 1 GiB free under TMPDIR)
set -euo pipefail
reader=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rate=6200 # bytes a second at 115200 baud
head -c $((10 * 1024 * 1024 * 3 / 4)) /dev/urandom | base64 -w 76 >"$work/data"
part_bytes=$(stat -c %s "$work/data")
zstd -q -1 --check "$work/data" -o "$work/data.zst"
part_seconds=$((part_bytes / rate))

# make_folder DIR PARTS: PARTS parts, one after the other in time from 2026-01-01T00:00:00Z.
make_folder() {
  mkdir -p "$1"
  python3 - "$1" "$2" "$work/data.zst" "$part_bytes" "$part_seconds" <<'PY'
import os, shutil, subprocess, sys, time
folder, parts, data, size, span = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
start = 1767225600
per_stamp = size // (span * 10)
record = open(os.path.join(folder, ".tapline-writer.parts"), "w")  # the writer's own parts
for i in range(parts):
    t = start + i * span
    stem = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(t))
    record.write(f"+{stem}\n")
    shutil.copyfile(data, os.path.join(folder, stem + ".log.zst"))
    stamps, left, ms = [], size, t * 1000
    while left > 0:
        n = min(per_stamp, left)
        stamps.append(f"{ms} {n}\n")
        left -= n
        ms += 100
    text = "".join(stamps).encode()
    with open(os.path.join(folder, stem + ".times.zst"), "wb") as out:
        out.write(subprocess.run(["zstd", "-q", "-1", "-c"], input=text, stdout=subprocess.PIPE, check=True).stdout)
PY
}

# first_byte SECONDS_FILE ARGS...: seconds until the reader's first byte of output.
first_byte() {
  python3 - "$reader" "$@" <<'PY'
import subprocess, sys, time
began = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE)
p.stdout.read(1)
print(f"{time.monotonic() - began:.4f}")
p.kill()
PY
}

make_folder "$work/small" 10
make_folder "$work/large" 103
du_small=$(du -sh --apparent-size "$work/small" | cut -f1)
du_large=$(du -sh --apparent-size "$work/large" | cut -f1)

echo "== whole folder of $((10 * part_bytes / 1048576)) MiB of stream ($du_small on disk)"
files=("$work"/small/*.log.zst)
for round in 1 2 3; do
  t0=$(date +%s.%N)
  "$reader" "$work/small" >/dev/null
  t1=$(date +%s.%N)
  zstd -dcq "${files[@]}" >/dev/null
  t2=$(date +%s.%N)
  echo "round $round: tapline-log $(echo "$t1 - $t0" | bc) s, zstd -dc $(echo "$t2 - $t1" | bc) s"
done

# A one-hour window in the middle of each folder.
for folder in small large; do
  parts=$(find "$work/$folder" -name '*.log.zst' | wc -l)
  middle=$((1767225600 + parts * part_seconds / 2))
  figures=()
  for _ in 1 2 3 4 5; do
    figures+=("$(first_byte --since "@$middle" --until "@$((middle + 3600))" "$work/$folder")")
  done
  echo "== one-hour window, $parts parts ($([ "$folder" = small ] && echo "$du_small" || echo "$du_large") on disk): first byte after ${figures[*]} s"
done

echo "== following, part after part"
python3 "$(dirname "$0")/log_follow_bench.py" "$reader" 2300 300
