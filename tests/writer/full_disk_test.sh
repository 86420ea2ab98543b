#!/bin/bash
# A full disk, as the service meets it: the launcher (contrib/tapline-service) runs the real
# tapline on the real simulator into tapline-writer, on a small tmpfs of the test's own.
# Another file takes all its free space mid-stream, then goes. Every byte the simulator handed
# out must be in the files, in order, with nothing else; the writer must say once what failed
# and once that it goes on; and the controller, not this machine, must have held the backlog.
# Usage: full_disk_test.sh TAPLINE TAPLINE_SIM TAPLINE_WRITER TAPLINE_SERVICE
set -euo pipefail
tapline=$1 sim=$2 writer=$3 launcher=$4
work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/lib.sh"
case=full-disk

logs=$work/logs
mount_tmpfs "$logs" 512k
rate=15000
feed=$work/feed
head -c $((3 * rate)) /dev/urandom >"$feed"
size=$(stat -c %s "$feed")

"$sim" --no-pace --rate "$rate" --buffer 60000 --exit-when-drained --link "$work/ctl" \
  --port0 "$feed" --trace "$work/trace" >/dev/null 2>"$work/sim.err" &
sim_pid=$!
started+=("$sim_pid")
wait_for 5 test -e "$work/ctl" || fail "the simulator did not start"

ROTATE=32K TAPLINE_WRITER=$writer "$launcher" "$logs" "$tapline" "$work/ctl" 0 \
  2>"$work/service.err" &
pid=$!
started+=("$pid")
logged() { read_back "$logs" | wc -c; }
logged_at_least() { [ "$(logged)" -ge "$1" ]; }
wait_for 10 logged_at_least 6000 || fail "nothing logged: $(logged) bytes"

# Every free block of the filesystem, for 2 s.
dd if=/dev/zero of="$logs/filler" bs=4096 2>/dev/null || true
[ "$(df --output=avail "$logs" | tail -n 1)" -eq 0 ] || fail "the filler left room"
sleep 0.5
before=$(logged)
sleep 1.5
[ "$(logged)" -eq "$before" ] || fail "the files grew while the disk was full"
rm "$logs/filler"

wait_for 30 gone "$sim_pid" || fail "the simulator was not drained within 30 s of the room"
kill -TERM "$pid"
writer_pid=$(pgrep -f "^$writer .*$logs\$" || true)
wait_for 10 gone "$pid" || fail "tapline did not end on SIGTERM"
[ -z "$writer_pid" ] || wait_for 10 gone "$writer_pid" || fail "the writer did not end after tapline"

wait "$sim_pid" || fail "the simulator failed"
delivered=$(sim_figure "$work/sim.err" delivered)
[ "$delivered" = "$size" ] || fail "the simulator handed out $delivered of $size bytes"
[ "$(sim_figure "$work/sim.err" overflow)" = 0 ] || fail "the controller's buffer overflowed"
cmp <(read_back "$logs") "$feed" || fail "the files in order are not the $size bytes handed out"
[ "$(find "$logs" -name '.*' | wc -l)" -eq 0 ] || fail "a temporary was left: $(ls -A "$logs")"

# The most the controller held at once, from its count replies: far more than the pipe (a
# page) and the writer's buffer together, so the backlog waited in the controller.
held=$(python3 - "$work/trace" <<'PY'
import sys
most, asked = 0, False
for line in open(sys.argv[1]):
    words = line.split()
    if words[1] == "req":
        asked = words[4:6] == ["03", "06"]
    elif words[1] == "rep" and asked and words[4] == "02":
        most = max(most, int(words[5] + words[6], 16))
print(most)
PY
)
[ "$held" -ge 15000 ] || fail "the controller held at most $held bytes: the backlog was elsewhere"

told=$(grep -c 'No space left on device; holding [0-9]* bytes' "$work/service.err" || true)
again=$(grep -c 'writing again' "$work/service.err" || true)
if [ "$told" -ne 1 ] || [ "$again" -ne 1 ]; then
  fail "the writer said $told times that it holds data and $again times that it goes on, not once each"
fi
echo "full disk: $size bytes intact in $(log_files "$logs" | wc -l) files; the controller held up to $held"
