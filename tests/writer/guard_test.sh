#!/bin/bash
# The ordinary mistakes of a user's, with the real writer: a second writer on a folder that one
# holds, files in the folder that the writer did not make (with names in the future among them,
# and a clock set back), the folder removed while it writes, a folder that does not exist yet,
# and standard input closed or a folder. Whatever the writer was given, every byte of the
# stream it kept is there, in order, and nothing it did not make is changed.
# Usage: guard_test.sh TAPLINE_WRITER CLOCK_SHIFT_PRELOAD
set -euo pipefail
writer=$1 shim=$2
# The clock shim is loaded ahead of the sanitizers' runtime in their build.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/lib.sh"

# A picture of a folder, to tell whether anything in it changed: names, kinds, inodes, contents.
snapshot() {
  (cd "$1" && find . -mindepth 1 -printf '%p %y %i %s %l\n' | LC_ALL=C sort &&
    find . -type f -exec md5sum {} + | LC_ALL=C sort)
}

said() { grep -c -- "$2" "$work/$1.err" || true; }

# --- One folder, one writer: the second is refused before it touches anything, and the first
# goes on and keeps every byte. With size rotation, --keep 1 (the second would have removed the
# first's files), and with daily rotation across midnight (it would have compressed the first's
# open file).
for row in "size --rotate 1K" "daily --rotate daily"; do
  read -r case options <<<"$row"
  offset=0
  if [ "$case" = daily ]; then # two seconds before the next midnight
    now=$(date +%s)
    offset=$(((now / 86400 + 1) * 86400 - now - 2))
  fi
  logs=$work/two-$case
  head -c 3000 /dev/urandom >"$work/$case.feed"
  # shellcheck disable=SC2086
  TAPLINE_TEST_CLOCK_SHIFT=$offset LD_PRELOAD=$shim start_writer "$case-first" $options "$logs"
  first=$pid
  head -c 1500 "$work/$case.feed" >&3
  wait_for 5 test -e "$logs/current" || fail "the first writer made no file"
  sleep 1.5 # past its first sync (a second), which writes the times of what it read
  before=$(snapshot "$logs")
  status=0
  # shellcheck disable=SC2086
  head -c 5000 /dev/urandom | TAPLINE_TEST_CLOCK_SHIFT=$offset LD_PRELOAD=$shim \
    "$writer" $options --keep 1 "$logs" 2>"$work/$case-second.err" || status=$?
  [ "$status" -eq 78 ] || fail "the second writer ended with $status, not 78"
  [ "$(wc -l <"$work/$case-second.err")" -eq 1 ] || fail "the second writer said more than a line"
  grep -q "folder $logs is held by tapline-writer process $first" "$work/$case-second.err" ||
    fail "the second writer's line does not name the folder and the holder: $(cat "$work/$case-second.err")"
  [ "$before" = "$(snapshot "$logs")" ] || fail "the second writer changed the folder"
  # --check, as the service's launcher runs it, refuses it too, and holds nothing itself.
  "$writer" --check "$logs" 2>"$work/$case-check.err" && fail "--check let a second writer through"
  [ "$case" = daily ] && sleep 2.5 # past midnight
  tail -c +1501 "$work/$case.feed" >&3
  exec 3>&-
  wait "$first" || fail "the first writer failed"
  cmp <(read_back "$logs") "$work/$case.feed" || fail "the first writer's bytes are not all kept"
  "$writer" --check "$logs" || fail "--check refuses a folder nobody holds"
  echo "two writers, $case rotation: the second refused ($(cat "$work/$case-second.err"))"
done

# --- Files the writer did not make: left as they are, whatever their names; names in the
# future do not take over the naming, and a clock set back keeps the names in stream order.
case=foreign
logs=$work/foreign
mkdir "$logs"
echo "my notes" >"$logs/current"
echo "from the future" >"$logs/20991231T235959Z.log"
echo "an old plain log" >"$logs/20200101T000000Z.log"
echo "an archive copied back in" | zstd -q >"$logs/20200101T000001Z.log.zst"
echo "not a temporary" >"$logs/.20200101T000000Z.log.zst"
: >"$logs/20200101T000002Z.log" # empty: an old start would have taken it for a crash's
foreign_before=$(snapshot "$logs")
head -c 6000 /dev/urandom >"$work/foreign.feed"
# Three runs: then a start over the files of the first two, with the clock a day back.
head -c 2500 "$work/foreign.feed" | "$writer" --rotate 1K --keep 100 "$logs" 2>"$work/foreign-1.err" ||
  fail "the writer failed"
tail -c +2501 "$work/foreign.feed" | head -c 2500 |
  "$writer" --rotate 1K --keep 100 "$logs" 2>"$work/foreign-2.err" || fail "the writer failed"
tail -c +5001 "$work/foreign.feed" | TAPLINE_TEST_CLOCK_SHIFT=-86400 LD_PRELOAD=$shim \
  "$writer" --rotate 1K --keep 100 "$logs" 2>"$work/foreign-3.err" || fail "the writer failed"
mkdir "$work/foreign-only"
for name in current 20991231T235959Z.log 20200101T000000Z.log 20200101T000001Z.log.zst \
  .20200101T000000Z.log.zst 20200101T000002Z.log; do
  mv "$logs/$name" "$work/foreign-only/"
done
[ "$foreign_before" = "$(snapshot "$work/foreign-only")" ] || fail "a file the writer did not make changed"
cmp <(read_back "$logs") "$work/foreign.feed" || fail "the writer's own files are not the stream in order"
[ "$(log_files "$logs" | wc -l)" -eq 7 ] || fail "not 7 files of 1K or less: $(log_files "$logs" | paste -sd' ')"
log_files "$logs" | grep -q 2099 && fail "a name in the future took over the naming"
[ "$(said foreign-1 "is not the writer's link")" -eq 1 ] || fail "the foreign current not said once"
[ "$(said foreign-3 "clock")" -eq 1 ] || fail "the clock behind the names was not said once"
echo "foreign files: all left as they were; $(log_files "$logs" | wc -l) files of the writer's in order"

# --- The folder removed while the writer writes: said, made again, the bytes written into the
# removed file since its last sync said lost, and what comes after kept.
case=removed
logs=$work/removed
mkdir "$logs"
start_writer removed --sync 0.5 "$logs"
writer_pid=$pid
head -c 1000 /dev/urandom >&3
sleep 1.2 # synced
rm -rf "$logs"
head -c 700 /dev/urandom >&3
wait_for 5 grep -q "made it again" "$work/removed.err" || fail "the removal was not noticed"
head -c 900 /dev/urandom >"$work/removed.after"
cat "$work/removed.after" >&3
exec 3>&-
wait "$writer_pid" || fail "the writer failed"
grep -q "the 700 bytes written into it since its last sync are lost" "$work/removed.err" ||
  fail "the lost bytes were not said: $(cat "$work/removed.err")"
[ "$(said removed "was removed while being written; made it again")" -eq 1 ] ||
  fail "the removal was not said once"
cmp <(read_back "$logs") "$work/removed.after" || fail "what came after the removal is not kept"
echo "removed folder: $(paste -sd' ' "$work/removed.err")"

# --- The hand recipe into a folder that does not exist yet: made, with its parents, 0755 even
# under a tighter umask (the files follow it: 0640 under 027).
case=missing
logs=$work/missing/a/logs
head -c 2000 /dev/urandom >"$work/missing.feed"
(umask 027 && "$writer" --rotate 1K "$logs" <"$work/missing.feed" 2>"$work/missing.err") ||
  fail "the writer failed on a missing folder"
cmp <(read_back "$logs") "$work/missing.feed" || fail "the stream is not in the folder made"
[ "$(stat -c %a "$work/missing" "$work/missing/a" "$logs" | sort -u)" = 755 ] ||
  fail "the folders made are not 0755: $(stat -c '%n %a' "$work/missing" "$work/missing/a" "$logs")"
[ "$(log_files "$logs" | xargs stat -c %a | sort -u)" = 640 ] || fail "the files are not 0640"
echo "missing folder: made 0755 with its parents"

# --- Standard input that cannot be the stream: one line, a status that is not 0, nothing made.
for row in "closed <&- is closed" "folder <$work is a folder"; do
  read -r case redirect expected <<<"$row"
  status=0
  eval "\"\$writer\" \"\$work/stdin-\$case\" $redirect 2>\"\$work/stdin-\$case.err\"" || status=$?
  [ "$status" -ne 0 ] || fail "ended 0"
  [ "$(wc -l <"$work/stdin-$case.err")" -eq 1 ] || fail "not one line: $(cat "$work/stdin-$case.err")"
  grep -q "standard input $expected" "$work/stdin-$case.err" || fail "$(cat "$work/stdin-$case.err")"
  [ ! -e "$work/stdin-$case" ] || fail "the folder was made all the same"
  echo "standard input $case: $status, $(cat "$work/stdin-$case.err")"
done
