#!/bin/bash
# Both ports of one simulated controller, each drained by its own tapline into its own
# tapline-writer folder, as two service instances keep them. A follower of --all, started before
# the second instance's folder exists, and a read of the whole afterwards, both in the -t form:
# split by source, each gives exactly what its port's tapline wrote. --list shows both, held by
# their writers while they run. One SIGTERM ends the follower.
# Usage: merge_live_test.sh TAPLINE TAPLINE_SIM TAPLINE_WRITER TAPLINE_LOG
set -euo pipefail
tapline=$1 sim=$2 writer=$3 reader=$4
work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/../writer/lib.sh"
case=setup

root=$work/logs
mkdir "$root"
size_at_least() { [ "$(stat -c %s "$1")" -ge "$2" ]; }

# split FILE SOURCE: the bytes of SOURCE's lines in a -t output, each line's prefix taken off and
# the newline a backslash after the name says was added.
split() {
  python3 - "$1" "$2" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read()
out = bytearray()
for line in data.split(b'\n')[:-1]:
    _stamp, label, rest = line.split(b' ', 2)
    if label == sys.argv[2].encode():
        out += rest + b'\n'
    elif label == sys.argv[2].encode() + b'\\':
        out += rest
sys.stdout.buffer.write(out)
EOF
}

# Lines as devices print them, a debug console on port 0 and a data port on port 1.
head -c 9000 /dev/urandom | base64 -w 76 >"$work/feed0"
head -c 6000 /dev/urandom | base64 -w 50 >"$work/feed1"
"$sim" --link "$work/ctl" --rate 3000 --buffer 65000 --port0 "$work/feed0" --port1 "$work/feed1" \
  >/dev/null 2>"$work/sim.err" &
sim_pid=$!
started+=("$sim_pid")
wait_for 5 test -e "$work/ctl" || fail "the simulator did not start"

case=follow
"$reader" --root "$root" --all -f -t >"$work/followed" 2>"$work/follower.err" &
follower=$!
started+=("$follower")

# drain PORT: tapline on PORT into the folder of instance "port$PORT", its output also kept.
drain() {
  "$tapline" "$work/ctl" "$1" 115200 2>"$work/tapline$1.err" | tee "$work/tapline$1.out" |
    "$writer" --rotate 4K "$root/port$1" 2>"$work/writer$1.err" &
  pipelines+=("$!")
  started+=("$!")
}
pipelines=()
drain 0
sleep 1 # the second instance starts after the follower began
drain 1

wait_for 30 size_at_least "$work/tapline0.out" "$(stat -c %s "$work/feed0")" ||
  fail "port 0's tapline wrote $(stat -c %s "$work/tapline0.out") bytes in 30 s"
wait_for 30 size_at_least "$work/tapline1.out" "$(stat -c %s "$work/feed1")" ||
  fail "port 1's tapline wrote $(stat -c %s "$work/tapline1.out") bytes in 30 s"
cmp "$work/tapline0.out" "$work/feed0" || fail "port 0's tapline did not write port 0's bytes"
cmp "$work/tapline1.out" "$work/feed1" || fail "port 1's tapline did not write port 1's bytes"

case=list
"$reader" --root "$root" --all --list >"$work/list" 2>"$work/list.err" ||
  fail "--list failed: $(cat "$work/list.err")"
for port in 0 1; do
  grep -q "^port$port .* writing$" "$work/list" || fail "--list: port$port: $(cat "$work/list")"
done

case=follow
# Everything is kept once the writers have synced it: then the follower has it too.
followed_all() {
  for port in 0 1; do
    split "$work/followed" "port$port" | cmp -s - "$work/tapline$port.out" || return 1
  done
}
wait_for 20 followed_all || {
  for port in 0 1; do split "$work/followed" "port$port" | cmp - "$work/tapline$port.out" || true; done
  fail "the follower's lines, split by source, are not each port's stream"
}
kill -TERM "$follower"
wait_for 5 gone "$follower" || fail "one SIGTERM did not end the follower"

case=read
# The taplines by parent and name (under qemu their command lines start with the emulator's).
for pid in $(pgrep -P "$$" -x tapline); do kill -TERM "$pid"; done
for pipeline in "${pipelines[@]}"; do wait "$pipeline" || true; done
"$reader" --root "$root" port0 port1 -t >"$work/merged" 2>"$work/merged.err" ||
  fail "the merged read failed: $(cat "$work/merged.err")"
for port in 0 1; do
  split "$work/merged" "port$port" | cmp - "$work/tapline$port.out" ||
    fail "the merged read, split by source, is not port $port's stream"
done
# The lines are in the order of their stamps.
cut -d' ' -f1 "$work/merged" | sort -c || fail "the merged lines are not in time order"
sources=$(cut -d' ' -f2 "$work/merged" | uniq | wc -l)
[ "$sources" -gt 4 ] || fail "the two ports' lines did not interleave ($sources runs)"
"$reader" --root "$root" --all --list >"$work/list" 2>"$work/list.err"
grep -q ' writing$' "$work/list" && fail "--list says a writer holds a folder after they ended"
parts=$(find "$root" -name '*.log.zst' | wc -l)
kill -TERM "$sim_pid"
echo "two ports, $(stat -c %s "$work/feed0") and $(stat -c %s "$work/feed1") bytes, $parts compressed parts: followed and read merged, each port's stream exact; $sources runs of one source"
