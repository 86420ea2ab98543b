#!/bin/bash
# Daily rotation without waiting a day: tapline-writer's wall clock is moved (by a preloaded shim)
# to two seconds before the next 00:00 UTC. What is written before midnight goes into a file of
# that day, what comes after into a file of the next, which goes on taking the day's stream; the
# day's first file is compressed once it is closed.
# Usage: daily_test.sh TAPLINE_WRITER CLOCK_SHIFT_PRELOAD
set -euo pipefail
writer=$1 shim=$2
# The clock shim is loaded ahead of the sanitizers' runtime in their build.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/lib.sh"
case=daily

logs=$work/logs
mkdir "$logs"
head -c 3000 /dev/urandom >"$work/feed"
now=$(date +%s)
midnight=$(((now / 86400 + 1) * 86400))
mkfifo "$work/in"
TAPLINE_TEST_CLOCK_SHIFT=$((midnight - now - 2)) LD_PRELOAD=$shim "$writer" --rotate daily "$logs" \
  <"$work/in" 2>"$work/writer.err" &
pid=$!
started+=("$pid")
exec 3>"$work/in"
head -c 1000 "$work/feed" >&3
sleep 2.5
tail -c +1001 "$work/feed" | head -c 1000 >&3
sleep 0.2
tail -c +2001 "$work/feed" >&3
exec 3>&-
wait "$pid" || fail "the writer failed"

mapfile -t files < <(log_files "$logs")
[ "${#files[@]}" -eq 2 ] || fail "${#files[@]} files, not 2: $(ls "$logs")"
before=$(date -u -d "@$((midnight - 1))" +%Y%m%dT2359)
after=$(date -u -d "@$midnight" +%Y%m%dT0000)
[[ ${files[0]} == "$logs/$before"[0-9][0-9]Z.log.zst ]] || fail "the first file is ${files[0]##*/}"
[[ ${files[1]} == "$logs/$after"[0-9][0-9]Z.log ]] || fail "the second file is ${files[1]##*/}"
cmp <(read_file "${files[0]}") <(head -c 1000 "$work/feed") || fail "the first day's file is wrong"
cmp <(read_file "${files[1]}") <(tail -c +1001 "$work/feed") || fail "the next day's file is wrong"
echo "daily: ${files[0]##*/} and ${files[1]##*/} split at midnight"
