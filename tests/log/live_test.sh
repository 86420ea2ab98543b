#!/bin/bash
# The whole path as a user sets it up: the simulated controller, tapline on it at 115200 baud
# into tapline-writer --rotate 8K, and tapline-log reading the folder while they run. The
# folder also holds a stretch kept five minutes earlier (by a writer whose clock is set back
# five minutes). `--since -1min -t` must give exactly tapline's lines, each stamped with its
# arrival: within 0.4 s of when a second reader of tapline's output saw the line end. Once
# tapline is stopped, the whole read is the older stretch and then exactly what tapline wrote.
# Usage: live_test.sh TAPLINE TAPLINE_SIM TAPLINE_WRITER TAPLINE_LOG CLOCK_SHIFT_PRELOAD
set -euo pipefail
tapline=$1 sim=$2 writer=$3 reader=$4 shim=$5
# The clock shim is loaded ahead of the sanitizers' runtime in their build.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/../writer/lib.sh"
case=setup

logs=$work/logs
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
size_at_least() { [ "$(stat -c %s "$1")" -ge "$2" ]; }
lines_at_least() { [ "$(wc -l <"$1")" -ge "$2" ]; }

# Five minutes ago, by the writer's clock.
head -c 3000 /dev/urandom | base64 -w 70 >"$work/older"
TAPLINE_TEST_CLOCK_SHIFT=-300 LD_PRELOAD=$shim "$writer" --rotate 8K "$logs" <"$work/older" 2>"$work/older.err" ||
  fail "the earlier writer failed"

case=live
# Lines as a device prints them, paced into the controller's buffer at 6000 bytes a second.
head -c 18000 /dev/urandom | base64 -w 76 >"$work/feed"
size=$(stat -c %s "$work/feed")
"$sim" --link "$work/ctl" --rate 6000 --buffer 65000 --port0 "$work/feed" \
  >/dev/null 2>"$work/sim.err" &
sim_pid=$!
started+=("$sim_pid")
wait_for 5 test -e "$work/ctl" || fail "the simulator did not start"
begin=$(now_ms)
# A second reader of tapline's output notes when each line ended.
stamp_lines() { while IFS= read -r _; do now_ms; done; }
"$tapline" "$work/ctl" 0 115200 2>"$work/tapline.err" |
  tee "$work/tapline.out" >(stamp_lines >"$work/seen") |
  "$writer" --rotate 8K "$logs" 2>"$work/writer.err" &
pipeline=$!
started+=("$pipeline")
# tapline, by its parent and name: a command-line pattern would miss it under an emulator, whose
# path comes first there.
tapline_pid=
find_tapline() { tapline_pid=$(pgrep -P "$$" -x "$(basename "$tapline")"); }
wait_for 5 find_tapline || fail "tapline did not start"
wait_for 20 size_at_least "$work/tapline.out" "$size" ||
  fail "tapline wrote $(stat -c %s "$work/tapline.out") of $size bytes in 20 s"
cmp "$work/tapline.out" "$work/feed" || fail "tapline's output is not the device's bytes"
wait_for 5 lines_at_least "$work/seen" "$(wc -l <"$work/feed")" || fail "the lines were not all seen"
end=$(now_ms)

"$reader" "$logs" --since -1min -t >"$work/minute" 2>"$work/minute.err" ||
  fail "--since -1min failed: $(cat "$work/minute.err")"
cut -d' ' -f2- "$work/minute" | cmp - "$work/tapline.out" ||
  fail "the last minute's lines are not tapline's"
# Stamps in local time: compared as UTC, after moving them by their own offset.
paste -d' ' "$work/seen" "$work/minute" | TZ=UTC0 awk -v begin="$begin" -v end="$end" '
  {
    t = $2; sign = substr(t, 24, 1) == "-" ? -1 : 1
    zone = sign * (substr(t, 25, 2) * 3600 + substr(t, 28, 2) * 60)
    ms = (mktime(substr(t, 1, 4) " " substr(t, 6, 2) " " substr(t, 9, 2) " " substr(t, 12, 2) " " \
                 substr(t, 15, 2) " " substr(t, 18, 2)) - zone) * 1000 + substr(t, 21, 3)
    if (ms < begin || ms > end || ms - $1 > 400 || $1 - ms > 400) {
      printf "line %d stamped %s (%.0f), seen at %.0f, tapline ran from %.0f to %.0f\n", \
        NR, t, ms, $1, begin, end
      bad = 1
    }
    if (NR > 1 && ms < last) { printf "line %d stamped before the line before it\n", NR; bad = 1 }
    last = ms
    if (ms - $1 > worst) worst = ms - $1
    if ($1 - ms > worst) worst = $1 - ms
  }
  END { print worst; exit bad }' >"$work/check" || fail "$(head -n 5 "$work/check")"
worst=$(cat "$work/check")

case=stop
kill -TERM "$tapline_pid"
wait "$pipeline" || true # tapline ends with the status of a signal; the writer drains and ends
wait_for 5 gone "$pipeline" || fail "the writer did not end after tapline"
[ ! -s "$work/writer.err" ] || fail "the writer complained: $(cat "$work/writer.err")"
"$reader" "$logs" | cmp - <(cat "$work/older" "$work/tapline.out") ||
  fail "the whole read is not the earlier stretch and then tapline's output"
compressed=$(find "$logs" -name '*.log.zst' | wc -l)
[ "$compressed" -ge 2 ] || fail "only $compressed compressed parts: the case is not what it says"
kill -TERM "$sim_pid"
wait "$sim_pid" || fail "the simulator ended with $?"
echo "$size bytes at 115200 across $compressed compressed parts: the last minute exactly tapline's, stamps within $worst ms of a second reader's"
