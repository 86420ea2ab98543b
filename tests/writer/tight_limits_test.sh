#!/bin/bash
# Limits that cannot be met, as the service meets them: the launcher (contrib/tapline-service)
# runs the real tapline on the real simulator into tapline-writer with a MAX_USE below one
# compressed file, or a KEEP_FREE no disk has, and is stopped as systemd stops it. The newest
# data stays (the file being written, the last closed one until it is compressed), the stop
# removes nothing, and the writer says once what it keeps beyond the limit. Then the writer by
# hand with a cap below its plain file: at the end of the input, the file is all there, and that
# it is over the cap was said.
# Usage: tight_limits_test.sh TAPLINE TAPLINE_SIM TAPLINE_WRITER TAPLINE_SERVICE
set -euo pipefail
tapline=$1 sim=$2 writer=$3 launcher=$4
work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/lib.sh"

feed=$work/feed
head -c 12000 /dev/urandom >"$feed" # 4K parts compress to more than 1K
size=$(stat -c %s "$feed")

# NAME SETTING LINE: the launcher's setting, and what the writer's one line names.
for row in "max-use MAX_USE=1K --max-use" "keep-free KEEP_FREE=1000G --keep-free"; do
  read -r case setting line <<<"$row"
  logs=$work/$case
  mkdir "$logs"
  "$sim" --no-pace --rate 3000 --buffer 60000 --exit-when-drained --link "$work/ctl-$case" --port0 "$feed" \
    >/dev/null 2>"$work/sim-$case.err" &
  sim_pid=$!
  started+=("$sim_pid")
  wait_for 5 test -e "$work/ctl-$case" || fail "the simulator did not start"
  env "$setting" ROTATE=4K KEEP=100 TAPLINE_WRITER="$writer" \
    "$launcher" "$logs" "$tapline" "$work/ctl-$case" 0 2>"$work/$case.err" &
  pid=$!
  started+=("$pid")
  rotator=
  find_rotator() { rotator=$(pgrep -P "$pid" -x tapline-writer); }
  wait_for 5 find_rotator || fail "no tapline-writer under the launcher"
  started+=("$rotator")
  wait_for 30 gone "$sim_pid" || fail "the simulator was not drained within 30 s"
  [ "$(sim_figure "$work/sim-$case.err" delivered)" = "$size" ] || fail "the simulator did not hand out the whole feed"
  # Everything read and written; the last closed part compressed, and so over the limit.
  all_in() { [ "$(tail -c 3808 "$feed" | cmp - <(read_back "$logs") 2>/dev/null && echo y)" = y ]; }
  wait_for 10 all_in || fail "the newest 3808 bytes alone are not what is kept: $(log_files "$logs")"
  before=$(log_files "$logs")

  kill -TERM "$pid" "$rotator" # as systemd stops the unit
  wait_for 10 gone "$pid" || fail "tapline did not end on SIGTERM"
  wait_for 10 gone "$rotator" || fail "the writer did not end after tapline"
  [ "$(log_files "$logs")" = "$before" ] || fail "the stop removed or changed files"
  cmp <(read_back "$logs") <(tail -c 3808 "$feed") || fail "the newest bytes are not kept"
  [ "$(grep -c -- "$line" "$work/$case.err")" -eq 1 ] ||
    fail "the limit that cannot be met was not said once: $(cat "$work/$case.err")"
  # Which of the two it names first depends on when the first check comes: the file being
  # written, or the part just closed that waits to be compressed.
  grep -q -E -- "$line.*keeping [0-9TZ_]*\.log \([0-9]* bytes, (being written|closed, to be compressed first)\) beyond it" \
    "$work/$case.err" || fail "the line does not say what is kept: $(cat "$work/$case.err")"
  echo "$case: $size bytes through, the newest part kept; $(grep -- "$line" "$work/$case.err")"
done

# By hand: a cap below the plain file, of a stream that compresses well, which comes in two
# pieces: the file is over the cap while it is written, and that is said once. At the end of
# the input it is all there, plain; the next start keeps it (it waits for a newer file).
case=by-hand
logs=$work/by-hand
head -c 70000 /dev/zero | tr '\0' x >"$work/by-hand.feed"
{
  head -c 60000 "$work/by-hand.feed"
  sleep 2 # more than a sync's time: the limits are looked at meanwhile
  tail -c 10000 "$work/by-hand.feed"
} | "$writer" --rotate 100K --max-use 50K "$logs" 2>"$work/by-hand.err" || fail "the writer failed"
"$writer" --rotate 100K --max-use 50K "$logs" </dev/null 2>"$work/by-hand-again.err" ||
  fail "the writer failed"
cmp <(read_back "$logs") "$work/by-hand.feed" || fail "the 70000 bytes are not all kept"
said=$(grep -c -- '^tapline-writer: --max-use 51200 bytes cannot hold even one file: keeping [0-9TZ_]*\.log ([0-9]* bytes, being written) beyond it' "$work/by-hand.err" || true)
if [ "$said" -ne 1 ] || [ "$(wc -l <"$work/by-hand.err")" -ne 1 ]; then
  fail "not said once that the file being written is over the cap: $(cat "$work/by-hand.err")"
fi
echo "by hand: a 70000-byte file under --max-use 50K kept, and said"
