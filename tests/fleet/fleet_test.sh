#!/bin/bash
# The fleet end to end: real writers on a gateway, tapline-ship, Debian's mosquitto and
# tapline-collect, each central folder compared with its gateway's through tapline-log, after
# each fault. Usage: fleet_test.sh CASE WRITER LOG SHIP COLLECT
set -euo pipefail
case=$1 writer=$2 log=$3 ship=$4 collect=$5
work=$(mktemp -d)
# shellcheck source=tests/fleet/lib.sh
source "$(dirname "$0")/lib.sh"

case $case in
three)
  # Three instances, one part rotated every 2 KiB, all exact.
  start_broker
  start_collector
  start_shipper --all
  for name in ttyUSB0 ttyUSB1 ttyS2; do feed "$name" 150 0.02 --rotate 2K --keep 100; done
  wait_feeders
  expect_exact 20 ttyUSB0 ttyUSB1 ttyS2
  # The whole fleet's timeline, merged from the collector's root, is the gateway's.
  "$log" -t --utc --root "$work/gw" --all >"$work/gw-all.txt"
  "$log" -t --utc --root "$work/central" --all >"$work/central-all.txt"
  grep -q 'gw1/ttyS2' "$work/central-all.txt" || fail "the collector's root is not read as HOST/INSTANCE"
  sed 's|gw1/||' "$work/central-all.txt" | cmp -s - "$work/gw-all.txt" ||
    fail "the fleet's merged timeline differs from the gateway's"
  line=$(status "$collector_pid" "$work/collect.err")
  [ "$(count "duplicates dropped" "$line")" = 0 ] || fail "duplicates with no fault: $line"
  stop "$shipper_pid" "$collector_pid"
  ;;
ship_kill)
  # The shipper killed mid-flight, three times: it resumes from what was confirmed.
  start_broker
  start_collector
  feed a 300 0.02 --rotate 4K --keep 100
  for _ in 1 2 3; do
    start_shipper a
    sleep 1.5
    kill -KILL "$shipper_pid"
  done
  start_shipper a
  wait_feeders
  expect_exact 20 a
  stop "$shipper_pid" "$collector_pid"
  ;;
collect_kill)
  # The collector killed while it writes, three times: what it wrote and had not acknowledged
  # is cut at its start, and sent again.
  start_broker
  start_collector
  start_shipper a
  feed a 400 0.01 --rotate 4K --keep 100
  for _ in 1 2 3; do
    sleep 1.2
    kill -KILL "$collector_pid"
    start_collector
  done
  wait_feeders
  expect_exact 20 a
  stop "$shipper_pid" "$collector_pid"
  ;;
broker_kill)
  # The broker killed mid-stream and started again on its persistence.
  start_broker
  start_collector
  start_shipper a
  feed a 300 0.02 --rotate 4K --keep 100
  sleep 2
  kill -KILL "$broker_pid"
  sleep 2
  start_broker
  wait_feeders
  expect_exact 30 a
  stop "$shipper_pid" "$collector_pid"
  ;;
broker_stop)
  # The broker frozen for 30 s while the writer goes on.
  start_broker
  start_collector
  start_shipper a
  feed a 400 0.1 --rotate 4K --keep 100
  sleep 3
  kill -STOP "$broker_pid"
  sleep 30
  kill -CONT "$broker_pid"
  wait_feeders
  expect_exact 60 a
  stop "$shipper_pid" "$collector_pid"
  ;;
broker_down)
  # The broker down for 60 s: one line when it goes, one when it is back, none a retry.
  start_broker
  start_collector
  start_shipper a
  feed a 800 0.1 --rotate 4K --keep 100
  sleep 3
  kill -TERM "$broker_pid"
  wait "$broker_pid" || true
  sleep 60
  start_broker
  wait_feeders
  expect_exact 60 a
  [ "$(grep -c 'cannot reach broker' "$work/ship.err")" = 1 ] || fail "the shipper did not say the broker's loss in one line"
  [ "$(grep -c 'reached again' "$work/ship.err")" = 1 ] || fail "the shipper did not say the broker's return in one line"
  stop "$shipper_pid" "$collector_pid"
  ;;
tiny_queue)
  # A broker that keeps 2 messages for an absent collector drops the rest: the holes are
  # refused, and the shipper sends again from what was confirmed.
  start_broker "max_queued_messages 2" "max_inflight_messages 1"
  start_collector
  start_shipper a --window-messages 32
  feed a 400 0.01 --rotate 4K --keep 100
  sleep 1
  kill -STOP "$collector_pid"
  # Shorter than the shipper's --resend 3 less a group's 0.2 s: the live messages after the
  # drop reach the collector as holes before the shipper stops waiting for confirmations.
  sleep 2
  kill -CONT "$collector_pid"
  wait_feeders
  expect_exact 40 a
  line=$(status "$collector_pid" "$work/collect.err")
  [ "$(count "refused for a hole" "$line")" -gt 0 ] || fail "no hole seen, so nothing was dropped: $line"
  stop "$shipper_pid" "$collector_pid"
  ;;
retention_gap)
  # Parts removed by retention before they were shipped: one gap, said and counted, and the rest
  # exact.
  start_broker
  start_collector
  mkdir -p "$work/gw"
  mkfifo "$work/in"
  "$writer" --rotate 1K --keep 3 "$work/gw/a" <"$work/in" 2>>"$work/writer-a.err" &
  started+=("$!")
  writer_pid=$!
  exec 3>"$work/in"
  for ((i = 1; i <= 20; i++)); do printf 'a early %05d\n' "$i" >&3; done
  start_shipper a
  wait_for 10 same a || fail "the first bytes were not shipped"
  stop "$shipper_pid"
  for ((i = 1; i <= 600; i++)); do printf 'a later %05d %s\n' "$i" "$RANDOM" >&3; done
  exec 3>&-
  wait "$writer_pid"
  start_shipper a
  wait_for 20 grep -q 'gap' "$work/collect.err" || fail "the gap was not said"
  wait_for 20 bash -c "\"$log\" -t --utc \"$work/gw/a\" >\"$work/gw.txt\" && \"$log\" -t --utc \"$work/central/gw1/a\" >\"$work/central.txt\" && tail -c \$(stat -c %s \"$work/gw.txt\") \"$work/central.txt\" | cmp -s - \"$work/gw.txt\"" ||
    fail "the central stream does not end with the gateway's kept parts"
  head -n 20 "$work/central.txt" | grep -c 'a early' | grep -qx 20 || fail "the early bytes confirmed before are not kept"
  line=$(status "$collector_pid" "$work/collect.err")
  [ "$(count gaps "$line")" = 1 ] || fail "not one gap: $line"
  [ "$(grep -c . "$work/central/gw1/a/.tapline-collect.gaps")" = 1 ] || fail "the gap is not recorded once"
  stop "$shipper_pid" "$collector_pid"
  ;;
bad_input)
  # Topics and payloads from the network that are not the fleet's: refused, counted, nothing
  # written outside the root, and the streams go on exact.
  start_broker
  start_collector
  start_shipper a
  feed a 200 0.02 --rotate 4K --keep 100
  sent=0
  pub() { # TOPIC FILE
    mosquitto_pub -p "$port" -h 127.0.0.1 -q 1 -t "$1" -f "$2" || fail "cannot publish to $1"
    sent=$((sent + 1))
  }
  python3 "$(dirname "$0")/forge.py" "$work/bad" || fail "cannot forge the messages"
  for payload in "$work"/bad/*.bin; do
    name=$(basename "$payload" .bin)
    case $name in
    topic-*) pub "$(cat "$work/bad/$name.topic")" "$payload" ;;
    unseen-*)
      pub "$(cat "$work/bad/$name.topic")" "$payload"
      sent=$((sent - 1))
      ;;
    *) pub tapline/gw1/a/data "$payload" ;;
    esac
  done
  wait_feeders
  expect_exact 30 a
  line=$(status "$collector_pid" "$work/collect.err")
  [ "$(count refused "$line")" = "$sent" ] || fail "$sent bad messages, but: $line"
  grep -q 'refused: ' "$work/collect.err" || fail "no refusal said"
  [ "$(grep -c 'refused: ' "$work/collect.err")" -lt 5 ] || fail "refusals not rate-limited"
  # Only gw1/a under the root, and nothing of the forged names anywhere in the scratch folder.
  found=$(cd "$work/central" && find . -mindepth 1 -maxdepth 2 | sort | tr '\n' ' ')
  [ "$found" = "./gw1 ./gw1/.tapline-collect.machine-id ./gw1/a " ] || fail "unexpected entries under the root: $found"
  [ -z "$(find "$work" -name 'escaped*')" ] || fail "a forged name was written"
  stop "$shipper_pid" "$collector_pid"
  ;;
many)
  # More streams than a service's usual soft limit of open files (1024) lets one collector hold
  # (four files a stream), and the broker restarted while they are open: the collector raises
  # its limit to the hard one, and its link to the broker is polled, whatever its descriptor.
  [ "$(ulimit -Hn)" = unlimited ] || [ "$(ulimit -Hn)" -ge 2048 ] || {
    echo "skipped: a hard limit of open files under 2048"
    exit 77
  }
  # write_all WORD: a line into each of the 270 folders, ten writers at a time.
  write_all() {
    local batch=()
    for ((i = 1; i <= 270; i++)); do
      printf 'stream %d %s\n' "$i" "$1" | "$writer" "$work/gw/s$i" 2>>"$work/writer.err" &
      batch+=("$!")
      if ((i % 10 == 0)); then
        for pid in "${batch[@]}"; do wait "$pid" || fail "a writer failed"; done
        batch=()
      fi
    done
  }
  # The whole fleet's timeline, centrally and on the gateway.
  fleet_same() {
    "$log" -t --utc --root "$work/gw" --all >"$work/gw-all.txt" 2>/dev/null &&
      "$log" -t --utc --root "$work/central" --all 2>/dev/null | sed 's|gw1/||' >"$work/central-all.txt" &&
      cmp -s "$work/gw-all.txt" "$work/central-all.txt"
  }
  mkdir -p "$work/gw"
  write_all first
  start_broker
  (
    ulimit -Sn 1024
    exec "$collect" --broker "$broker_url" --root "$work/central" 2>>"$work/collect.err"
  ) &
  collector_pid=$!
  started+=("$collector_pid")
  start_shipper --all
  wait_for 60 fleet_same || fail "the fleet's timeline is not the gateway's"
  files=$(find "/proc/$collector_pid/fd" -mindepth 1 | wc -l)
  [ "$files" -gt 1024 ] || fail "the collector holds $files files: too few to show the limit"
  kill -KILL "$broker_pid"
  start_broker
  write_all again
  wait_for 60 fleet_same || fail "after the broker's restart, the fleet's timeline is not the gateway's"
  [ "$(grep -c again "$work/central-all.txt")" = 270 ] || fail "not every stream's second line came"
  stop "$shipper_pid" "$collector_pid"
  ;;
*)
  fail "no case $case"
  ;;
esac
echo "ok: $case"
