#!/bin/bash
# The settings of /etc/tapline/NAME.conf as tapline@.service passes them: the launcher
# (contrib/tapline-service) gets tapline's command line ${DEVICE} ${PORT} ${BAUD} (always three
# arguments, an empty one for an empty setting) and the others in its environment.
# - A setting that tapline or its writer would refuse stops the instance with status 78 and one
#   line naming it as NAME.conf sets it; the folder of kept logs comes out exactly as it was
#   (names, contents, times), and the live controller gets not one request.
# - A device that does not exist (yet) is not a bad setting: tapline's own status, 255, so that
#   the unit tries again; nothing is added to the kept logs.
# - An empty setting means its default, for every setting that has one.
# - --check (the unit's ExecStartPre) refuses as the launcher does, and runs nothing; --wait (the
#   unit's start) waits for a missing device, with one line as it begins and one as it ends.
# Usage: service_settings_test.sh TAPLINE TAPLINE_SIM TAPLINE_WRITER TAPLINE_SERVICE
set -euo pipefail
tapline=$1 sim=$2 writer=$3 launcher=$4
export TAPLINE_WRITER=$writer

work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/writer/lib.sh"

# Kept logs as the writer leaves them: compressed files, the newest plain, current.
case=setup
logs=$work/logs
mkdir "$logs"
head -c 3500 /dev/urandom >"$work/kept"
"$writer" --rotate 1000B "$logs" <"$work/kept" 2>"$work/setup.err" || fail "the writer failed"
[ "$(log_files "$logs" | wc -l)" -eq 4 ] || fail "the kept logs are not 4 files"
# Every entry with its type, size, time and link target, and every file's contents.
snapshot() {
  (cd "$logs" && find . -printf '%p %y %s %T@ %l\n' | LC_ALL=C sort &&
    find . -type f -exec sha256sum {} + | LC_ALL=C sort)
}
snapshot >"$work/before"

"$sim" --no-pace --link "$work/ctl" --port0 "$work/kept" >/dev/null 2>"$work/sim.err" &
sim_pid=$!
started+=("$sim_pid")
wait_for 5 test -e "$work/ctl" || fail "the simulator did not start"

# unit SETTING=VALUE...: runs the launcher as the unit starts it, for a NAME.conf of a good
# device, port and rate with these settings over them (an empty value as NAME.conf's "KEY=").
# It becomes the launcher: call it in a subshell of its own (or with &, which makes one).
unit() {
  unset RUNTIME_DIRECTORY
  export DEVICE=$work/ctl PORT=0 BAUD=19200
  for assignment; do export "${assignment?}"; done
  exec "$launcher" ${mode:+"$mode"} "$logs" "$tapline" "$DEVICE" "$PORT" "$BAUD"
}
mode= # the launcher's first argument when set: --check (the unit's ExecStartPre) or --wait
# as_unit SETTING=VALUE...: unit, to its end; its status in $status, its lines in $work/unit.*
as_unit() {
  status=0
  (unit "$@") >"$work/unit.out" 2>"$work/unit.err" || status=$?
}

# The whole line, where it matters: a size without its unit (most likely megabytes with the M
# forgotten) would otherwise make tiny files or remove nearly everything kept; a DEVICE that
# cannot be a serial device would fail at every start, for ever.
declare -A exactly=(
  [MAX_USE=500]="give a unit, e.g. 500M"
  [KEEP_FREE=2048]="give a unit, e.g. 2048M"
  [ROTATE=10]="give a unit, e.g. 10M"
  [DEVICE=tcp:/192.0.2.7]="looks like a mistyped gateway address: give tcp://HOST or tcp://HOST:PORT"
  [DEVICE=TCP://gw]="looks like a mistyped gateway address: give tcp://HOST or tcp://HOST:PORT"
  [DEVICE=$work/kept]="a regular file, not a serial device"
  [DEVICE=$work]="a folder, not a serial device"
)
for setting in "${!exactly[@]}" DEVICE= PORT=2 PORT= PORT=x BAUD=9601 BAUD=abc BAUD=4800 ROTATE=10X \
  KEEP=0 KEEP=abc KEEP=-1 MAX_USE=lots KEEP_FREE=-1 SYNC=0 COMPRESS=maybe METRICS=maybe \
  METRICS=yes; do
  for mode in '' --check; do
  case="$setting${mode:+ $mode}"
  shown=${setting#*=}
  [ -n "$shown" ] || shown="''"
  expected="tapline-service: ${setting%%=*}=$shown: "
  # METRICS=yes with no folder for its files (systemd's RUNTIME_DIRECTORY) is refused too.
  as_unit "$setting"
  [ "$status" -eq 78 ] || fail "status $status, not 78: $(cat "$work/unit.err")"
  [ ! -s "$work/unit.out" ] || fail "the launcher printed: $(cat "$work/unit.out")"
  lines=$(wc -l <"$work/unit.err")
  line=$(head -n 1 "$work/unit.err")
  if [ "$lines" -ne 1 ] || [[ $line != "$expected"?* ]]; then
    fail "not one line beginning \"$expected\": $(cat "$work/unit.err")"
  fi
  if [ -n "${exactly[$setting]:-}" ] && [ "$line" != "$expected${exactly[$setting]}" ]; then
    fail "not \"$expected${exactly[$setting]}\": $line"
  fi
  snapshot | diff "$work/before" - >&2 || fail "the kept logs changed"
  done
done
mode=
# The check alone, of settings that pass: nothing said, nothing run, the controller not polled.
case=check-passes
mode=--check as_unit
[ "$status" -eq 0 ] || fail "status $status, not 0: $(cat "$work/unit.err")"
[ ! -s "$work/unit.out" ] && [ ! -s "$work/unit.err" ] || fail "said: $(cat "$work/unit.out" "$work/unit.err")"
snapshot | diff "$work/before" - >&2 || fail "the kept logs changed"
case=requests
kill -TERM "$sim_pid"
wait "$sim_pid" || true
[ "$(sed -n 's/^port 0:.*count reads \([0-9]*\).*/\1/p' "$work/sim.err")" = 0 ] ||
  fail "the controller was polled: $(cat "$work/sim.err")"

# A device that is not there yet: tapline's own refusal and status, for the unit to try again.
case=late-device
as_unit DEVICE="$work/not-plugged-in"
[ "$status" -eq 255 ] || fail "status $status, not 255: $(cat "$work/unit.err")"
grep -qx 'ERROR Connection failed: No such file or directory' "$work/unit.err" ||
  fail "not tapline's own line: $(cat "$work/unit.err")"
cmp <(read_back "$logs") "$work/kept" || fail "the kept stream changed"

# The same with --wait (as the unit runs it): one line, then the launcher waits; the device once
# there, one line more and the stream.
case=wait
head -c 2000 /dev/urandom >"$work/late-feed"
mode=--wait unit DEVICE="$work/late" 2>"$work/wait.err" &
pid=$!
started+=("$pid")
sleep 2.5
[ "$(cat "$work/wait.err")" = "tapline-service: DEVICE=$work/late: not there (No such file or directory); waiting for it" ] ||
  fail "while waiting: $(cat "$work/wait.err")"
gone "$pid" && fail "the launcher ended while the device is missing"
"$sim" --no-pace --link "$work/late" --port0 "$work/late-feed" >/dev/null 2>"$work/sim-late.err" &
started+=("$!")
there() { grep -q "^tapline-service: DEVICE=$work/late: there after [0-9]* s; starting$" "$work/wait.err"; }
wait_for 5 there || fail "the device's coming not said within 5 s: $(cat "$work/wait.err")"
kept_late() { read_back "$logs" | cmp -s - <(cat "$work/kept" "$work/late-feed"); }
wait_for 20 kept_late || fail "the stream did not follow the kept logs: $(cat "$work/wait.err")"
kill -TERM "$pid" "$(pgrep -P "$pid" -x tapline-writer)"
wait_for 10 gone "$pid" || fail "tapline did not end on SIGTERM"

# Every setting empty but DEVICE and PORT: each its default, and the stream reaches the log.
case=defaults
logs=$work/defaults
mkdir "$logs"
head -c 3000 /dev/urandom >"$work/feed"
"$sim" --no-pace --exit-when-drained --link "$work/ctl-defaults" --port0 "$work/feed" \
  >/dev/null 2>"$work/sim-defaults.err" &
sim_pid=$!
started+=("$sim_pid")
wait_for 5 test -e "$work/ctl-defaults" || fail "the simulator did not start"
unit DEVICE="$work/ctl-defaults" BAUD= ROTATE= KEEP= MAX_USE= KEEP_FREE= SYNC= COMPRESS= METRICS= \
  2>"$work/defaults.err" &
pid=$!
started+=("$pid")
rotator=
find_rotator() { rotator=$(pgrep -P "$pid" -x tapline-writer); }
wait_for 5 find_rotator || fail "no tapline-writer under the launcher"
started+=("$rotator")
logged_all() { [ "$(read_back "$logs" | wc -c)" -ge 3000 ]; }
wait_for 20 logged_all || fail "not all logged within 20 s: $(cat "$work/defaults.err")"
kill -USR1 "$pid"
at_rate() { grep -q "port 0 at 19200 baud" "$work/defaults.err"; }
wait_for 5 at_rate || fail "no status line at 19200 baud: $(cat "$work/defaults.err")"
kill -TERM "$pid" "$rotator"
wait "$pid" || true
wait_for 10 gone "$rotator" || fail "the writer did not end after tapline"
cmp <(read_back "$logs") "$work/feed" || fail "the log is not the stream"

echo "settings: bad ones refused with one line naming them (also by the check alone), the kept logs untouched; a late device retried, or waited for with one line; empty ones the defaults"
