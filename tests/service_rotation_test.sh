#!/bin/bash
# The service's log rotation as tapline@.service runs it (contrib/tapline-service): the real
# tapline drains the real simulator into tapline-writer, which starts a new file every 1000
# bytes, wherever that falls in a reply (even inside a register's pair), and compresses the
# closed ones. The files, read back in the order of their names, must be exactly what tapline
# took from the controller: after a full stream, after a stop in mid-stream made as systemd
# makes it (SIGTERM to every process of the unit), and, with KEEP, the newest files only. A
# setting the writer cannot use is refused before tapline sends a single request. With
# METRICS=yes, tapline and the writer each keep a metrics file, and at their end both count
# every byte that reached the files.
# Usage: service_rotation_test.sh TAPLINE TAPLINE_SIM TAPLINE_WRITER TAPLINE_SERVICE
set -euo pipefail
tapline=$1 sim=$2 writer=$3 launcher=$4
export TAPLINE_WRITER=$writer
command -v promtool >/dev/null || { echo "promtool is missing: install Debian's prometheus package" >&2; exit 1; }

work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/writer/lib.sh"

# The files in stream order, plain and compressed, and the stream they hold.
files() { log_files "$logs"; }
concatenated() { read_back "$logs"; }
logged() { concatenated 2>/dev/null | wc -c; }
logged_at_least() { [ "$(logged)" -ge "$1" ]; }

# Random bytes (every byte value, NULs and line ends among them), paced so that the stream
# spans several seconds: files are named by the second they were opened in.
feed=$work/feed
head -c 12000 /dev/urandom >"$feed"
size=$(stat -c %s "$feed")

sim_drained() { gone "$sim_pid"; }

# run_case NAME KEEP UNTIL...: streams the feed through the launcher into a fresh log folder and
# stops the launcher's processes once the command UNTIL... is true; sets $delivered (what the
# simulator handed out in good replies) and $logs.
run_case() {
  case=$1
  local keep=$2
  shift 2
  logs=$work/$case
  mkdir "$logs"
  "$sim" --no-pace --rate 3000 --exit-when-drained --link "$work/ctl-$case" --port0 "$feed" \
    >/dev/null 2>"$work/sim-$case.err" &
  sim_pid=$!
  started+=("$sim_pid")
  wait_for 5 test -e "$work/ctl-$case" || fail "the simulator did not start"

  metrics=$work/metrics-$case
  mkdir "$metrics"
  ROTATE=1000B KEEP=$keep METRICS=yes RUNTIME_DIRECTORY=$metrics \
    "$launcher" "$logs" "$tapline" "$work/ctl-$case" 0 2>"$work/tapline-$case.err" &
  local pid=$!
  started+=("$pid")
  # The launcher checks the settings with a writer of its own first, then starts the writer
  # that stays and becomes tapline.
  is_tapline() { [ "$(ps -o comm= -p "$pid")" = tapline ]; }
  wait_for 5 is_tapline || fail "tapline is not the launcher's own process"
  local rotator=
  find_rotator() { rotator=$(pgrep -P "$pid" -x tapline-writer); }
  wait_for 5 find_rotator || fail "no tapline-writer under the launcher"
  started+=("$rotator")

  # The status request and a hang-up reach every process of a unit too: the rotator stays.
  kill -USR1 "$rotator"
  kill -HUP "$rotator"

  wait_for 30 "$@" || fail "not within 30 s: $*, with $(logged) bytes logged"
  kill -TERM "$pid" "$rotator"
  wait_for 10 gone "$pid" || fail "tapline did not end on SIGTERM"
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq 143 ] || fail "tapline ended with $status, not by SIGTERM"
  wait_for 10 gone "$rotator" || fail "the writer did not end after tapline"

  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" || fail "the simulator failed: $(cat "$work/sim-$case.err")"
  delivered=$(sed -n 's/^port 0: delivered \([0-9]*\),.*/\1/p' "$work/sim-$case.err")
  [ -n "$delivered" ] || fail "no summary from the simulator: $(cat "$work/sim-$case.err")"
  for file in tapline tapline-writer; do
    promtool check metrics <"$metrics/$file.prom" >"$work/promtool.out" 2>&1 ||
      fail "promtool rejects $file.prom: $(cat "$work/promtool.out")"
  done
  [ "$(metric tapline tapline_bytes_written_total)" = "$delivered" ] ||
    fail "tapline's figures say $(metric tapline tapline_bytes_written_total) bytes, not $delivered"
}
# metric PROGRAM NAME: the value of metric NAME in PROGRAM's metrics file of the case.
metric() { figure "$metrics/$1.prom" "$2"; }

run_case whole 1000 logged_at_least "$size"
[ "$delivered" -eq "$size" ] || fail "the simulator handed out $delivered of $size bytes"
cmp <(concatenated) "$feed" || fail "the files in order are not the stream"
[ "$(files | wc -l)" -ge 3 ] || fail "only $(files | wc -l) files: not rotated"
[ "$(readlink "$logs/current")" = "$(basename "$(files | tail -n 1)")" ] ||
  fail "current is not the newest file"
sizes=$(files | head -n -1 | while read -r file; do read_file "$file" | wc -c; done | sort -u)
[ "$sizes" = 1000 ] || fail "files before the last hold $sizes bytes, not 1000 each"
[ "$(find "$logs" -name '*.log' | wc -l)" -eq 1 ] || fail "closed files were not compressed"
[ "$(metric tapline-writer tapline_writer_bytes_written_total)" = "$size" ] ||
  fail "the writer's figures say $(metric tapline-writer tapline_writer_bytes_written_total) bytes, not $size"

run_case stopped 1000 logged_at_least $((size / 3))
[ "$delivered" -lt "$size" ] || fail "the stream had ended before the stop"
cmp <(concatenated) <(head -c "$delivered" "$feed") ||
  fail "the files in order are not the $delivered bytes handed out"
[ "$(metric tapline-writer tapline_writer_bytes_written_total)" = "$delivered" ] ||
  fail "the writer's figures say $(metric tapline-writer tapline_writer_bytes_written_total) bytes, not $delivered"

run_case kept 2 sim_drained
[ "$(files | wc -l)" -eq 2 ] || fail "$(files | wc -l) files kept, not 2"
kept=$(concatenated | wc -c)
[ "$kept" -lt "$size" ] || fail "the oldest files were not removed"
cmp <(concatenated) <(tail -c "$kept" "$feed") || fail "the files kept are not the newest"
[ "$(metric tapline-writer tapline_writer_files)" = 2 ] ||
  fail "the writer's figures count $(metric tapline-writer tapline_writer_files) files, not 2"
# Every file of the parts kept, their times beside the data included.
[ "$(metric tapline-writer tapline_writer_used_bytes)" = "$(find "$logs" -maxdepth 1 -name '2*' -printf '%s\n' | awk '{ s += $1 } END { print s }')" ] ||
  fail "the writer's figures say its files use $(metric tapline-writer tapline_writer_used_bytes) bytes"

# A setting the writer refuses stops the launcher before tapline starts: status 78, one line
# naming it, and not one request to the controller.
case=refused
"$sim" --no-pace --link "$work/ctl-$case" --port0 "$feed" >/dev/null 2>"$work/sim-$case.err" &
sim_pid=$!
started+=("$sim_pid")
wait_for 5 test -e "$work/ctl-$case" || fail "the simulator did not start"
for setting in ROTATE=10X KEEP=0 MAX_USE=lots KEEP_FREE=-1 SYNC=0 COMPRESS=maybe METRICS=maybe METRICS=yes; do
  status=0
  # METRICS=yes with no folder for its files (systemd's RUNTIME_DIRECTORY) is refused too.
  env -u RUNTIME_DIRECTORY "$setting" "$launcher" "$work" "$tapline" "$work/ctl-$case" 0 2>"$work/tapline-$case.err" ||
    status=$?
  [ "$status" -eq 78 ] || fail "$setting: status $status, not 78"
  # The writer names its option; the launcher names a setting of its own as it is set.
  option=--$(tr '_A-Z' '-a-z' <<<"${setting%%=*}")
  if [ "$(wc -l <"$work/tapline-$case.err")" -ne 1 ] ||
    ! grep -q -e "$option " -e "$setting:" "$work/tapline-$case.err"; then
    fail "$setting: not one line naming $option or $setting: $(cat "$work/tapline-$case.err")"
  fi
done
kill -TERM "$sim_pid"
wait "$sim_pid" || true
[ "$(sed -n 's/^port 0:.*count reads \([0-9]*\).*/\1/p' "$work/sim-$case.err")" = 0 ] ||
  fail "tapline polled the controller: $(cat "$work/sim-$case.err")"

# The links in node_exporter's folder, which the unit makes and removes with full privileges:
# to the instance's files with METRICS=yes, none with METRICS=no or without that folder, none
# for a name that would leave it; the removal takes those links and nothing else.
case=links
exporter=$work/node-exporter
mkdir "$exporter"
link() { RUNTIME_DIRECTORY=$work/metrics-whole METRICS=$1 "$launcher" "$2" "$exporter" "$3"; }
link no --link-metrics pumps-a 2>"$work/tapline-$case.err" || fail "--link-metrics failed"
RUNTIME_DIRECTORY=$work/metrics-whole METRICS=yes "$launcher" --link-metrics "$work/none" pumps-a ||
  fail "--link-metrics failed without node_exporter's folder"
[ -z "$(ls -A "$exporter")" ] || fail "links made with METRICS=no: $(ls -A "$exporter")"
for name in '' a/../../x .. .hidden; do
  status=0
  link yes --link-metrics "$name" 2>"$work/tapline-$case.err" || status=$?
  [ "$status" -eq 2 ] || fail "--link-metrics '$name': status $status, not 2"
done
[ -z "$(ls -A "$exporter")" ] || fail "links made for a bad name: $(ls -A "$exporter")"
link yes --link-metrics pumps-a 2>"$work/tapline-$case.err" || fail "--link-metrics failed"
for program in tapline tapline-writer; do
  shown=$exporter/tapline-pumps-a${program#tapline}.prom
  cmp "$shown" "$work/metrics-whole/$program.prom" || fail "$shown does not show $program.prom"
done
echo "not ours" >"$exporter/tapline-pumps-b.prom"
for name in pumps-a pumps-b; do
  link yes --unlink-metrics "$name" || fail "--unlink-metrics $name failed"
done
[ "$(ls -A "$exporter")" = tapline-pumps-b.prom ] || fail "after the removal: $(ls -A "$exporter")"

echo "rotation: the whole, the stopped and the kept streams are intact; bad settings refused; metrics kept and linked"
