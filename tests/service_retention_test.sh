#!/bin/bash
# Retention as tapline@.service sets it (contrib/tapline-service): MAX_AGE and the defaults,
# on folders an earlier run left, with the real tapline draining the real simulator.
# - MAX_AGE=30d: the closed parts whose newest byte is older go, those with a newer byte stay
#   (however old their first), and files that are not the writer's stay whatever their age.
# - The defaults (MAX_USE 10 % of the filesystem) on a small filesystem holding what KEEP=10
#   kept: the oldest go, and one line in the journal names how many and how much, matching
#   what went. Where they remove nothing, nothing goes and no such line is said.
# It mounts a small filesystem: root.
# Usage: service_retention_test.sh TAPLINE TAPLINE_SIM TAPLINE_WRITER TAPLINE_SERVICE
set -euo pipefail
tapline=$1 sim=$2 writer=$3 launcher=$4
export TAPLINE_WRITER=$writer

work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/writer/lib.sh"

now=$(date +%s)
day=86400
stem_at() { date -u -d "@$1" +%Y%m%dT%H%M%SZ; }

# add_part DIR FIRST NEWEST SIZE: a part as an earlier writer left it, compressed and in its
# record: SIZE random bytes, the first half read at second FIRST, the rest at NEWEST.
add_part() {
  local dir=$1 first=$2 newest=$3 size=$4 stem
  stem=$(stem_at "$first")
  head -c "$size" /dev/urandom >"$dir/$stem.log"
  printf '%s %s\n%s %s\n' "${first}000" $((size / 2)) "${newest}000" $((size - size / 2)) \
    >"$dir/$stem.times"
  zstd -q --rm "$dir/$stem.log" "$dir/$stem.times"
  echo "+$stem" >>"$dir/.tapline-writer.parts"
  echo "$stem"
}

# run_service NAME SETTINGS...: the launcher with these settings (and the rest left out, as a
# NAME.conf without them leaves them) drains a short stream into $logs; its lines in
# $work/NAME.err.
run_service() {
  case=$1
  shift
  head -c 3000 /dev/urandom >"$work/feed-$case"
  "$sim" --no-pace --rate 3000 --exit-when-drained --link "$work/ctl-$case" \
    --port0 "$work/feed-$case" >/dev/null 2>"$work/sim-$case.err" &
  local sim_pid=$!
  started+=("$sim_pid")
  wait_for 5 test -e "$work/ctl-$case" || fail "the simulator did not start"
  env "$@" "$launcher" "$logs" "$tapline" "$work/ctl-$case" 0 2>"$work/$case.err" &
  local pid=$!
  started+=("$pid")
  wait_for 20 gone "$sim_pid" || fail "the stream was not drained within 20 s"
  local writer_pid
  writer_pid=$(pgrep -P "$pid" -x tapline-writer) || fail "no writer under the launcher"
  kill -TERM "$pid" "$writer_pid"
  wait_for 10 gone "$pid" || fail "tapline did not end on SIGTERM"
  wait_for 10 gone "$writer_pid" || fail "the writer did not end after tapline"
  wait "$sim_pid" || true
}

# How many lines of the writer's say it removes what an earlier run kept.
cut_lines() { grep -c "which an earlier run kept" "$work/$case.err" || true; }

case=age
logs=$work/aged
mkdir "$logs"
oldest=$(add_part "$logs" $((now - 45 * day)) $((now - 44 * day)) 2000)
long=$(add_part "$logs" $((now - 40 * day)) $((now - 20 * day)) 2000) # old start, newer end
recent=$(add_part "$logs" $((now - 3600)) $((now - 3000)) 2000)
# Not the writer's (not in its record): never its to remove, however old.
foreign=$(stem_at $((now - 50 * day)))
echo other >"$logs/$foreign.log"
run_service age MAX_AGE=30d
for stem in "$oldest".log.zst "$oldest".times.zst; do
  [ ! -e "$logs/$stem" ] || fail "$stem, 44 days old, is still there"
done
for file in "$long.log.zst" "$recent.log.zst" "$foreign.log"; do
  [ -e "$logs/$file" ] || fail "$file went: its newest byte is within 30 days, or it is not the writer's"
done
[ "$(cut_lines)" -eq 1 ] || fail "the removal was not said once: $(cat "$work/$case.err")"
grep -q "remove 1 of the 3 closed parts kept in $logs: .*$oldest.log, which an earlier run kept" \
  "$work/$case.err" || fail "the line does not name the part that goes: $(cat "$work/$case.err")"
grep -q -- "--max-age 30 days" "$work/$case.err" || fail "the line does not name the age"
# What stays is still one stretch of the stream, the new bytes after the kept ones.
read_back "$logs" | tail -c 3000 | cmp - "$work/feed-$case" || fail "the new stream is not at the end"

case=age-again
run_service age-again MAX_AGE=30d
[ "$(cut_lines)" -eq 0 ] || fail "a line though nothing went: $(cat "$work/$case.err")"
[ -e "$logs/$long.log.zst" ] || fail "$long went, 20 days old"

# The new defaults on a folder of 10 parts of 400 KiB (what KEEP=10 kept) on a 16 MiB
# filesystem, whose 10 % (MAX_USE's default) holds 4 of them.
case=defaults
mount_tmpfs "$work/small" 16M
logs=$work/small/logs
mkdir "$logs"
for ((i = 10; i >= 1; i--)); do add_part "$logs" $((now - i * 3600)) $((now - i * 3600 + 60)) 409600; done >"$work/old-stems"
run_service defaults
kept_old=0
while read -r stem; do [ -e "$logs/$stem.log.zst" ] && kept_old=$((kept_old + 1)); done <"$work/old-stems"
gone_old=$((10 - kept_old))
[ "$gone_old" -gt 0 ] || fail "nothing went under the defaults"
[ "$(cut_lines)" -eq 1 ] || fail "the removal was not said once: $(cat "$work/$case.err")"
grep -q "remove $gone_old of the 10 closed parts kept in $logs: [0-9.]* MiB, $(head -n 1 "$work/old-stems").log to $(sed -n "${gone_old}p" "$work/old-stems").log, which an earlier run kept" "$work/$case.err" ||
  fail "the line does not say what went ($gone_old parts, the oldest): $(cat "$work/$case.err")"
# The oldest went; what stays fits 10 % of the filesystem.
tail -n "$kept_old" "$work/old-stems" | while read -r stem; do
  [ -e "$logs/$stem.log.zst" ] || fail "$stem went, but an older part stayed"
done
used=$(find "$logs" -maxdepth 1 -name '2*' -printf '%s\n' | awk '{ s += $1 } END { print s }')
[ "$used" -le $((16 * 1024 * 1024 / 10)) ] || fail "$used bytes kept, over 10 % of 16 MiB"
# The writer said how far back that reaches at the rate of what it holds.
grep -q "the limits keep about .* of the stream: --max-use 1.6 MiB is reached first" "$work/$case.err" ||
  fail "no word of how far back the defaults keep: $(cat "$work/$case.err")"
echo "retention: MAX_AGE removes only what is older, the defaults say what they cut"
