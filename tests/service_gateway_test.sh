#!/bin/bash
# The service with DEVICE=tcp://...: the launcher that tapline@.service runs (contrib/tapline-service)
# starts tapline with ${DEVICE} ${PORT} ${BAUD} as the unit passes them, here a gateway (the
# simulator playing one on loopback). The two ports of one controller run as two instances under
# two users of their own, as systemd's dynamic users are, each into its log folder, and come out
# whole; a third instance for a port already drained through that gateway, under a third user,
# is refused at start. With METRICS=yes the figures name the target as given.
# Usage: service_gateway_test.sh TAPLINE TAPLINE_SIM TAPLINE_WRITER TAPLINE_SERVICE
set -euo pipefail
tapline=$1 sim=$2 writer=$3 launcher=$4

work=$(mktemp -d)
chmod 755 "$work"
# The instances' users must reach the programs wherever the build lies (a clone in a private
# temporary folder, say): they run copies here.
mkdir "$work/bin"
cp -- "$tapline" "$writer" "$launcher" "$work/bin/"
tapline=$work/bin/$(basename "$tapline") writer=$work/bin/$(basename "$writer")
launcher=$work/bin/$(basename "$launcher")
export TAPLINE_WRITER=$writer
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/writer/lib.sh"
case=setup

for port in 0 1; do head -c 3000 /dev/urandom >"$work/feed$port"; done
"$sim" --tcp 127.0.0.1:0 --buffer 100000 --port0 "$work/feed0" --port1 "$work/feed1" \
  >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
started+=("$sim_pid")
wait_for 5 test -s "$work/sim.out" || fail "the simulator did not start"
device=$(head -n 1 "$work/sim.out")
[[ $device == tcp://127.0.0.1:* ]] || fail "the simulator listens at '$device'"

# instance NAME PORT UID: the launcher as the unit starts it, under its own user; sets $pid.
instance() {
  local name=$1 port=$2 uid=$3
  mkdir -p "$work/$name/logs" "$work/$name/run"
  chown -R "$uid:$uid" "$work/$name"
  ROTATE=10M KEEP=10 MAX_USE=off KEEP_FREE=off SYNC=1 COMPRESS=yes METRICS=yes \
    RUNTIME_DIRECTORY=$work/$name/run \
    setpriv --reuid="$uid" --regid="$uid" --clear-groups \
    "$launcher" "$work/$name/logs" "$tapline" "$device" "$port" 19200 2>"$work/$name.err" &
  pid=$!
  started+=("$pid")
}

case=both-ports
instance pumps-a 0 61001
pid_a=$pid
instance pumps-b 1 61002
pid_b=$pid
logged() { read_back "$work/$1/logs" 2>/dev/null | wc -c; }
both_logged() { [ "$(logged pumps-a)" -ge 3000 ] && [ "$(logged pumps-b)" -ge 3000 ]; }
wait_for 30 both_logged || fail "not logged within 30 s: $(logged pumps-a) and $(logged pumps-b) bytes"

case=taken
status=0
instance pumps-c 0 61003
wait "$pid" || status=$?
[ "$status" -eq 255 ] || fail "a second instance for port 0 ended with $status, not 255"
port=${device##*:}
expected="ERROR Port 0 on $device (gateway 127.0.0.1:$port) is already drained by another tapline"
[ "$(cat "$work/pumps-c.err")" = "$expected" ] || fail "said: $(cat "$work/pumps-c.err")"

case=stop
for p in $pid_a $pid_b; do
  writer_pid=$(pgrep -P "$p" -x tapline-writer) || fail "no tapline-writer under $p"
  kill -TERM "$p" "$writer_pid"
  wait_for 10 gone "$p" || fail "tapline did not end on SIGTERM"
  wait_for 10 gone "$writer_pid" || fail "the writer did not end after tapline"
done
cmp <(read_back "$work/pumps-a/logs") "$work/feed0" || fail "port 0's log is not its stream"
cmp <(read_back "$work/pumps-b/logs") "$work/feed1" || fail "port 1's log is not its stream"
[ "$(figure "$work/pumps-b/run/tapline.prom" tapline_bytes_written_total)" = 3000 ] ||
  fail "port 1's figures: $(cat "$work/pumps-b/run/tapline.prom")"
grep -q "^tapline_gateway_answering{device=\"$device\",port=\"0\"} 1$" \
  "$work/pumps-a/run/tapline.prom" || fail "the figures do not name $device: $(cat "$work/pumps-a/run/tapline.prom")"

# A gateway's name with two addresses (a hosts file of the test's own, in a mount namespace):
# ports are claimed by address, so a tapline that names the gateway by the other address is not
# known to drain the same port. Said once, at the start, and the instance runs.
case=two-addresses
printf '127.0.0.1 gw-two\n::1 gw-two\n' >"$work/hosts"
mkdir -p "$work/two/logs"
# shellcheck disable=SC2016 # expanded by that sh
unshare --mount sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$work/hosts" \
  "$launcher" "$work/two/logs" "$tapline" "tcp://gw-two:$port" 0 19200 2>"$work/two.err" &
pid=$!
started+=("$pid")
warned() { grep -q 'warning' "$work/two.err"; }
wait_for 10 warned || fail "no warning within 10 s: $(cat "$work/two.err")"
sleep 1 # polling by now, and nothing more said
writer_pid=$(pgrep -P "$pid" -x tapline-writer) || fail "no tapline-writer under the instance"
kill -TERM "$pid" "$writer_pid"
wait_for 10 gone "$pid" || fail "tapline did not end on SIGTERM"
addresses="\((\[::1\]:$port, 127\.0\.0\.1:$port|127\.0\.0\.1:$port, \[::1\]:$port)\)"
expected="^tapline: warning: tcp://gw-two:$port has 2 addresses $addresses: a tapline that names the gateway by another of them is not known to drain the same port; name it one way$"
if [ "$(wc -l <"$work/two.err")" -ne 1 ] || ! grep -qE "$expected" "$work/two.err"; then
  fail "not the one warning: $(cat "$work/two.err")"
fi

kill -TERM "$sim_pid"
wait "$sim_pid" || true

echo "service through a gateway: both ports whole under two users, a third refused, figures named by the target; a name of two addresses warned of"
