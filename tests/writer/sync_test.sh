#!/bin/bash
# Syncs at the promised pace, counted by a small preloaded library (sync_counter) that notes
# every fdatasync and fsync with its time and file. A power cut cannot be staged here; this shows
# instead that written data waits at most the sync interval, and no sync comes sooner while data
# flows: tapline-writer at --sync 1 and 0.5, at each rotation and at the end; tapline itself
# when its output is a regular file (and at its stop), never when it is a pipe.
# Usage: sync_test.sh TAPLINE TAPLINE_SIM TAPLINE_WRITER SYNC_COUNTER
set -euo pipefail
tapline=$1 sim=$2 writer=$3 counter=$4
work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/lib.sh"
# In front of a sanitized program the sanitizer's runtime would insist on being first.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

now() { date +%s.%N; }
# The times of CALL (fdatasync or fsync) on files whose path matches PATTERN, one a line.
times_of() { awk -v call="$2" -v pattern="$3" '$2 == call && $3 ~ pattern { print $1 }' "$1"; }

# A trickle of 50 bytes every 0.1 s for about SECONDS into the writer at --sync SYNC: the data
# is synced every SYNC seconds, neither sooner nor much later, and once more at the end.
for row in "1 3" "0.5 2"; do
  read -r interval seconds <<<"$row"
  case="writer --sync $interval"
  logs=$work/logs-$interval
  mkdir "$logs"
  log=$work/syncs-$interval
  began=$(now)
  for ((i = 0; i < seconds * 10; i++)); do head -c 50 /dev/urandom; sleep 0.1; done |
    SYNC_LOG=$log LD_PRELOAD=$counter "$writer" --sync "$interval" --compress no "$logs" \
      2>"$work/writer.err" || fail "the writer failed"
  ended=$(now)
  touch "$log"
  times_of "$log" fdatasync "$logs/2.*\\.log$" >"$work/data-syncs"
  count=$(wc -l <"$work/data-syncs")
  [ "$count" -ge 3 ] || fail "$count syncs of the data in $seconds s at --sync $interval"
  # From the start to the end through every sync, the steps but the last (the end's own)
  # are the interval: not less (0.05 s for the clock readings), not much more.
  { echo "$began"; cat "$work/data-syncs"; } | head -n -1 | awk -v i="$interval" \
    'NR > 1 && ($1 - previous < i - 0.05 || $1 - previous > i + 0.5) { exit 1 } { previous = $1 }' ||
    fail "syncs not every $interval s from $began: $(tr '\n' ' ' <"$work/data-syncs")"
  awk -v last="$(tail -n 1 "$work/data-syncs")" -v ended="$ended" 'BEGIN { exit !(ended - last < 0.3) }' ||
    fail "no sync at the end ($ended): $(tr '\n' ' ' <"$work/data-syncs")"
  [ "$(times_of "$log" fsync "^$logs\$" | wc -l)" -ge 1 ] || fail "the folder was not synced"
  echo "$case: $count syncs in $(awk -v a="$began" -v b="$ended" 'BEGIN { printf "%.1f", b - a }') s"
done

# A power cut just before any sync loses what that sync would have made durable: no byte may
# wait longer than --sync for it, counted from when it was fed, whatever rotation, compression
# and pruning are doing meanwhile. A trickle of 100-byte pieces every 20 ms (which the writer
# lets gather in the pipe between reads), 2K parts (a rotation, a compression and a removal every
# 0.4 s), at --sync 1: each sync of a part's data (its size then, in the sync log) makes the
# stream durable up to that part's offset plus that size; the first byte it adds was fed when
# the piece holding it was. Rounds, until the bound was broken or three went by without.
case="writer --sync 1, cut before a sync"
piece=$(printf '%0100d' 0)
for round in 1 2 3; do
  logs=$work/logs-cut-$round
  mkdir "$logs"
  log=$work/syncs-cut-$round
  fed=$work/fed-$round
  {
    # From the writer's first file on: it reads nothing before (nor would tapline start).
    wait_for 10 test -e "$logs/current" || fail "the writer opened no file within 10 s"
    for ((i = 0; i < 250; i++)); do
      echo "$((i * 100)) ${EPOCHREALTIME}" >>"$fed"
      printf %s "$piece"
      sleep 0.02
    done
  } | SYNC_LOG=$log LD_PRELOAD=$counter "$writer" --sync 1 --rotate 2K --keep 5 "$logs" \
    2>"$work/writer.err" || fail "the writer failed"
  # Every part but the newest holds 2048 bytes: its offset in the stream follows from its name.
  worst=$(awk -v stream=25000 '
    FILENAME == ARGV[1] { offset[NR - 1] = $1; at[NR - 1] = $2; pieces = NR; next }
    $2 == "fdatasync" && $3 ~ /\/2[^\/]*\.log$/ {
      if (!($3 in part)) part[$3] = parts++
      reach = part[$3] * 2048 + $4
      if (reach <= durable) next
      i = int(durable / 100)
      waited = $1 - at[i]
      if (waited > worst) { worst = waited; where = durable }
      durable = reach
    }
    END {
      if (durable != stream) { print "only " durable " bytes of " stream " made durable"; exit 1 }
      printf "%.3f %d\n", worst, where
    }' "$fed" "$log") || fail "$worst"
  read -r waited where <<<"$worst"
  echo "$case, round $round: byte $where waited longest, $waited s"
  awk -v w="$waited" 'BEGIN { exit !(w <= 1.04) }' ||
    fail "byte $where waited $waited s for its sync, round $round (--sync 1)"
done
echo "$case: no byte waited over 1.04 s in 3 rounds of 50 rotations (the last: $waited s)"

# Rotation: every file is synced before it is closed, and the folder after each new name.
case="writer rotation"
logs=$work/logs-rotation
mkdir "$logs"
head -c 5000 /dev/urandom | SYNC_LOG=$work/syncs-rotation LD_PRELOAD=$counter \
  "$writer" --rotate 1000B --compress no "$logs" 2>"$work/writer.err" || fail "the writer failed"
for file in "$logs"/2*.log; do
  [ "$(times_of "$work/syncs-rotation" fdatasync "^$file\$" | wc -l)" -eq 1 ] ||
    fail "${file##*/} was not synced once"
done
# Each of the 5 files: its creation and the current link's rename.
folder_syncs=$(times_of "$work/syncs-rotation" fsync "^$logs\$" | wc -l)
[ "$folder_syncs" -ge 10 ] || fail "the folder was synced $folder_syncs times for 5 new files"
echo "$case: each file synced at its end, the folder $folder_syncs times"

# tapline into a regular file, then into a pipe, from a paced controller for about 2.5 s.
for output in file pipe; do
  case="tapline into a $output"
  feed=$work/feed-$output
  head -c 100000 /dev/urandom >"$feed"
  "$sim" --no-pace --rate 4000 --link "$work/ctl-$output" --port0 "$feed" >/dev/null \
    2>"$work/sim.err" &
  sim_pid=$!
  started+=("$sim_pid")
  wait_for 5 test -e "$work/ctl-$output" || fail "the simulator did not start"
  log=$work/syncs-tapline-$output
  if [ "$output" = file ]; then
    SYNC_LOG=$log LD_PRELOAD=$counter "$tapline" "$work/ctl-$output" 0 >"$work/out" \
      2>"$work/tapline.err" &
  else
    SYNC_LOG=$log LD_PRELOAD=$counter "$tapline" "$work/ctl-$output" 0 \
      2>"$work/tapline.err" > >(cat >"$work/out") &
  fi
  pid=$!
  started+=("$pid")
  sleep 2.5
  stopped=$(now)
  kill -TERM "$pid"
  wait_for 5 gone "$pid" || fail "tapline did not end on SIGTERM"
  kill -TERM "$sim_pid"
  wait "$sim_pid" || true
  touch "$log"
  if [ "$output" = pipe ]; then
    [ ! -s "$log" ] || fail "tapline synced a pipe: $(cat "$log")"
    echo "$case: no sync"
    continue
  fi
  times_of "$log" fdatasync "^$work/out\$" >"$work/out-syncs"
  count=$(wc -l <"$work/out-syncs")
  if [ "$count" -lt 2 ] || [ "$count" -gt 4 ]; then
    fail "$count syncs in 2.5 s, not 2 and one at the stop"
  fi
  head -n -1 "$work/out-syncs" | awk 'NR > 1 && $1 - previous < 0.95 { exit 1 } { previous = $1 }' ||
    fail "syncs closer than a second: $(tr '\n' ' ' <"$work/out-syncs")"
  awk -v last="$(tail -n 1 "$work/out-syncs")" -v stopped="$stopped" 'BEGIN { exit !(last > stopped) }' ||
    fail "no sync after the stop signal"
  echo "$case: $count syncs in 2.5 s, the last at the stop"
done
