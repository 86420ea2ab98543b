#!/bin/bash
# Past 2038 (the end of a 32-bit time_t): the writer and tapline-log with their wall clock moved
# there by a preloaded shim, as a gateway installed today will run. One writer runs across
# 2038-01-19T03:14:07Z, a second in 2040, each line a part of its own (--rotate 30B, no line is
# longer). The parts are named after their times (not 1901), sort in stream order, their stamps
# are right, and tapline-log takes windows by them: --since and --until given as dates, and
# "1h ago" read from its own clock in 2040.
# Usage: past_2038_test.sh TAPLINE_WRITER TAPLINE_LOG CLOCK_SHIFT_PRELOAD
set -euo pipefail
writer=$1 reader=$2 shim=$3
work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/../writer/lib.sh"
# The shim is loaded ahead of the sanitizers' runtime in their build.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
logs=$work/logs

# at_clock SECONDS PROGRAM ARGS...: PROGRAM with its wall clock moved to start at SECONDS since
# the epoch.
at_clock() {
  local start=$1
  shift
  TAPLINE_TEST_CLOCK_SHIFT=$((start - EPOCHSECONDS)) LD_PRELOAD=$shim "$@"
}

case="across 2038"
last_32_bit=2147483647 # 2038-01-19T03:14:07Z
# The first line 2 s before the last 32-bit second, the second 2 s after it.
{
  printf 'before the end of 32-bit time\n'
  sleep 4
  printf 'after the end of 32-bit time\n'
} | at_clock $((last_32_bit - 2)) "$writer" --rotate 30B "$logs" 2>"$work/writer-2038.err" ||
  fail "the writer failed"

case="in 2040"
leap_day=2214129600 # 2040-02-29T12:00:00Z
printf 'on a leap day in 2040\n' |
  at_clock "$leap_day" "$writer" --rotate 30B "$logs" 2>"$work/writer-2040.err" ||
  fail "the writer failed"

# between LOW HIGH VALUE: LOW <= VALUE <= HIGH, as names and stamps of one form sort.
between() { [[ ! $3 < $1 && ! $3 > $2 ]]; }

case=names
mapfile -t stems < <(log_files "$logs" | sed 's|.*/||; s|\..*||')
[ "${#stems[@]}" -eq 3 ] || fail "expected 3 parts, found: ${stems[*]}"
between 20380119T031405Z 20380119T031407Z "${stems[0]}" || fail "the first part is named ${stems[0]}"
between 20380119T031408Z 20380119T031415Z "${stems[1]}" || fail "the part after 2038 is named ${stems[1]}"
between 20400229T120000Z 20400229T120003Z "${stems[2]}" || fail "the 2040 part is named ${stems[2]}"

case=order
expected=$'before the end of 32-bit time\nafter the end of 32-bit time\non a leap day in 2040'
[ "$("$reader" "$logs")" = "$expected" ] || fail "read back out of order: $("$reader" "$logs")"

case=stamps
"$reader" -t --utc "$logs" >"$work/stamped" || fail "tapline-log -t failed"
mapfile -t stamped <"$work/stamped"
[ "${#stamped[@]}" -eq 3 ] || fail "expected 3 stamped lines: $(cat "$work/stamped")"
# stamped_as N LOW HIGH LINE: line N (from 0) is LINE, stamped between LOW and HIGH (to the second).
stamped_as() {
  between "$2" "$3" "${stamped[$1]%%.*}" && [ "${stamped[$1]#* }" = "$4" ]
}
stamped_as 0 2038-01-19T03:14:05 2038-01-19T03:14:08 "before the end of 32-bit time" ||
  fail "stamped: ${stamped[0]}"
stamped_as 1 2038-01-19T03:14:08 2038-01-19T03:14:15 "after the end of 32-bit time" ||
  fail "stamped: ${stamped[1]}"
stamped_as 2 2040-02-29T12:00:00 2040-02-29T12:00:03 "on a leap day in 2040" ||
  fail "stamped: ${stamped[2]}"

case=windows
window() { TZ=UTC0 "$reader" "$@" "$logs" 2>"$work/reader.err" || fail "tapline-log $* failed"; }
[ "$(window --since "2040-01-01 00:00")" = "on a leap day in 2040" ] || fail "--since 2040-01-01 gave $(window --since "2040-01-01 00:00")"
[ "$(window --since "2038-01-19 03:14:08")" = $'after the end of 32-bit time\non a leap day in 2040' ] ||
  fail "--since the first 64-bit second gave $(window --since "2038-01-19 03:14:08")"
[ "$(window --until "2038-01-19 03:14:08")" = "before the end of 32-bit time" ] ||
  fail "--until the first 64-bit second gave $(window --until "2038-01-19 03:14:08")"
# A time relative to tapline-log's own clock, read in 2040.
recent=$(at_clock $((leap_day + 60)) "$reader" --since "1h ago" "$logs") || fail "tapline-log --since '1h ago' failed"
[ "$recent" = "on a leap day in 2040" ] || fail "--since '1h ago' on a clock in 2040 gave: $recent"
echo "past 2038: parts $(printf '%s ' "${stems[@]}")named, ordered, stamped and windowed by their times"
