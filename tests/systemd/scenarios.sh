#!/bin/bash
# The service's scenarios, run by a booted systemd (scripts/systemd-lane.sh boots it in a
# container with the package installed) against tapline@.service and tapline-gateway@.service as
# the package ships them; the controller is the installed tapline-sim, run as a unit of its own.
# One reboot of the container happens in the middle: the scenarios after it are run by the next
# boot, which knows where it is from $state/phase.
set -euo pipefail
state=/var/lib/tapline-checks
checks=$(dirname "$0") # with the README, which the lane copies beside the scenarios
mkdir -p "$state" /etc/tapline /run/ctl
case=setup

fail() {
  echo "FAIL ($case): $*"
  # What the units said meanwhile, without the mounts' own chatter: the journal's last lines at
  # the end of the lane are the shutdown's.
  echo "-- the journal's last 60 s:"
  journalctl -q --no-pager -o short-monotonic -S -60s | grep -v -e '\.mount' -e 'run-credentials' | tail -n 150
  exit 1
}
pass() { echo "ok ($case, ${SECONDS} s into this boot): $*"; }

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
restarted() { [ "$(prop "$1" NRestarts)" = 1 ]; } # started again once, by systemd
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
  # The fleet's units: 2.0 at most (the shipper reads the instances' files, which are not its).
  for unit_limit in tapline@score.service:1.5 tapline-gateway@score.service:1.5 \
    tapline-ship.service:2.0 tapline-collect.service:2.0; do
    unit=${unit_limit%:*} limit=${unit_limit##*:}
    score=$(systemd-analyze security --no-pager "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
    [ -n "$score" ] || fail "systemd-analyze security gave no score for $unit"
    awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s <= l) }' || fail "$unit scores $score, over $limit"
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
  more_lines() { [ "$(tagged "$1" | grep -c . || true)" -gt "$2" ]; }
  wait_for 5 more_lines tapline@pumps "$before" || fail "no line tagged tapline after USR1"
  sleep 0.5
  after=$(tagged tapline@pumps | grep -c . || true)
  [ "$after" -eq $((before + 1)) ] || fail "USR1 gave $((after - before)) lines: $(tagged tapline@pumps)"
  [ "$(prop tapline@pumps ActiveState)" = active ] && [ "$(prop tapline@pumps NRestarts)" = 0 ] ||
    fail "the instance did not go on after USR1"
  pass "one status line, journalctl -t tapline -u tapline@pumps: $(tagged tapline@pumps | tail -n 1 | cut -c1-60)..."
  systemctl stop tapline@pumps
  stop_controller pumps

  # --- The README's quick start, run as the README has it, command for command (taken from it
  # here, so the two cannot drift): both ports of one controller on an adapter named under
  # /dev/serial/by-id/, enabled, read back with tapline-log. The adapter is the simulator, linked
  # at the name the README gives. sudo is a no-op here: the scenarios run as root.
  case=readme
  mapfile -t commands < <(awk '/<!-- quick start:/ { mark = 1; next }
    mark && /^```sh/ { inside = 1; next } inside && /^```/ { exit } inside' "$checks/README.md")
  [ "${#commands[@]}" -ge 4 ] || fail "no quick start block after the README's mark"
  adapter=$(printf '%s\n' "${commands[@]}" | grep -o 'DEVICE=/dev/serial/by-id/[^ ]*' | head -n 1)
  adapter=${adapter#DEVICE=}
  [ -n "$adapter" ] || fail "the quick start names no adapter under /dev/serial/by-id/"
  feed quick0 3000
  feed quick1 3000
  mkdir -p "$(dirname "$adapter")"
  systemd-run --quiet --collect --unit=ctl-quick -p KillMode=mixed /usr/bin/tapline-sim \
    --link "$adapter" --buffer 1000000 --port0 "$state/quick0.feed" --port1 "$state/quick1.feed"
  wait_for 5 test -e "$adapter" || fail "the simulator ctl-quick did not start"
  chgrp dialout "$(readlink -f "$adapter")"
  chmod 660 "$(readlink -f "$adapter")"
  last=$((${#commands[@]} - 1))
  for ((i = 0; i <= last; i++)); do
    command=${commands[i]}
    if ((i == last)); then
      # The read back comes once every byte is there; the instances and their ports are the
      # ones the commands before set up.
      for conf in /etc/tapline/*.conf; do
        name=$(basename "$conf" .conf)
        port=$(sed -n 's/^PORT=//p' "$conf")
        [[ " ${commands[*]} " == *"tapline@$name "* ]] || continue
        cp "$state/quick$port.feed" "$state/$name.feed"
        wait_for 30 same_as_feed "$name" || fail "$name kept $(logged "$name") of 3000 bytes, or other bytes"
      done
    fi
    status=0
    timeout 60 bash -c 'sudo() { "$@"; }; '"$command" </dev/null >"$state/readme.out" 2>"$state/readme.err" ||
      status=$?
    [ "$status" -eq 0 ] || fail "the README's \`$command\` ended with status $status: $(head -c 2000 "$state/readme.out" "$state/readme.err")"
  done
  read_back=$(awk '{ for (i = 1; i < NF; i++) if ($i == "tapline-log") { print $(i + 1); exit } }' <<<"$command")
  [ -f "$state/$read_back.feed" ] || fail "the last command, \`$command\`, reads no instance the quick start made"
  cmp -s "$state/readme.out" "$state/$read_back.feed" || fail "\`$command\` gave $(wc -c <"$state/readme.out") bytes, not the 3000 its port was fed"
  pass "the README's ${#commands[@]} commands as written: both ports kept, and $read_back read back exactly"
  for conf in /etc/tapline/*.conf; do
    name=$(basename "$conf" .conf)
    [[ " ${commands[*]} " != *"tapline@$name "* ]] || systemctl disable --now "tapline@$name" 2>/dev/null
  done
  stop_controller quick

  # --- Stop mid-stream: every byte kept, both processes gone at once; started again, the rest.
  case=stop
  feed stop 24000
  controller stop --port0 "$state/stop.feed" --rate 4000
  conf stop DEVICE=/run/ctl/stop PORT=0 BAUD=115200 SYNC=5
  systemctl start tapline@stop
  wait_for 20 logged_at_least stop 4000 || fail "only $(logged stop) bytes after 20 s"
  start=$(date +%s%N)
  systemctl stop tapline@stop
  took=$((($(date +%s%N) - start) / 1000000))
  cgroup_empty tapline@stop || fail "processes left after the stop"
  [ "$(prop tapline@stop Result)" = success ] || fail "the stop's result: $(prop tapline@stop Result)"
  [ "$took" -lt 5000 ] || fail "the stop took $took ms (TimeoutStopSec=15)"
  kept=$(logged stop)
  [ "$kept" -lt 24000 ] || fail "the stream had ended before the stop"
  tapline-log /var/log/tapline/stop | cmp -s - <(head -c "$kept" "$state/stop.feed") ||
    fail "the $kept bytes kept are not the stream's first"
  systemctl start tapline@stop
  wait_for 30 same_as_feed stop || fail "after a start again: $(logged stop) of 24000 bytes, or other bytes"
  pass "stopped in $took ms with $kept bytes kept; started again, all 24000 exactly"
  systemctl stop tapline@stop
  stop_controller stop

  # --- Reboot mid-stream: an enabled instance, the container rebooted while it streams.
  case=reboot
  feed boot 24000
  controller boot --port0 "$state/boot.feed" --rate 4000
  conf boot DEVICE=/run/ctl/boot PORT=0 BAUD=115200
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
[ "$kept" -gt 0 ] && [ "$kept" -lt 24000 ] || fail "$kept bytes kept across the reboot"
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

# The scenarios that wait (for a restart that must not come, for a device) are started first
# and checked last, after the others: the waits overlap, and are the longer for it.
# --- Settings the instance cannot use: the start itself fails (enable --now too), with the line
# naming the setting, and the instance is not started again.
case=refused
refusals=(DEVICE= DEVICE=tcp:/192.0.2.7 PORT=2 PORT= BAUD=9601 ROTATE=10X MAX_USE=500 KEEP=0 SYNC=0
  COMPRESS=maybe METRICS=maybe)
for i in "${!refusals[@]}"; do
  # A later line of NAME.conf overrides an earlier one.
  conf "bad$i" DEVICE=/run/ctl/bad PORT=0 "${refusals[i]}"
  status=0
  if [ "$i" -eq 0 ]; then
    systemctl enable --now "tapline@bad$i" 2>/dev/null || status=$?
  else
    systemctl start "tapline@bad$i" 2>/dev/null || status=$?
  fi
  [ "$status" -ne 0 ] || fail "${refusals[i]}: systemctl start reported success"
done
# --- A late adapter: the device appears a while after the start. The wait is said once, and
# once that it is over, with nothing started again meanwhile; the device is picked up within
# seconds; the status request while waiting says what is waited for.
case=late-adapter
rm -f /run/ctl/late
conf late DEVICE=/run/ctl/late PORT=0
systemctl start tapline@late
late_since=$SECONDS
# --- tcp://: a Modbus TCP gateway (the simulator playing one), by name. It does not answer at
# first: the wait is said once, and the stream comes once it does.
case=tcp
feed gw 6000
conf gw DEVICE=tcp://localhost:15020 PORT=0
systemctl start tapline@gw
# --- A gateway that the unit's own address rules (a drop-in) do not allow: said so, not taken
# for one that does not answer. The rules are enforced here.
case=address-rules
mkdir -p /etc/systemd/system/tapline@blocked.service.d
printf '[Service]\nIPAddressDeny=any\nIPAddressAllow=127.0.0.1\n' \
  >/etc/systemd/system/tapline@blocked.service.d/rules.conf
systemctl daemon-reload
conf blocked DEVICE=tcp://127.0.0.3:15021 PORT=0
systemctl start tapline@blocked

# prefix_and_rest NAME: the kept stream is the feed's start and then its end, with nothing
# doubled or out of place between (bytes lost in a reply cut off may be missing), and it has
# reached the feed's end.
prefix_and_rest() {
  local kept=$state/$1.kept feed=$state/$1.feed at size
  tapline-log "/var/log/tapline/$1" >"$kept" 2>/dev/null || return 1
  size=$(stat -c %s "$kept")
  [ "$size" -gt 0 ] || return 1
  at=$(cmp "$kept" "$feed" 2>/dev/null | sed -n 's/.* differ: byte \([0-9]*\),.*/\1/p')
  [ -n "$at" ] || { cmp -s "$kept" "$feed"; return; } # the whole feed, or a part of its start
  cmp -s <(tail -c "$((size - at + 1))" "$kept" 2>/dev/null) <(tail -c "$((size - at + 1))" "$feed" 2>/dev/null)
}
# process UNIT COMMAND: the pid of the unit's process running COMMAND.
process() {
  local pid
  for pid in $(cat "/sys/fs/cgroup$(prop "$1" ControlGroup)/cgroup.procs"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ] && { echo "$pid"; return 0; }
  done
  return 1
}

# --- The writer killed: tapline's output is gone ("Broken pipe", status 255), the instance is
# started again, and the stream goes on with nothing doubled.
case=writer-killed
feed writer 24000
controller writer --port0 "$state/writer.feed" --rate 4000
conf writer DEVICE=/run/ctl/writer PORT=0 BAUD=115200
systemctl start tapline@writer
wait_for 20 logged_at_least writer 4000 || fail "only $(logged writer) bytes after 20 s"
kill -KILL "$(process tapline@writer tapline-writer)"
wait_for 15 restarted tapline@writer || fail "not started again"
journalctl -q -o cat -u tapline@writer | grep -q 'status=255' || fail "tapline did not end with 255"
wait_for 30 prefix_and_rest writer || fail "the stream after the restart: $(logged writer) bytes, not the feed's start and end"
pass "started again after the writer was killed; $(logged writer) of 24000 bytes, none doubled"
systemctl stop tapline@writer
stop_controller writer

# --- Two ports of one controller: two instances on one line, each port into its own folder.
case=two-ports
feed two0 8000
feed two1 8000
controller two --port0 "$state/two0.feed" --port1 "$state/two1.feed"
conf two0 DEVICE=/run/ctl/two PORT=0 BAUD=115200
conf two1 DEVICE=/run/ctl/two PORT=1 BAUD=115200
systemctl start tapline@two0 tapline@two1
wait_for 30 same_as_feed two0 || fail "port 0: $(logged two0) of 8000 bytes, or other bytes"
wait_for 30 same_as_feed two1 || fail "port 1: $(logged two1) of 8000 bytes, or other bytes"
pass "both ports of one line kept exactly by two instances"
systemctl stop tapline@two0 tapline@two1
stop_controller two

# --- A device node whose driver is not loaded when the instance starts (major 188, ttyUSB, is
# not in /proc/devices here): the device rules let it through, so the kernel's answer is that
# no such device is there, not a refusal. The rule by name, as before, refuses it: the rules
# are enforced here.
case=late-driver
! grep -q ' ttyUSB$' /proc/devices || fail "ttyUSB's driver is loaded here: no test of a late one"
rm -f /dev/ttyUSB7
mknod -m 660 /dev/ttyUSB7 c 188 7
chgrp dialout /dev/ttyUSB7
mkdir -p /etc/systemd/system/tapline@byname.service.d
printf '[Service]\nDeviceAllow=\nDeviceAllow=char-ttyUSB rw\n' \
  >/etc/systemd/system/tapline@byname.service.d/rules.conf
systemctl daemon-reload
for name in usb byname; do
  conf "$name" DEVICE=/dev/ttyUSB7 PORT=0
  systemctl start "tapline@$name"
done
said_error() { tagged "tapline@$1" | grep -q 'ERROR Connection failed'; }
wait_for 10 said_error usb || fail "the shipped rules: tapline said nothing"
wait_for 10 said_error byname || fail "the rule by name: tapline said nothing"
systemctl stop tapline@usb tapline@byname
tagged tapline@usb | grep -q 'Connection failed: No such device' ||
  fail "the shipped rules: $(tagged tapline@usb | head -n 1)"
tagged tapline@byname | grep -q 'Connection failed: Operation not permitted' ||
  fail "the rule by name: $(tagged tapline@byname | head -n 1)"
rm -r /etc/systemd/system/tapline@byname.service.d /dev/ttyUSB7
systemctl daemon-reload
pass "a ttyUSB node without its driver: let through by the shipped rules, refused by char-ttyUSB"

# --- METRICS=yes: the links in node_exporter's folder while the instance runs.
case=metrics
mkdir -p /var/lib/prometheus/node-exporter
feed metrics 2000
controller metrics --port0 "$state/metrics.feed"
conf metrics DEVICE=/run/ctl/metrics PORT=0 METRICS=yes
systemctl start tapline@metrics
wait_for 30 same_as_feed metrics || fail "$(logged metrics) of 2000 bytes, or other bytes"
links=/var/lib/prometheus/node-exporter/tapline-metrics
[ "$(readlink "$links.prom")" = /run/tapline/metrics/tapline.prom ] &&
  [ "$(readlink "$links-writer.prom")" = /run/tapline/metrics/tapline-writer.prom ] ||
  fail "the links: $(ls -l /var/lib/prometheus/node-exporter)"
counted() { grep -q '^tapline_bytes_written_total{.*} 2000$' "$links.prom"; }
wait_for 5 counted || fail "the figures through the link: $(cat "$links.prom")"
systemctl stop tapline@metrics
[ ! -e "$links.prom" ] && [ ! -L "$links.prom" ] && [ ! -L "$links-writer.prom" ] ||
  fail "the links are left after the stop"
pass "the links made at start, counting 2000 bytes, removed at stop"
stop_controller metrics

# --- The gateway unit: socat's pseudo-terminal for a transparent gateway (socat listening on
# the simulator's line plays one), waited for, then killed in mid-stream and started again.
case=gateway-unit
# The gateway does not answer at first: the wait is said once, and the link comes once it does.
echo GATEWAY=127.0.0.1:4001 >/etc/tapline/gateway-tg.conf
systemctl start tapline-gateway@tg
gateway_said() { journalctl -q -o cat -u tapline-gateway@tg -t tapline-gateway; }
said_something() { gateway_said | grep -q .; }
wait_for 5 said_something || fail "the gateway unit said nothing"
sleep 3
[ "$(gateway_said)" = "tapline-service: GATEWAY=127.0.0.1:4001: not there (Connection refused); waiting for it" ] ||
  fail "while the gateway does not answer, the gateway unit said: $(gateway_said)"
[ "$(prop tapline-gateway@tg NRestarts)" = 0 ] || fail "socat started again while waiting"
feed tg 12000
controller tg --port0 "$state/tg.feed" --rate 3000
# The transparent gateway: one client at a time on the controller's line, as a gateway's serial
# port has (the wait's probe, then socat, then socat again after the kill). Children of a
# listener that overlapped would share the line, and the one that ends last would put back the
# line settings it found on a line another has set since.
systemd-run --quiet --collect --unit=ctl-tg-tcp \
  socat TCP-LISTEN:4001,bind=127.0.0.1,reuseaddr,fork,max-children=1 FILE:/run/ctl/tg,rawer
wait_for 10 test -e /run/tapline-gateway/tg/tty || fail "no link from the gateway unit: $(gateway_said)"
gateway_said | grep -q '^tapline-service: GATEWAY=127.0.0.1:4001: there after [0-9]* s; starting$' ||
  fail "the end of the wait is not said: $(gateway_said)"
conf tg DEVICE=/run/tapline-gateway/tg/tty PORT=0 BAUD=115200
systemctl start tapline@tg
wait_for 20 logged_at_least tg 3000 || fail "only $(logged tg) bytes after 20 s"
systemctl kill -s KILL tapline-gateway@tg
wait_for 10 restarted tapline-gateway@tg || fail "socat not started again"
wait_for 10 test -e /run/tapline-gateway/tg/tty || fail "the link is not back"
wait_for 30 prefix_and_rest tg || fail "$(logged tg) bytes, not the feed's start and end"
pass "through the gateway unit, socat killed and started again: $(logged tg) of 12000 bytes, none doubled"
systemctl stop tapline@tg tapline-gateway@tg ctl-tg-tcp
stop_controller tg

# --- The fleet, as the package's units run it: mosquitto (Debian's, its own unit),
# tapline-collect and tapline-ship, all on this host, which is the central one and a gateway
# too. The shipper ships every instance kept so far, and one that streams meanwhile.
case=fleet-refused
# A refused setting in ship.conf: `systemctl start` fails, with one line, status 78, no restart.
printf '%s\n' BROKER=mqtt://localhost PREFIX=a/b >/etc/tapline/ship.conf
status=0
systemctl start tapline-ship 2>/dev/null || status=$?
[ "$status" -ne 0 ] || fail "PREFIX=a/b: systemctl start tapline-ship reported success"
said=$(journalctl -q -o cat -u tapline-ship -t tapline-ship)
[ "$(grep -c . <<<"$said")" -eq 1 ] && [[ $said == *a/b* ]] || fail "PREFIX=a/b: not one line naming it: $said"
journalctl -q -o cat -u tapline-ship | grep -q 'status=78/CONFIG' || fail "PREFIX=a/b: no status 78 in the journal"
[ "$(prop tapline-ship NRestarts)" = 0 ] && [ "$(prop tapline-ship ActiveState)" = failed ] ||
  fail "PREFIX=a/b: $(prop tapline-ship ActiveState) after $(prop tapline-ship NRestarts) restarts"
pass "PREFIX=a/b refused at start with one line (status 78, no restart): $said"
rm /etc/tapline/ship.conf
systemctl reset-failed tapline-ship

# The fleet's timeline, read centrally with tapline-log --root, is this host's, byte for byte
# with every line's arrival time, the host's name aside; and so is each instance's stream.
host=$(uname -n)
host=${host%%.*}
central=/var/log/tapline-collect
timeline() { tapline-log --root "$1" --all -t --utc 2>/dev/null; }
differences() {
  local folder name
  for folder in /var/log/tapline/*/; do
    name=$(basename "$folder")
    tapline-log "$folder" 2>/dev/null | cmp -s - <(tapline-log "$central/$host/$name" 2>/dev/null) ||
      echo -n "$name: $(logged "$name") bytes here, $(tapline-log "$central/$host/$name" 2>/dev/null | wc -c) centrally; "
  done
}
same_centrally() {
  timeline /var/log/tapline >"$state/local.timeline"
  timeline "$central" | LC_ALL=C sed "s| $host/| |" >"$state/central.timeline"
  # Never an empty read taken for a good one: the instances kept so far hold over 20000 bytes.
  [ "$(stat -c %s "$state/local.timeline")" -gt 20000 ] &&
    cmp -s "$state/local.timeline" "$state/central.timeline" && [ -z "$(differences)" ]
}

# The README's fleet, run as the README has it, command for command: the broker it names is this
# host. The last command, which reads the fleet, comes once every byte is there.
case=fleet-readme
mapfile -t commands < <(awk '/<!-- fleet:/ { mark = 1; next }
  mark && /^```sh/ { inside = 1; next } inside && /^```/ { exit } inside' "$checks/README.md")
[ "${#commands[@]}" -ge 4 ] || fail "no fleet block after the README's mark"
broker=$(printf '%s\n' "${commands[@]}" | grep -o 'BROKER=mqtt://[^ ]*' | grep -v localhost | head -n 1)
broker=${broker#BROKER=mqtt://}
[ -n "$broker" ] || fail "the README's fleet names no broker for the hosts"
printf '127.0.0.1\t%s\n' "$broker" >>/etc/hosts
last=$((${#commands[@]} - 1))
for ((i = 0; i <= last; i++)); do
  command=${commands[i]}
  ((i < last)) || wait_for 60 same_centrally || fail "not the same centrally: $(differences)"
  status=0
  timeout 60 bash -c 'sudo() { "$@"; }; '"$command" </dev/null >"$state/readme.out" 2>"$state/readme.err" ||
    status=$?
  [ "$status" -eq 0 ] || fail "the README's \`$command\` ended with status $status: $(head -c 2000 "$state/readme.out" "$state/readme.err")"
done
[[ $command == *"tapline-log --root $central "* ]] || fail "the last command, \`$command\`, does not read $central"
LC_ALL=C sed "s|^-- $host/|-- |" "$state/readme.out" | cmp -s - <(tapline-log --all --since -1h 2>/dev/null) ||
  fail "\`$command\` gave $(wc -c <"$state/readme.out") bytes, not this host's $(tapline-log --all --since -1h 2>/dev/null | wc -c)"
pass "the README's ${#commands[@]} commands as written: $(wc -l <"$state/local.timeline") lines of $(ls /var/log/tapline | wc -l) instances the same centrally"

case=fleet-unreachable
# The broker stopped: each says so once, not once a try, and neither is started again.
down_since=$(date +%s)
systemctl stop mosquitto
sleep 6
for unit in tapline-ship tapline-collect; do
  said=$(journalctl -q -o cat -u "$unit" -t "$unit" -S "@$down_since")
  [[ $said == "$unit: cannot reach broker mqtt://"*"; trying again, said again once back" ]] ||
    fail "$unit, while the broker is down, said: $said"
  [ "$(grep -c . <<<"$said")" -eq 1 ] || fail "$unit said $(grep -c . <<<"$said") lines in $(($(date +%s) - down_since)) s: $said"
  [ "$(prop "$unit" ActiveState)" = active ] && [ "$(prop "$unit" NRestarts)" = 0 ] ||
    fail "$unit: $(prop "$unit" ActiveState) after $(prop "$unit" NRestarts) restarts while the broker is down"
done
pass "the broker down for $(($(date +%s) - down_since)) s: one line from each, no restart"

# The broker back, each says so (within its longest pause between tries, 10 s); then a live
# stream, the broker restarted in its middle: exact centrally all the same.
case=fleet-restart
systemctl start mosquitto
back() { journalctl -q -o cat -u "$1" -t "$1" -S "@$down_since" | grep -q "^$1: broker mqtt://.* reached again$"; }
for unit in tapline-ship tapline-collect; do
  wait_for 15 back "$unit" || fail "$unit did not say the broker was back: $(journalctl -q -o cat -u "$unit" -t "$unit")"
done
feed fleet 40000
controller fleet --port0 "$state/fleet.feed" --rate 3000
conf fleet DEVICE=/run/ctl/fleet PORT=0 BAUD=115200
systemctl start tapline@fleet
central_has_some() { [ "$(tapline-log "$central/$host/fleet" 2>/dev/null | wc -c)" -ge 3000 ]; }
wait_for 30 central_has_some || fail "nothing of the live stream centrally: $(differences)"
restarted_at=$(logged fleet)
[ "$restarted_at" -lt 40000 ] || fail "the stream had ended before the broker's restart"
systemctl restart mosquitto
wait_for 60 same_as_feed fleet || fail "the gateway kept $(logged fleet) of 40000 bytes, or other bytes"
wait_for 60 same_centrally || fail "not the same centrally: $(differences)"
for unit in tapline-ship tapline-collect; do
  # Lost and back twice since the stop: the restart reached them.
  [ "$(journalctl -q -o cat -u "$unit" -t "$unit" -S "@$down_since" | grep -c ' reached again$')" -eq 2 ] ||
    fail "$unit: not lost and back once more through the restart: $(journalctl -q -o cat -u "$unit" -t "$unit")"
  [ "$(prop "$unit" NRestarts)" = 0 ] || fail "$unit was started again"
done
pass "40000 bytes streamed through the broker's restart (at $restarted_at), the same centrally"

# METRICS=yes in both units' settings: each one's file linked into node_exporter's folder while
# it runs, and readable there by another user (node_exporter runs as one of its own).
case=fleet-metrics
exporter=/var/lib/prometheus/node-exporter
mkdir -p "$exporter"
for unit in tapline-ship tapline-collect; do
  printf '\nMETRICS=yes\n' >>"/etc/tapline/${unit#tapline-}.conf"
  systemctl restart "$unit"
  [ "$(readlink "$exporter/$unit.prom")" = "/run/$unit/$unit.prom" ] || fail "$unit: the link: $(ls -l "$exporter")"
  figures() { setpriv --reuid=nobody --regid=nogroup --clear-groups cat "$exporter/$unit.prom" 2>/dev/null | grep -q "^${unit//-/_}_"; }
  wait_for 10 figures || fail "$unit: no figures another user can read: $(ls -l "/run/$unit" 2>&1)"
done
pass "the fleet's figures linked into $exporter and readable there"

case=fleet-stop
# One SIGTERM ends each at once, with nothing left of it.
for unit in tapline-ship tapline-collect; do
  start=$(date +%s%N)
  systemctl stop "$unit"
  took=$((($(date +%s%N) - start) / 1000000))
  cgroup_empty "$unit" || fail "$unit: processes left after the stop"
  [ "$(prop "$unit" Result)" = success ] || fail "$unit: the stop's result: $(prop "$unit" Result)"
  [ "$took" -lt 3000 ] || fail "$unit: the stop took $took ms"
  [ ! -L "$exporter/$unit.prom" ] || fail "$unit: its metrics link is left after the stop"
  pass "$unit stopped in $took ms"
done
systemctl disable tapline-ship tapline-collect 2>/dev/null
systemctl stop tapline@fleet
stop_controller fleet

# --- The waiting scenarios started above, checked now.
case=refused
for i in "${!refusals[@]}"; do
  setting=${refusals[i]}
  shown=${setting#*=}
  [ -n "$shown" ] || shown="''"
  said=$(tagged "tapline@bad$i")
  [ "$(grep -c . <<<"$said")" -eq 1 ] && [[ $said == "tapline-service: ${setting%%=*}=$shown: "?* ]] ||
    fail "$setting: not one line naming it: $said"
  journalctl -q -o cat -u "tapline@bad$i" | grep -q 'status=78/CONFIG' ||
    fail "$setting: no status 78 in the journal"
  [ "$(prop "tapline@bad$i" NRestarts)" = 0 ] && [ "$(prop "tapline@bad$i" ActiveState)" = failed ] ||
    fail "$setting: $(prop "tapline@bad$i" ActiveState) after $(prop "tapline@bad$i" NRestarts) restarts"
done
systemctl disable tapline@bad0 2>/dev/null
pass "${#refusals[@]} settings refused at start (status 78, one line each, no restart)"

case=late-adapter
all=$(journalctl -q -o cat -u tapline@late)
said=$(tagged tapline@late)
[[ $said == "tapline-service: DEVICE=/run/ctl/late: not there (No such file or directory); waiting for it" ]] ||
  fail "while waiting, the instance said: $said"
[ "$(grep -c . <<<"$all")" -le 3 ] || fail "$((SECONDS - late_since)) s of waiting made these lines: $all"
[ "$(prop tapline@late ActiveState)" = active ] && [ "$(prop tapline@late NRestarts)" = 0 ] ||
  fail "$(prop tapline@late ActiveState) after $(prop tapline@late NRestarts) restarts while waiting"
systemctl kill -s USR1 tapline@late
status_said() { tagged tapline@late | grep -q '^tapline-service: DEVICE=/run/ctl/late: waiting for it for [0-9]* s'; }
wait_for 5 status_said || fail "no status line while waiting: $(tagged tapline@late)"
feed late 4000
controller late --port0 "$state/late.feed"
wait_for 5 logged_at_least late 2 || fail "not picked up within 5 s of appearing"
wait_for 30 same_as_feed late || fail "$(logged late) of 4000 bytes, or other bytes"
tagged tapline@late | grep -q '^tapline-service: DEVICE=/run/ctl/late: there after [0-9]* s; starting$' ||
  fail "the end of the wait is not said: $(tagged tapline@late)"
[ "$(tagged tapline@late | grep -c .)" -eq 3 ] || fail "said: $(tagged tapline@late)"
[ "$(prop tapline@late NRestarts)" = 0 ] || fail "started again meanwhile"
pass "waited with one line ($(grep -c . <<<"$all") in all in $((SECONDS - late_since)) s), picked up within 5 s, 4000 bytes exactly"
systemctl stop tapline@late
stop_controller late

case=tcp
said=$(tagged tapline@gw)
[[ $said == "tapline-service: DEVICE=tcp://localhost:15020: not there (Connection refused); waiting for it" ]] ||
  fail "while the gateway does not answer, the instance said: $said"
[ "$(prop tapline@gw NRestarts)" = 0 ] || fail "started again while waiting"
systemd-run --quiet --collect --unit=ctl-gw \
  /usr/bin/tapline-sim --tcp 127.0.0.1:15020 --buffer 1000000 --port0 "$state/gw.feed"
wait_for 30 same_as_feed gw || fail "$(logged gw) of 6000 bytes, or other bytes: $(tagged tapline@gw)"
pass "waited for the gateway with one line; 6000 bytes kept exactly through tcp://localhost:15020"
systemctl stop tapline@gw
stop_controller gw

case=address-rules
said_blocked() { tagged tapline@blocked | grep -q .; }
wait_for 15 said_blocked || fail "nothing said"
[ "$(tagged tapline@blocked)" = "tapline-service: DEVICE=tcp://127.0.0.3:15021: not there (the unit's own address rules do not allow it: IPAddressDeny= and IPAddressAllow= in systemctl cat tapline@blocked.service); waiting for it" ] ||
  fail "said: $(tagged tapline@blocked)"
systemctl stop tapline@blocked
rm -r /etc/systemd/system/tapline@blocked.service.d
systemctl daemon-reload
pass "a gateway outside a drop-in's IPAddressAllow= said to be outside it"


echo "all scenarios passed"
