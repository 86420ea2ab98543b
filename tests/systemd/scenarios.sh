#!/bin/bash
# The service's scenarios, run by a booted systemd (scripts/systemd-lane.sh boots it in a
# container with the package installed) against tapline@.service and tapline-gateway@.service as
# the package ships them; the controller is the installed tapline-sim, run as a unit of its own.
# One reboot of the container happens in the middle: the scenarios after it are run by the next
# boot, which knows where it is from $state/phase.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
state=/var/lib/tapline-checks
mkdir -p "$state" /etc/tapline /run/ctl
case=setup

fail() {
  echo "FAIL ($case): $*"
  exit 1
}
pass() { echo "ok ($case): $*"; }

# wait_for SECONDS COMMAND...: true as soon as COMMAND is, false if it is not within SECONDS.
wait_for() {
  local tenths=$(($1 * 10)) i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# conf NAME KEY=VALUE...: /etc/tapline/NAME.conf with these lines.
conf() {
  local name=$1
  shift
  printf '%s\n' "$@" >"/etc/tapline/$name.conf"
}

# controller NAME TAPLINE-SIM-OPTIONS...: the simulator as unit ctl-NAME, its device linked at
# /run/ctl/NAME and given to group dialout as a serial adapter's is (tapline@ may open nothing
# else). It goes down after the tapline@ instance of the same name (Before=), as the controller of a machine
# that is shut down would outlive the host's services.
controller() {
  local name=$1
  shift
  rm -f "/run/ctl/$name"
  systemd-run --quiet --collect --unit="ctl-$name" -p Before="tapline@$name.service" -p KillMode=mixed \
    /usr/bin/tapline-sim --link "/run/ctl/$name" --buffer 1000000 "$@"
  wait_for 5 test -e "/run/ctl/$name" || fail "the simulator ctl-$name did not start"
  chgrp dialout "$(readlink -f "/run/ctl/$name")"
  chmod 660 "$(readlink -f "/run/ctl/$name")"
}
stop_controller() { systemctl stop "ctl-$1" 2>/dev/null || true; }

# feed NAME BYTES: random bytes in $state/NAME.feed (an even count: an odd last byte waits).
feed() { head -c "$2" /dev/urandom >"$state/$1.feed"; }
logged() { tapline-log "/var/log/tapline/$1" 2>/dev/null | wc -c; }
logged_at_least() { [ "$(logged "$1")" -ge "$2" ]; }
# same_as_feed NAME: the kept stream of instance NAME, read back, is exactly its feed.
same_as_feed() { tapline-log "/var/log/tapline/$1" 2>/dev/null | cmp -s - "$state/$1.feed"; }
prop() { systemctl show -P "$2" "$1"; }
tagged() { journalctl -q -o cat -u "$1" -t tapline; }
# cgroup_empty UNIT: no process of the unit is left.
cgroup_empty() {
  local group
  group=$(prop "$1" ControlGroup)
  [ -z "$group" ] || [ ! -s "/sys/fs/cgroup$group/cgroup.procs" ]
}

phase=$(cat "$state/phase" 2>/dev/null || echo first)
if [ "$phase" = first ]; then
  # --- The units' confinement, as systemd itself scores it for what it loaded.
  case=security
  cp /usr/share/doc/tapline/examples/tapline-gateway@.service /etc/systemd/system/
  systemctl daemon-reload
  for unit in tapline@score.service tapline-gateway@score.service; do
    score=$(systemd-analyze security --no-pager "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
    [ -n "$score" ] || fail "systemd-analyze security gave no score for $unit"
    awk -v s="$score" 'BEGIN { exit !(s <= 1.5) }' || fail "$unit scores $score, over 1.5"
    pass "$unit scores $score"
  done
  # The device rules are enforced here (cgroup v2): a device outside them is refused.
  [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ] || fail "not cgroup v2: the units' rules would not hold"

  # --- The stream, exact, read back with tapline-log; USR1; the journal's tag.
  case=stream
  feed pumps 6000
  controller pumps --port0 "$state/pumps.feed"
  conf pumps DEVICE=/run/ctl/pumps PORT=0
  systemctl start tapline@pumps
  wait_for 30 same_as_feed pumps || fail "kept $(logged pumps) of 6000 bytes, or other bytes"
  pass "6000 bytes kept exactly in /var/log/tapline/pumps"
  case=usr1
  before=$(tagged tapline@pumps | grep -c . || true)
  systemctl kill -s USR1 tapline@pumps
  wait_for 5 test "$(tagged tapline@pumps | grep -c . || true)" -gt "$before" ||
    fail "no line tagged tapline after USR1"
  sleep 0.5
  after=$(tagged tapline@pumps | grep -c . || true)
  [ "$after" -eq $((before + 1)) ] || fail "USR1 gave $((after - before)) lines: $(tagged tapline@pumps)"
  [ "$(prop tapline@pumps ActiveState)" = active ] && [ "$(prop tapline@pumps NRestarts)" = 0 ] ||
    fail "the instance did not go on after USR1"
  pass "one status line, journalctl -t tapline -u tapline@pumps: $(tagged tapline@pumps | tail -n 1 | cut -c1-60)..."
  systemctl stop tapline@pumps
  stop_controller pumps

  # --- Stop mid-stream: every byte kept, both processes gone at once; started again, the rest.
  case=stop
  feed stop 40000
  controller stop --port0 "$state/stop.feed" --rate 4000
  conf stop DEVICE=/run/ctl/stop PORT=0 SYNC=5
  systemctl start tapline@stop
  wait_for 20 logged_at_least stop 4000 || fail "only $(logged stop) bytes after 20 s"
  start=$(date +%s%N)
  systemctl stop tapline@stop
  took=$((($(date +%s%N) - start) / 1000000))
  cgroup_empty tapline@stop || fail "processes left after the stop"
  [ "$(prop tapline@stop Result)" = success ] || fail "the stop's result: $(prop tapline@stop Result)"
  [ "$took" -lt 5000 ] || fail "the stop took $took ms (TimeoutStopSec=15)"
  kept=$(logged stop)
  [ "$kept" -lt 40000 ] || fail "the stream had ended before the stop"
  tapline-log /var/log/tapline/stop | cmp -s - <(head -c "$kept" "$state/stop.feed") ||
    fail "the $kept bytes kept are not the stream's first"
  systemctl start tapline@stop
  wait_for 30 same_as_feed stop || fail "after a start again: $(logged stop) of 40000 bytes, or other bytes"
  pass "stopped in $took ms with $kept bytes kept; started again, all 40000 exactly"
  systemctl stop tapline@stop
  stop_controller stop

  # --- Reboot mid-stream: an enabled instance, the container rebooted while it streams.
  case=reboot
  feed boot 60000
  controller boot --port0 "$state/boot.feed" --rate 4000
  conf boot DEVICE=/run/ctl/boot PORT=0
  systemctl enable --now tapline@boot 2>/dev/null
  wait_for 20 logged_at_least boot 4000 || fail "only $(logged boot) bytes after 20 s"
  echo rebooted >"$state/phase"
  touch /run/tapline-checks-reboot
  echo "(rebooting with $(logged boot) bytes kept)"
  systemctl --no-block reboot
  exit 0
fi

case=reboot
[ "$phase" = rebooted ] || fail "unknown phase $phase"
kept=$(logged boot)
[ "$kept" -gt 0 ] && [ "$kept" -lt 60000 ] || fail "$kept bytes kept across the reboot"
tapline-log /var/log/tapline/boot | cmp -s - <(head -c "$kept" "$state/boot.feed") ||
  fail "the $kept bytes kept are not the stream's first"
[ -n "$(prop tapline@boot InvocationID)" ] || fail "tapline@boot was not started at boot"
# The controller comes back with more: the stream goes on from where it was.
head -c "$kept" "$state/boot.feed" >"$state/boot.expected"
head -c 4000 /dev/urandom >"$state/boot.more"
cat "$state/boot.more" >>"$state/boot.expected"
controller boot --port0 "$state/boot.more" --no-pace
stream_goes_on() { tapline-log /var/log/tapline/boot 2>/dev/null | cmp -s - "$state/boot.expected"; }
wait_for 30 stream_goes_on || fail "after the reboot: $(logged boot) bytes, not the $kept kept and 4000 more"
pass "$kept bytes, an exact prefix, kept across the reboot; the stream went on after it"
systemctl disable --now tapline@boot 2>/dev/null
stop_controller boot

echo "all scenarios passed"
