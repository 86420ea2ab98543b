#!/bin/bash
# The service's start, through the launcher as tapline@.service runs it: tapline takes not one
# byte from the controller before tapline-writer holds its folder and has its first file open,
# since a byte taken then would be in no file.
# - A writer that cannot start (a folder out of inodes, a folder that is a link to nothing when
#   it is checked, or only when the writer runs) ends the instance with 78: its reason said once,
#   one line of the launcher's, the controller never polled, the kept logs as they were.
# - A writer that cannot open a file yet (out of inodes, with the folder held) says so once and
#   tries again every second; tapline waits unstarted meanwhile, then every byte reaches the log.
# Usage: service_start_test.sh TAPLINE TAPLINE_SIM TAPLINE_WRITER TAPLINE_SERVICE
set -euo pipefail
tapline=$1 sim=$2 writer=$3 launcher=$4

work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/writer/lib.sh"

# fill_inodes DIR: takes every free inode of DIR's filesystem, with empty files in DIR/filler.
fill_inodes() {
  mkdir "$1/filler"
  for ((n = 0; ; n++)); do : 2>/dev/null >"$1/filler/$n" || break; done
  [ "$(df --output=iavail "$1" | tail -n 1)" -eq 0 ] || fail "inodes left on $1"
}

# start_sim NAME: a simulated controller with $work/feed on port 0, behind $work/NAME, every frame
# in $work/NAME.trace.
start_sim() {
  "$sim" --no-pace --exit-when-drained --link "$work/$1" --port0 "$work/feed" \
    --trace "$work/$1.trace" >/dev/null 2>"$work/$1-sim.err" &
  sim_pid=$!
  started+=("$sim_pid")
  wait_for 5 test -e "$work/$1" || fail "the simulator did not start"
}

# unit LOGS DEVICE: the launcher as the unit starts it (it becomes tapline).
unit() {
  unset RUNTIME_DIRECTORY
  export ROTATE=1K COMPRESS=no
  exec "$launcher" "$1" "$tapline" "$2" 0 19200
}

head -c 3000 /dev/urandom >"$work/feed"
export TAPLINE_WRITER=$writer
# The folder goes bad between the launcher's check and the writer's run: a writer whose run
# finds a link to nothing where its folder was.
cat >"$work/late-link" <<SCRIPT
#!/bin/bash
for arg; do [ "\$arg" = --check ] && exec "$writer" "\$@"; done
rmdir "$work/late" && ln -s "$work/nowhere" "$work/late"
exec "$writer" "\$@"
SCRIPT
chmod +x "$work/late-link"

# CASE LOGS WRITER REASON: the writer's line that says why it cannot start.
cases=(
  "out-of-inodes $work/full $writer folder $work/full: cannot lock it: No space left on device"
  "link-to-nothing $work/dangling $writer folder $work/dangling: a link to $work/nowhere, which does not exist"
  "link-at-run $work/late $work/late-link folder $work/late: a link to $work/nowhere, which does not exist"
)
mount_tmpfs "$work/full" 1M nr_inodes=16
fill_inodes "$work/full"
ln -s "$work/nowhere" "$work/dangling"
mkdir "$work/late"
for entry in "${cases[@]}"; do
  read -r case logs writer_used reason <<<"$entry"
  start_sim "$case"
  before=$(find "$logs/" -printf '%p %y %s %T@\n' 2>/dev/null | LC_ALL=C sort || true)
  status=0
  (TAPLINE_WRITER=$writer_used unit "$logs" "$work/$case") >/dev/null 2>"$work/$case.err" ||
    status=$?
  [ "$status" -eq 78 ] || fail "status $status, not 78: $(cat "$work/$case.err")"
  grep -qxF "tapline-writer: $reason" "$work/$case.err" || fail "not said: $reason"
  # Said once: the writer's reason, then at most the launcher's own line.
  lines=$(grep -cvF "tapline-writer: $reason" "$work/$case.err" || true)
  [ "$lines" -le 1 ] || fail "more than the reason and one line: $(cat "$work/$case.err")"
  [ "$case" = link-to-nothing ] ||
    grep -q '^tapline-service: .*nothing read from the controller$' "$work/$case.err" ||
    fail "the launcher did not say it: $(cat "$work/$case.err")"
  [ ! -s "$work/$case.trace" ] || fail "the controller was polled: $(head -n 3 "$work/$case.trace")"
  after=$(find "$logs/" -printf '%p %y %s %T@\n' 2>/dev/null | LC_ALL=C sort || true)
  [ "$case" = link-at-run ] || [ "$before" = "$after" ] || fail "the folder changed"
  kill -TERM "$sim_pid"
  wait "$sim_pid" || true
done

# Out of inodes with the folder held: a writer that has written here before holds it (its lock
# file is there), but cannot open a new file.
case=waits
logs=$work/waiting
mount_tmpfs "$logs" 1M nr_inodes=32
"$writer" --rotate 1K --compress no "$logs" <"$work/feed" 2>"$work/setup.err" ||
  fail "the first writer failed"
cp "$work/feed" "$work/expected"
head -c 4000 /dev/urandom >"$work/feed"
cat "$work/feed" >>"$work/expected"
fill_inodes "$logs"
start_sim waits
unit "$logs" "$work/waits" 2>"$work/waits.err" &
pid=$!
started+=("$pid")
sleep 3
grep -q 'cannot open a new file' "$work/waits.err" || fail "not said: $(cat "$work/waits.err")"
[ "$(grep -c 'cannot open a new file' "$work/waits.err")" -eq 1 ] ||
  fail "said more than once: $(cat "$work/waits.err")"
[ "$(cat "/proc/$pid/comm")" = tapline-service ] || fail "tapline started: $(cat "/proc/$pid/comm")"
[ ! -s "$work/waits.trace" ] || fail "the controller was polled: $(head -n 3 "$work/waits.trace")"
rm -r "$logs/filler"
logged_all() { [ "$(read_back "$logs" | wc -c)" -ge "$(stat -c %s "$work/expected")" ]; }
wait_for 20 logged_all || fail "not all logged within 20 s: $(cat "$work/waits.err")"
writer_pid=$(pgrep -P "$pid" -x tapline-writer) || fail "no writer under tapline"
started+=("$writer_pid")
kill -TERM "$pid"
wait "$pid" || true
wait_for 10 gone "$writer_pid" || fail "the writer did not end after tapline"
cmp <(read_back "$logs") "$work/expected" || fail "the log is not the stream"

echo "start: tapline waits for the writer's first file; a writer that cannot start leaves the controller's bytes where they are"
