#!/bin/bash
# The fleet end to end: real writers on a gateway, tapline-ship, Debian's mosquitto and
# tapline-collect, each central folder compared with its gateway's through tapline-log, after
# each fault. Usage: fleet_test.sh CASE WRITER LOG SHIP COLLECT [SYNC_FAILURE]
#   SYNC_FAILURE: the shim that makes syncs fail (tests/support/sync_failure.cpp), for the
#   sync_failure cases
set -euo pipefail
case=$1 writer=$2 log=$3 ship=$4 collect=$5 shim=${6:-}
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
collect_kill_exact)
  # The collector killed at the two instants that matter, found by a debugger's breakpoint rather
  # than by luck: a message's bytes written and not yet synced; then synced and not yet
  # acknowledged (the shipper will send them again). The stream arrives once, in order.
  [ "$(elf_machine "$collect")" = "$(elf_machine "$(command -v bash)")" ] ||
    { echo "SKIP: the debugger cannot stop a program run by an emulator"; exit 77; }
  start_broker
  start_collector
  start_shipper a
  feed a 400 0.01 --rotate 4K --keep 100
  for point in fdatasync mosquitto_publish; do
    sleep 1
    timeout 60 gdb -p "$collector_pid" -batch -nx -ex "break $point" -ex continue -ex kill \
      >"$work/gdb-$point.log" 2>&1 || true
    grep -q "Breakpoint 1, .*$point" "$work/gdb-$point.log" ||
      { cat "$work/gdb-$point.log" >&2; fail "the collector was not stopped at $point"; }
    wait_for 5 bash -c "! kill -0 $collector_pid 2>/dev/null" || fail "the collector outlived its kill at $point"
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
  # No resend for want of a confirmation while the collector is stopped, however slow the
  # machine: a resend arriving first would fill the hole before it is seen. The hole's report
  # brings the resend.
  resend=60 start_shipper a --window-messages 32
  feed a 400 0.01 --rotate 4K --keep 100
  sleep 1
  kill -STOP "$collector_pid"
  sleep 3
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
metrics)
  # --metrics at both ends, through a clean run, the broker stopped, a shipper that sends again
  # what the collector holds, and forged messages: the figures follow each, promtool accepts
  # the files, and every read of them all along is a whole file.
  mkdir -p "$work/metrics"
  began=$(date +%s)
  start_broker
  start_collector --metrics "$work/metrics/collect.prom"
  # No resend for want of a confirmation, however slow the machine: bytes sent count once.
  resend=60 start_shipper a --metrics "$work/metrics/ship.prom"
  ship_families=tapline_ship_streams,tapline_ship_bytes_sent_total,tapline_ship_bytes_confirmed_total,tapline_ship_backlog_bytes,tapline_ship_messages_total,tapline_ship_resends_total,tapline_ship_refused_total,tapline_ship_gaps_total
  collect_families=tapline_collect_bytes_written_total,tapline_collect_messages_total,tapline_collect_duplicates_dropped_total,tapline_collect_holes_refused_total,tapline_collect_gaps_total,tapline_collect_refused_total,tapline_collect_syncs_total,tapline_collect_streams
  python3 "$(dirname "$0")/whole_reads.py" "$work/reads.done" \
    "$work/metrics/ship.prom:$ship_families" "$work/metrics/collect.prom:$collect_families" \
    >"$work/reads.txt" 2>&1 &
  reader_pid=$!
  started+=("$reader_pid")
  promtool_accepts() {
    for file in ship collect; do
      promtool check metrics <"$work/metrics/$file.prom" >"$work/promtool.txt" 2>&1 ||
        fail "promtool refuses $file.prom: $(cat "$work/promtool.txt")"
      [ ! -s "$work/promtool.txt" ] || fail "promtool objects to $file.prom: $(cat "$work/promtool.txt")"
    done
  }

  feed a 200 0.01 --rotate 2K --keep 100
  wait_feeders
  expect_exact 20 a
  n=$("$log" "$work/gw/a" | wc -c)
  expect_figures 10 "
    ship tapline_ship_streams = 1
    ship tapline_ship_bytes_sent_total = $n
    ship tapline_ship_bytes_confirmed_total = $n
    ship tapline_ship_backlog_bytes = 0
    ship tapline_ship_resends_total = 0
    ship tapline_ship_refused_total = 0
    ship tapline_ship_gaps_total = 0
    ship tapline_ship_last_confirmation_timestamp_seconds > $(($(date +%s) - 60))
    collect tapline_collect_bytes_written_total = $n
    collect tapline_collect_streams = 1
    collect tapline_collect_duplicates_dropped_total = 0
    collect tapline_collect_holes_refused_total = 0
    collect tapline_collect_refused_total = 0
    collect tapline_collect_gaps_total = 0
    collect tapline_collect_syncs_total > 0
    collect tapline_collect_last_acknowledgement_timestamp_seconds > $(($(date +%s) - 60))"
  figures_hold "collect tapline_collect_messages_total = $(figure "$work/metrics/ship.prom" tapline_ship_messages_total)" ||
    fail "the collector took other messages than were sent: $(cat "$work/figures.why")"
  promtool_accepts
  wait_for 5 test -f "$work/state/a.position" || fail "no position kept"
  cp "$work/state/a.position" "$work/a.position.early"

  # The broker stopped: what is written meanwhile is backlog, and nothing is confirmed.
  kill -TERM "$broker_pid"
  wait "$broker_pid" || true
  confirmed_at=$(figure "$work/metrics/ship.prom" tapline_ship_last_confirmation_timestamp_seconds)
  feed a 100 0.01 --rotate 2K --keep 100
  wait_feeders
  total=$("$log" "$work/gw/a" | wc -c)
  expect_figures 10 "
    ship tapline_ship_backlog_bytes = $((total - n))
    ship tapline_ship_bytes_confirmed_total = $n
    ship tapline_ship_last_confirmation_timestamp_seconds = $confirmed_at
    collect tapline_collect_bytes_written_total = $n"

  start_broker
  expect_exact 30 a
  expect_figures 10 "
    ship tapline_ship_backlog_bytes = 0
    ship tapline_ship_bytes_confirmed_total = $total
    ship tapline_ship_bytes_sent_total >= $total
    ship tapline_ship_last_confirmation_timestamp_seconds > $confirmed_at
    collect tapline_collect_bytes_written_total = $total"

  # A clean stop writes the last figures; started again from a position kept long before (as a
  # shipper killed before it kept its position would), it sends again what the collector holds:
  # dropped as duplicates, nothing written twice.
  replaced_at_stop() { # FILE PID...: FILE is replaced when the PIDs stop
    local file=$work/metrics/$1.prom before
    before=$(stat -c %i "$file")
    shift
    stop "$@"
    [ "$(stat -c %i "$file")" != "$before" ] || fail "no last figures in $file at the stop"
  }
  replaced_at_stop ship "$shipper_pid"
  figures_hold "ship tapline_ship_bytes_confirmed_total = $total" ||
    fail "the last figures are not the last: $(cat "$work/figures.why")"
  cp "$work/a.position.early" "$work/state/a.position"
  resend=60 start_shipper a --metrics "$work/metrics/ship.prom"
  expect_figures 20 "
    collect tapline_collect_duplicates_dropped_total > 0
    collect tapline_collect_bytes_written_total = $total
    ship tapline_ship_backlog_bytes = 0"
  expect_exact 10 a

  # Forged messages, refused and counted.
  python3 "$(dirname "$0")/forge.py" "$work/bad" || fail "cannot forge the messages"
  forged=(garbage checksum other-machine topic-dotdot)
  for name in "${forged[@]}"; do
    topic=tapline/gw1/a/data
    [ ! -f "$work/bad/$name.topic" ] || topic=$(cat "$work/bad/$name.topic")
    mosquitto_pub -p "$port" -h 127.0.0.1 -q 1 -t "$topic" -f "$work/bad/$name.bin" ||
      fail "cannot publish $name"
  done
  expect_figures 10 "
    collect tapline_collect_refused_total = ${#forged[@]}
    collect tapline_collect_bytes_written_total = $total"

  replaced_at_stop collect "$collector_pid" "$shipper_pid"
  promtool_accepts
  # The times are the Unix times of the past few seconds, not of the future.
  now=$(date +%s.%N)
  figures_hold "
    ship tapline_ship_last_confirmation_timestamp_seconds < $now
    ship tapline_ship_last_confirmation_timestamp_seconds > $began
    collect tapline_collect_last_acknowledgement_timestamp_seconds < $now
    collect tapline_collect_last_acknowledgement_timestamp_seconds > $began" ||
    fail "times out of place: $(cat "$work/figures.why")"
  touch "$work/reads.done"
  wait "$reader_pid" || fail "a metrics file was seen torn: $(cat "$work/reads.txt")"
  read -r verdict reads replaced <"$work/reads.txt"
  if [ "$verdict" != whole ] || [ "$replaced" -lt 5 ]; then
    fail "$reads whole reads, but each file replaced only $replaced times: written over in place?"
  fi
  found=$(cd "$work/metrics" && find . -mindepth 1 | sort | tr '\n' ' ')
  [ "$found" = "./collect.prom ./ship.prom " ] || fail "left in the metrics folder: $found"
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
sync_failure | sync_failure_files)
  # The collector's group sync failing, as when a disk's writeback fails: syncfs, or with
  # --group-sync files each file's fdatasync. The failure is said; nothing of the group is
  # acknowledged (the shipper's confirmed bytes stay where they were while syncs fail); and once
  # syncs go through again, the stream arrives exactly once.
  [ -n "$shim" ] || fail "no sync failure shim given"
  # The shim is loaded ahead of the sanitizers' runtime in their build.
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
  failures=$work/sync-failures
  echo 0 >"$failures"
  options=()
  [ "$case" = sync_failure ] || options=(--group-sync files)
  start_broker
  TAPLINE_TEST_SYNC_FAILURES_FILE=$failures LD_PRELOAD=$shim start_collector "${options[@]}"
  # Sent again a second after no confirmation: each resend meets a failing sync.
  resend=1 start_shipper a
  mkdir -p "$work/gw"
  mkfifo "$work/in"
  "$writer" "$work/gw/a" <"$work/in" 2>>"$work/writer-a.err" &
  writer_pid=$!
  started+=("$writer_pid")
  exec 3>"$work/in"
  lines() { # FROM TO: lines of the stream, into the writer
    for ((i = $1; i <= $2; i++)); do printf 'a line %05d: %s\n' "$i" "$RANDOM$RANDOM" >&3; done
  }
  confirmed() { count confirmed "$(status "$shipper_pid" "$work/ship.err")"; }
  all_confirmed() { [ "$(confirmed)" = "$("$log" "$work/gw/a" 2>/dev/null | wc -c)" ]; }
  left() { read -r n <"$failures" && echo "$n"; }
  at_most_left() { [ "$(left)" -le "$1" ]; }

  lines 1 50
  # Through before the shipper is asked for its status: a SIGUSR1 before its handler is in place
  # would end it.
  wait_for 20 same a || fail "the first lines did not come through"
  wait_for 10 all_confirmed || fail "the first lines were not confirmed"
  before=$(confirmed)
  # Syncs fail from now on, eight times, while more of the stream comes.
  echo 8 >"$failures"
  lines 51 100
  wait_for 30 at_most_left 7 || fail "the collector did not sync the new lines"
  # A second failure (the lines sent again), or time for an acknowledgement of the first to come.
  wait_for 5 at_most_left 6 || true
  now_confirmed=$(confirmed)
  # Syncs still failing when the shipper was asked: no sync has succeeded since they began.
  [ "$(left)" -ge 1 ] || fail "the failures ran out before the confirmations could be looked at"
  [ "$now_confirmed" = "$before" ] ||
    fail "$now_confirmed bytes confirmed while syncs fail; $before were durable before them"
  wait_for 30 at_most_left 0 || fail "the collector stopped trying to sync (failures left: $(left))"
  lines 101 150
  exec 3>&-
  wait "$writer_pid" || fail "the writer failed"
  expect_exact 30 a
  wait_for 10 all_confirmed || fail "not all of the stream was confirmed once syncs went through"
  # What failed is named: the root's filesystem, or the stream's folder and part.
  where="the filesystem of $work/central"
  [ "$case" = sync_failure ] || where="$work/central/gw1/a/[0-9]{8}T[0-9]{6}Z"
  grep -qE "cannot sync $where: Input/output error" "$work/collect.err" ||
    fail "the failed sync was not said, naming what failed: $(grep -m1 'cannot sync' "$work/collect.err")"
  grep -q "syncing again" "$work/collect.err" || fail "the collector did not say it syncs again"
  line=$(status "$collector_pid" "$work/collect.err")
  [ "$(count "bytes written" "$line")" -gt "$("$log" "$work/gw/a" | wc -c)" ] ||
    fail "no bytes written twice, so nothing was cut back and taken again: $line"
  stop "$shipper_pid" "$collector_pid"
  ;;
*)
  fail "no case $case"
  ;;
esac
echo "ok: $case"
