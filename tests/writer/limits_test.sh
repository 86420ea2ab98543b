#!/bin/bash
# Retention: each limit (the count of files, their total size, the free space left) removes the
# oldest files, as many as it takes and no more, and nothing that is not one of the writer's
# own. The stream is written fast in equal files, so what must be left is known exactly, once
# the input ends, however far compression lagged behind it; and a start again with no input
# leaves it so.
# Usage: limits_test.sh TAPLINE_WRITER
set -euo pipefail
writer=$1
work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/lib.sh"

# The free-space case runs on a filesystem of its own, 256 KiB, where nothing else writes.
mount_tmpfs "$work/small" 256k
head -c 320K /dev/urandom >"$work/feed" # 40 files of 8 KiB

# A stream of 1 KiB parts, far faster than they are compressed.
head -c 200K /dev/urandom >"$work/fast-feed"

# NAME FOLDER FILES_LEFT PART_SIZE FEED WRITER_OPTIONS...
cases=(
  "keep $work/keep 3 8192 feed --rotate 8K --keep 3 --compress no"
  "keep-compressed $work/keep-compressed 3 8192 feed --rotate 8K --keep 3"
  "keep-fast $work/keep-fast 5 1024 fast-feed --rotate 1K --keep 5"
  "max-use $work/max-use 4 8192 feed --rotate 8K --keep 1000 --max-use 36K --compress no"
  "keep-free $work/small FREE 8192 feed --rotate 8K --keep 1000 --keep-free 128K --max-use off --compress no"
)
# check_kept: the folder holds the newest parts as the limits say, and all that is not the
# writer's.
check_kept() {
  kept=$(log_files "$logs" | wc -l)
  if [ "$left" = FREE ]; then
    # As many files as leave 128 KiB free, and not one fewer: another file would cross it.
    free=$(($(df --output=avail -B1 "$logs" | tail -n 1)))
    [ "$free" -ge $((128 * 1024)) ] || fail "$free bytes free, under the floor"
    [ "$free" -lt $((136 * 1024)) ] || fail "$free bytes free: more files went than the floor asked"
  else
    [ "$kept" -eq "$left" ] || fail "$kept files kept, not $left"
  fi
  [ "$kept" -lt 40 ] || fail "nothing was removed"
  cmp <(read_back "$logs") <(tail -c $((kept * part)) "$work/$feed") ||
    fail "the files kept are not the newest $kept"
  # Each part kept has its times, plain or compressed as its data is; a removed part took its
  # times with it.
  times=$(find "$logs" -maxdepth 1 -name '2*.times' -o -name '2*.times.zst' | sed 's/\.zst$//' | LC_ALL=C sort)
  [ "$times" = "$(log_files "$logs" | sed 's/\.log\(\.zst\)\{0,1\}$/.times/')" ] ||
    fail "the times files are not those of the parts kept: $(ls "$logs")"
  for other in notes.txt 20200101T000000Z.txt 20200101T000000Z.log.d; do
    [ -e "$logs/$other" ] || fail "$other, not the writer's, was removed"
  done
}

for row in "${cases[@]}"; do
  read -r case logs left part feed options <<<"$row"
  mkdir -p "$logs"
  # Not the writer's: must stay, whatever the limits.
  echo notes >"$logs/notes.txt"
  echo near >"$logs/20200101T000000Z.txt"
  mkdir "$logs/20200101T000000Z.log.d"
  # shellcheck disable=SC2086
  "$writer" $options "$logs" <"$work/$feed" 2>"$work/$case.err" ||
    fail "the writer failed"
  check_kept
  # shellcheck disable=SC2086
  "$writer" $options "$logs" </dev/null 2>>"$work/$case.err" || fail "the writer failed"
  check_kept
  echo "$case: the newest $kept files kept"
done
