#!/bin/bash
# tapline-log -f with the real writer while the folder plays tricks on it: a file named in the
# future that is not the writer's, and the whole folder removed while the writer runs (the writer
# makes it again). The follower writes exactly what the writer was given, across rotations and
# into the new folder, and says what it skipped and that the folder was made again.
# Usage: follow_folder_test.sh TAPLINE_WRITER TAPLINE_LOG
set -euo pipefail
writer=$1 reader=$2
work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/../writer/lib.sh"
case=setup

size_at_least() { [ "$(stat -c %s "$1")" -ge "$2" ]; }
kept_at_least() { [ "$("$reader" "$logs" 2>/dev/null | wc -c)" -ge "$1" ]; }
lines() { head -c "$1" /dev/urandom | base64 -w 76; }

logs=$work/logs
mkdir "$logs"
echo "not the writer's" >"$logs/29991231T235959Z.log"
start_writer writer --rotate 2K --sync 0.2 "$logs"
for piece in first second third fourth; do lines 6000 >"$work/$piece"; done

case="a file from the future"
cat "$work/first" >&3
wait_for 10 kept_at_least "$(stat -c %s "$work/first")" || fail "the writer did not keep the first lines"
"$reader" -f -n 100000 "$logs" >"$work/followed" 2>"$work/follower.err" 3>&- &
follower=$!
started+=("$follower")
cat "$work/second" >&3
cat "$work/first" "$work/second" >"$work/expected"
wait_for 10 size_at_least "$work/followed" "$(stat -c %s "$work/expected")" ||
  fail "the follower wrote $(stat -c %s "$work/followed") of $(stat -c %s "$work/expected") bytes"
cmp "$work/followed" "$work/expected" || fail "the follower's bytes are not the writer's"
grep -q "29991231T235959Z.log: not the writer's" "$work/follower.err" ||
  fail "the skipped file was not named: $(cat "$work/follower.err")"

case="the folder removed"
# Again if the writer's compression made or removed a file during the removal.
for _ in 1 2 3; do rm -rf "$logs" 2>/dev/null && break; done
[ ! -e "$logs" ] || fail "cannot remove the folder"
cat "$work/third" >&3 # into the file whose folder is gone, until the writer notices
wait_for 10 test -e "$logs/.tapline-writer.parts" || fail "the writer did not make the folder again"
cat "$work/fourth" >&3
cat "$work/third" "$work/fourth" >>"$work/expected"
wait_for 10 size_at_least "$work/followed" "$(stat -c %s "$work/expected")" ||
  fail "the follower wrote $(stat -c %s "$work/followed") of $(stat -c %s "$work/expected") bytes"
sleep 0.3 # anything repeated would come now
cmp "$work/followed" "$work/expected" || fail "the follower's bytes are not the writer's"
grep -q "removed and made again" "$work/follower.err" ||
  fail "the follower did not say the folder was made again: $(cat "$work/follower.err")"

kill -TERM "$follower"
exec 3>&-
wait "$pid" || fail "the writer failed"
echo "followed $(stat -c %s "$work/expected") bytes past a file from the future and into the folder made again"
