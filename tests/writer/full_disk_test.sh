#!/bin/bash
# A full disk, as the service meets it: the launcher (contrib/tapline-service) runs the real
# tapline on the real simulator into tapline-writer, on a small tmpfs of the test's own.
# Another file takes all its free space mid-stream, then goes. Every byte the simulator handed
# out must be in the files, in order, with nothing else; the writer must say once what failed
# and once that it goes on; and the controller, not this machine, must have held the backlog.
# With METRICS=yes, the writer's figures must show it: bytes held and seconds blocked rise while
# the disk is full, nothing is held after, and every sample of the file passes promtool.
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

command -v promtool >/dev/null || fail "promtool is missing: install Debian's prometheus package"
mkdir "$work/metrics" "$work/samples"
metrics=$work/metrics/tapline-writer.prom
ROTATE=32K TAPLINE_WRITER=$writer METRICS=yes RUNTIME_DIRECTORY=$work/metrics \
  "$launcher" "$logs" "$tapline" "$work/ctl" 0 2>"$work/service.err" &
pid=$!
started+=("$pid")
wait_for 2 test -s "$metrics" || fail "no figures from the writer within 2 s"
# A copy of the writer's file every 0.2 s, each checked by promtool at the end.
(
  for ((n = 0; ; n++)); do
    cp "$metrics" "$work/samples/$n.prom" 2>/dev/null || true
    sleep 0.2
  done
) &
sampler=$!
started+=("$sampler")
logged() { read_back "$logs" | wc -c; }
logged_at_least() { [ "$(logged)" -ge "$1" ]; }
wait_for 10 logged_at_least 6000 || fail "nothing logged: $(logged) bytes"

# Every free block of the filesystem, for 2 s.
dd if=/dev/zero of="$logs/filler" bs=4096 2>/dev/null || true
[ "$(df --output=avail "$logs" | tail -n 1)" -eq 0 ] || fail "the filler left room"
sleep 0.5
before=$(logged)
writer_held_early=$(figure "$metrics" tapline_writer_held_bytes)
blocked_early=$(figure "$metrics" tapline_writer_blocked_seconds_total)
sleep 1.5
[ "$(logged)" -eq "$before" ] || fail "the files grew while the disk was full"
writer_held=$(figure "$metrics" tapline_writer_held_bytes)
blocked=$(figure "$metrics" tapline_writer_blocked_seconds_total)
[ "$writer_held" -gt 0 ] || fail "the writer's figures hold $writer_held bytes while the disk is full"
awk -v a="$blocked_early" -v b="$blocked" 'BEGIN { exit !(b >= 1 && b > a) }' ||
  fail "seconds blocked went from $blocked_early to $blocked over 1.5 s of a full disk (held $writer_held_early, then $writer_held)"
rm "$logs/filler"
nothing_held() { [ "$(figure "$metrics" tapline_writer_held_bytes)" = 0 ]; }
wait_for 5 nothing_held || fail "the writer's figures still hold bytes 5 s after the room came back"

wait_for 30 gone "$sim_pid" || fail "the simulator was not drained within 30 s of the room"
# With nothing more to read, the writer still rewrites its file (a new file each time).
quiet=$(stat -c %i "$metrics")
rewritten() { [ "$(stat -c %i "$metrics")" != "$quiet" ]; }
wait_for 3 rewritten || fail "the writer's metrics file went stale while its input was quiet"
# The writer, by its parent (the launcher execs tapline): a command-line pattern would miss it
# under an emulator, whose path comes first there.
writer_pid=
find_writer() { writer_pid=$(pgrep -P "$pid" -x tapline-writer); }
wait_for 5 find_writer || fail "no tapline-writer under the launcher"
kill -TERM "$pid"
wait_for 10 gone "$pid" || fail "tapline did not end on SIGTERM"
wait_for 10 gone "$writer_pid" || fail "the writer did not end after tapline"

wait "$sim_pid" || fail "the simulator failed"
delivered=$(sim_figure "$work/sim.err" delivered)
[ "$delivered" = "$size" ] || fail "the simulator handed out $delivered of $size bytes"
[ "$(sim_figure "$work/sim.err" overflow)" = 0 ] || fail "the controller's buffer overflowed"
cmp <(read_back "$logs") "$feed" || fail "the files in order are not the $size bytes handed out"
[ -z "$(find "$logs" -name '.*.zst')" ] || fail "a temporary was left: $(ls -A "$logs")"

# The figures at the end: every byte written, nothing held, the folder as it is.
[ "$(figure "$metrics" tapline_writer_bytes_written_total)" = "$size" ] ||
  fail "the writer says it wrote $(figure "$metrics" tapline_writer_bytes_written_total) of $size bytes"
[ "$(figure "$metrics" tapline_writer_held_bytes)" = 0 ] || fail "bytes still held at the end"
[ "$(figure "$metrics" tapline_writer_files)" = "$(log_files "$logs" | wc -l)" ] ||
  fail "the writer counts $(figure "$metrics" tapline_writer_files) files, not $(log_files "$logs" | wc -l)"
# Data and times alike: both count towards --max-use.
used=$(find "$logs" -maxdepth 1 -type f -name '2*' -printf '%s\n' | awk '{ sum += $1 } END { print sum }')
[ "$(figure "$metrics" tapline_writer_used_bytes)" = "$used" ] ||
  fail "the writer says its files use $(figure "$metrics" tapline_writer_used_bytes) bytes, not $used"
[ "$(figure "$metrics" tapline_writer_syncs_total)" -gt 0 ] || fail "no syncs counted"
[ -s "$work/metrics/tapline.prom" ] || fail "tapline kept no metrics file beside the writer's"
kill "$sampler"
wait "$sampler" 2>/dev/null || true
samples=0
for sample in "$work/samples"/*.prom "$metrics" "$work/metrics/tapline.prom"; do
  promtool check metrics <"$sample" >"$work/promtool.out" 2>&1 ||
    fail "promtool rejects $sample: $(cat "$work/promtool.out")"$'\n'"$(cat "$sample")"
  samples=$((samples + 1))
done
[ "$samples" -ge 10 ] || fail "only $samples samples of the metrics file were taken"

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
echo "full disk: $size bytes intact in $(log_files "$logs" | wc -l) files; the controller held up to $held; $samples metrics samples pass promtool"
