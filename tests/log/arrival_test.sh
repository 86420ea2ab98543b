#!/bin/bash
# tapline-log on what the real writer kept, by arrival time. Bursts fed with pauses, across the
# writer's rotations and compressions: each line's stamp is within 0.1 s (and a little for the
# scheduler) of when the test wrote it, and every window between bursts gives exactly the bursts
# inside it. Then a clock that jumps backwards: the writer started again on a clock set back to
# 1970, as a gateway without a battery-backed clock boots, then on the right time again. Every
# byte is still read once in stream order, windows take the bytes by when they arrived, and a
# follower with --since keeps only the bytes after it, across both jumps.
# Usage: arrival_test.sh TAPLINE_WRITER TAPLINE_LOG CLOCK_SHIFT_PRELOAD
set -euo pipefail
writer=$1 reader=$2 shim=$3
# The clock shim is loaded ahead of the sanitizers' runtime in their build.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/../writer/lib.sh"
case=setup

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
# @SECONDS.mmm for milliseconds since the epoch, as tapline-log takes it.
at() { printf '@%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }

stop_writer() {
  exec 3>&-
  wait "$pid" || fail "the writer ended with $?"
}

# burst NAME LINES CLOCK_OFFSET_MS: LINES lines of text, written at once (one write, under a
# pipe's atomic size) and kept in $work/NAME. "FIRST_LINE LINES BEFORE AFTER" goes to
# $work/bursts: the writer's clock just before the write and once the bytes are in the folder.
# The writer read them in between, and stamps them with when it read them.
lines_written=0 bytes_written=0
kept_at_least() { [ "$("$reader" "$logs" 2>/dev/null | wc -c)" -ge "$1" ]; }
burst() {
  local before
  head -c $(($2 * 45)) /dev/urandom | base64 -w 60 >"$work/$1"
  before=$(now_ms)
  cat "$work/$1" >&3
  bytes_written=$((bytes_written + $(wc -c <"$work/$1")))
  wait_for 5 kept_at_least "$bytes_written" || fail "the writer did not keep burst $1 within 5 s"
  echo "$((lines_written + 1)) $2 $((before + $3)) $(($(now_ms) + $3))" >>"$work/bursts"
  lines_written=$((lines_written + $2))
}

# stamp_ms < FILE: `tapline-log -t --utc`'s lines as "MS LINE", MS the stamp's milliseconds since
# the epoch ("none" if the line has no stamp).
stamp_ms() {
  TZ=UTC0 awk '{
    t = $1
    if ($0 !~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9]\+00:00 /) {
      print "none", $0; next
    }
    split(substr(t, 1, 19), f, /[-T:]/)
    ms = mktime(f[1] " " f[2] " " f[3] " " f[4] " " f[5] " " f[6]) * 1000 + substr(t, 21, 3)
    printf "%.0f %s\n", ms, substr($0, 31)
  }'
}

# check_stamps FILE: FILE is `tapline-log -t --utc`'s output for the lines of $work/bursts; each
# line's stamp must lie between its burst's write and the moment it was seen kept. Prints the
# latest a stamp came after its write, in ms.
check_stamps() {
  stamp_ms <"$1" | awk '
    NR == FNR { for (i = 0; i < $2; i++) { from[$1 + i] = $3; to[$1 + i] = $4 }; next }
    {
      if ($1 == "none") { print "line " FNR " has no stamp: " $0; bad = 1; next }
      if (!(FNR in from)) { print "line " FNR " was never written"; bad = 1; next }
      if ($1 < from[FNR] || $1 > to[FNR]) {
        printf "line %d stamped %s, written from %.0f to %.0f\n", FNR, $1, from[FNR], to[FNR]
        bad = 1
      }
      if ($1 - from[FNR] > late) late = $1 - from[FNR]
    }
    END { if (!bad) print late; exit bad }' "$work/bursts" - | head -n 5
  [ "${PIPESTATUS[1]}" -eq 0 ]
}

# The lines of bursts FROM to TO-1 (by their order in $work/bursts), as fed.
bursts_lines() {
  local first last
  first=$(sed -n "$(($1 + 1))p" "$work/bursts" | cut -d' ' -f1)
  last=$(sed -n "$2p" "$work/bursts" | awk '{ print $1 + $2 - 1 }')
  [ "$2" -gt "$1" ] || return 0
  sed -n "${first},${last}p" "$work/feed"
}

case=bursts
logs=$work/logs
: >"$work/bursts"
mkdir "$logs"
# Follows a window that ends 1.5 s into the bursts: it must end by itself once a later byte came.
until=$(($(now_ms) + 1500))
"$reader" -f --until "$(at "$until")" "$logs" >"$work/until" 2>"$work/until.err" &
until_follower=$!
started+=("$until_follower")
start_writer bursts --rotate 2K --sync 0.2 "$logs"
for ((b = 0; b < 10; b++)); do
  burst "b$b" $((4 + b % 5 * 4)) 0
  cat "$work/b$b" >>"$work/feed"
  sleep 0.3 # longer than a stamp lasts and than the writer lets a trickle rest
done
stop_writer
compressed=$(find "$logs" -name '*.log.zst' | wc -l)
[ "$compressed" -ge 3 ] || fail "only $compressed compressed parts: no rotation to read across"
"$reader" "$logs" | cmp - "$work/feed" || fail "the whole read is not the stream"
"$reader" -t --utc "$logs" >"$work/stamped"
cut -d' ' -f2- "$work/stamped" | cmp - "$work/feed" || fail "-t changed the lines' bytes"
late=$(check_stamps "$work/stamped") || fail "a line's stamp is not when it was written: $late"

case="follow until"
# Past its window, with every byte kept older than it: ends once the writer's grace for the
# times is over, after the last 10 lines.
"$reader" -f --until "$(at "$(now_ms)")" "$logs" >"$work/until-idle" 2>"$work/until-idle.err" &
idle_follower=$!
started+=("$idle_follower")
wait_for 1 gone "$until_follower" || fail "-f --until still follows after a byte past its window"
wait "$until_follower" || fail "-f --until ended with $?"
stamp_ms <"$work/stamped" | awk -v until="$until" '$1 < until' | cut -d' ' -f2- |
  cmp - "$work/until" || fail "-f --until did not give the bytes before it"
[ -s "$work/until" ] || fail "no burst before --until: the case is not what it says"

case=windows
# A window's edges lie 0.15 s before a burst's write: after the burst before has been stamped,
# before this one has. Each case: the first burst in the window and the first after it, - for an
# edge not given.
ms_of_burst() { sed -n "$(($1 + 1))p" "$work/bursts" | cut -d' ' -f3; }
for window in "3 -" "- 4" "2 7" "5 6" "0 -" "8 8" "9 -"; do
  read -r from to <<<"$window"
  options=()
  [ "$from" = - ] || options+=(--since "$(at $(($(ms_of_burst "$from") - 150)))")
  [ "$to" = - ] || options+=(--until "$(at $(($(ms_of_burst "$to") - 150)))")
  "$reader" "${options[@]}" "$logs" >"$work/window" 2>"$work/window.err" ||
    fail "window $window: status $?: $(cat "$work/window.err")"
  cmp "$work/window" <(bursts_lines "${from/-/0}" "${to/-/10}") ||
    fail "window $window (${options[*]}) is not bursts $window"
done

wait_for 5 gone "$idle_follower" || fail "-f --until a time past still follows 5 s on"
wait "$idle_follower" || fail "-f --until a time past ended with $?"
tail -n 10 "$work/feed" | cmp - "$work/until-idle" || fail "-f --until a time past: not the last 10 lines"

case="clock back to 1970"
logs=$work/stepped
: >"$work/bursts"
: >"$work/feed"
mkdir "$logs"
lines_written=0 bytes_written=0
since=$(now_ms)
# Follows from the start of the first run on: the bytes stamped 1970 are before its window.
"$reader" -f --since "$(at "$since")" "$logs" >"$work/followed" 2>"$work/follower.err" &
follower=$!
started+=("$follower")
# The clock right, set back to 1970 + 1000 s, right again; each run rotates and compresses.
boot=$((1000 - since / 1000))
for run in 0 1 2; do
  offset=0
  [ "$run" -ne 1 ] || offset=$boot
  TAPLINE_TEST_CLOCK_SHIFT=$offset LD_PRELOAD=$shim start_writer "run$run" --rotate 1K --sync 0.2 "$logs"
  : >"$work/run$run"
  for ((b = 0; b < 3; b++)); do
    burst "r$run.$b" 12 $((offset * 1000))
    cat "$work/r$run.$b" >>"$work/run$run"
    sleep 0.3
  done
  stop_writer
  cat "$work/run$run" >>"$work/feed"
done
"$reader" "$logs" | cmp - "$work/feed" || fail "the whole read is not the stream"
"$reader" -t --utc "$logs" >"$work/stamped"
cut -d' ' -f2- "$work/stamped" | cmp - "$work/feed" || fail "-t changed the lines' bytes"
# The writer's clock, offset and all, is what the stamps say.
stepped_late=$(check_stamps "$work/stamped") ||
  fail "a line's stamp is not the writer's clock when it was written: $stepped_late"
for window in "--since @0 --until @86400:run1" "--until $(at "$since"):run1" \
  "--since $(at "$since"):run0 run2" "--since @0 --until @1:"; do
  expected=()
  for run in ${window#*:}; do expected+=("$work/$run"); done
  # shellcheck disable=SC2086 # the options are words
  "$reader" ${window%%:*} "$logs" | cmp - <(cat /dev/null "${expected[@]}") ||
    fail "${window%%:*} is not ${window#*:}"
done
"$reader" -n 5 "$logs" | cmp - <(tail -n 5 "$work/feed") || fail "-n 5 is not the stream's last lines"

size_at_least() { [ "$(stat -c %s "$1")" -ge "$2" ]; }
follow_size=$(cat "$work/run0" "$work/run2" | wc -c)
wait_for 5 size_at_least "$work/followed" "$follow_size" ||
  fail "the follower wrote $(stat -c %s "$work/followed") of $follow_size bytes"
sleep 0.3 # anything more would come now
kill -TERM "$follower"
wait_for 1 gone "$follower" || fail "the follower outlived SIGTERM by a second"
cat "$work/run0" "$work/run2" | cmp - "$work/followed" || fail "the follower's bytes are not those since"
[ ! -s "$work/follower.err" ] || fail "the follower complained: $(cat "$work/follower.err")"
echo "stamps of 10 bursts across $compressed compressed parts at most ${late} ms after their write (${stepped_late} ms with the clock set back); 7 windows; a clock back to 1970 and forward again: $(log_files "$logs" | wc -l) parts, windows and a follower by arrival"
