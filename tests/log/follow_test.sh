#!/bin/bash
# tapline-log with the real writer: following from an empty folder across rotations,
# compressions and two restarts of the writer, nothing skipped or repeated; whole reads while the
# writer rotates and compresses underneath, each one a prefix of the stream; the last lines;
# SIGTERM ends a follower at once.
# Usage: follow_test.sh TAPLINE_WRITER TAPLINE_LOG
set -euo pipefail
writer=$1 reader=$2
work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/../writer/lib.sh"
case=setup

# Checked anew at each try of wait_for.
size_at_least() { [ "$(stat -c %s "$1")" -ge "$2" ]; }
lines_at_least() { [ "$(wc -l <"$1")" -ge "$2" ]; }

logs=$work/logs
mkdir "$logs" "$work/pieces"
head -c 300000 /dev/urandom | base64 >"$work/feed" # lines, as a device prints them
size=$(stat -c %s "$work/feed")
split -b 6000 -a 4 "$work/feed" "$work/pieces/"
pieces=("$work"/pieces/*)

# Every line from the start: the writer may have written before the follower first looks.
"$reader" -f -n 100000 "$logs" >"$work/followed" 2>"$work/follower.err" &
follower=$!
started+=("$follower")

# Three runs of the writer, each given a third of the pieces with a pause between them, so that
# it rotates and compresses while the follower and the whole reads go on.
third=$(((${#pieces[@]} + 2) / 3))
snapshots=0
for run in 0 1 2; do
  case="writer run $((run + 1))"
  for piece in "${pieces[@]:run*third:third}"; do
    cat "$piece"
    sleep 0.01
  done | "$writer" --rotate 16K --keep 100000 "$logs" 2>>"$work/writer.err" &
  writer_pid=$!
  started+=("$writer_pid")
  while ! gone "$writer_pid"; do
    "$reader" "$logs" >"$work/snapshot" 2>>"$work/snapshot.err" || fail "a whole read failed"
    got=$(stat -c %s "$work/snapshot")
    cmp -s "$work/snapshot" <(head -c "$got" "$work/feed") ||
      fail "a whole read while the writer works is not the stream's first $got bytes"
    snapshots=$((snapshots + 1))
  done
  wait "$writer_pid" || fail "the writer failed"
done

case=followed
wait_for 10 size_at_least "$work/followed" "$size" ||
  fail "the follower wrote $(stat -c %s "$work/followed") of $size bytes"
sleep 0.3 # anything repeated would come now
cmp "$work/followed" "$work/feed" || fail "the follower's bytes are not the stream"
[ ! -s "$work/follower.err" ] || fail "the follower complained: $(cat "$work/follower.err")"
compressed=$(find "$logs" -name '*.log.zst' | wc -l)
[ "$compressed" -gt 10 ] || fail "only $compressed compressed files: the case is not what it says"

case=whole
"$reader" "$logs" | cmp - "$work/feed" || fail "the whole read differs from the stream"

case="last lines"
"$reader" -n 3 "$logs" | cmp - <(tail -n 3 "$work/feed") || fail "-n 3 is not the last 3 lines"
"$reader" -f "$logs" >"$work/tail" &
tail_pid=$!
started+=("$tail_pid")
wait_for 5 lines_at_least "$work/tail" 10 || fail "-f did not start with 10 lines"

case=stop
for pid in "$follower" "$tail_pid"; do
  kill -TERM "$pid"
  wait_for 1 gone "$pid" || fail "a follower outlived SIGTERM by a second"
done
cmp "$work/tail" <(tail -n 10 "$work/feed") || fail "-f began with other than the last 10 lines"
echo "followed $size bytes across $(log_files "$logs" | wc -l) files ($compressed compressed) and two restarts; $snapshots whole reads under way, each a prefix"
