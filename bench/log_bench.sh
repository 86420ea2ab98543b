#!/usr/bin/env bash
# tapline-log's speed: reading a whole folder against zstd -dc of the same files, and the time to
# the first byte of a one-hour window in a folder of 100 MiB next to one of 1 GiB. The folders
# are parts as the writer leaves them (see log_common.sh), made by copying one part's data.
# Usage: log_bench.sh TAPLINE_LOG   (needs about 1 GiB free under TMPDIR)
set -euo pipefail
reader=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=bench/log_common.sh
. "$(dirname "$0")/log_common.sh"
make_part

make_folder "$work/small" 10 0 copy
make_folder "$work/large" 103 0 copy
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
  middle=$((start + parts * part_seconds / 2))
  figures=()
  for _ in 1 2 3 4 5; do
    figures+=("$(first_byte --since "@$middle" --until "@$((middle + 3600))" "$work/$folder")")
  done
  echo "== one-hour window, $parts parts ($([ "$folder" = small ] && echo "$du_small" || echo "$du_large") on disk): first byte after ${figures[*]} s"
done

echo "== following, part after part"
python3 "$(dirname "$0")/log_follow_bench.py" "$reader" 2300 300
