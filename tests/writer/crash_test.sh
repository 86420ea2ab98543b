#!/bin/bash
# Crashes: tapline-writer is killed (SIGKILL) at random instants while it writes, rotates and
# compresses at full speed, then started again on the rest of the stream, many times over. After
# every crash the files must hold a prefix of the stream: what was written stays, once, in
# order. At the end, after a clean run, they must hold the whole stream, with no temporary and
# nothing plain but the newest file.
# Every sync takes 5 ms longer, as on a slow SD card (the preloaded SYNC_COUNTER), so that the
# writer spends a fair share of its time compressing and rotating, however fast this machine.
# Usage: crash_test.sh TAPLINE_WRITER SYNC_COUNTER
set -euo pipefail
writer=$1 counter=$2
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
# Through env, which becomes the writer: the pid that is killed is the writer's.
slowed_writer=(env SYNC_DELAY_MS=5 LD_PRELOAD="$counter" "$writer")
work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/lib.sh"
case=crash

logs=$work/logs
mkdir "$logs"
feed=$work/feed
head -c 9000000 /dev/urandom | base64 -w 0 >"$feed" # compressible, so compressing takes a while
size=$(stat -c %s "$feed")

rounds=30
written=0
in_compression=0
for ((round = 1; round <= rounds; round++)); do
  case="crash $round"
  newest=$(readlink "$logs/current" || true)
  # Half a megabyte more of the stream each time, four files: with the slowed syncs, about what
  # it writes and compresses by the latest kill (within 100 ms of its first file), so that some
  # runs end by themselves and later ones find work left.
  tail -c +$((written + 1)) "$feed" | head -c 512K |
    "${slowed_writer[@]}" --rotate 128K --keep 100000 "$logs" 2>>"$work/writer.err" &
  pid=$!
  started+=("$pid")
  # From its first new file (a sanitized build takes a while to start), a random instant.
  for ((tries = 0; tries < 2500; tries++)); do # 5 s at most, in steps far below the kills'
    [ "$(readlink "$logs/current")" != "$newest" ] && break
    { read -r _ _ state _ <"/proc/$pid/stat" && [ "$state" != Z ]; } 2>/dev/null || break # ended
    sleep 0.002
  done
  sleep "$(printf "0.%03d" $((RANDOM % 100)))"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$(find "$logs" -name '.*.log.zst')" ] && in_compression=$((in_compression + 1))
  read_back "$logs" >"$work/kept"
  now=$(stat -c %s "$work/kept")
  [ "$now" -ge "$written" ] || fail "$((written - now)) bytes written before were lost"
  cmp "$work/kept" <(head -c "$now" "$feed") || fail "the files are not the stream's first $now bytes"
  written=$now
done
[ "$in_compression" -gt 0 ] || fail "no kill in $rounds came during a compression"

case=end
tail -c +$((written + 1)) "$feed" | "${slowed_writer[@]}" --rotate 128K --keep 100000 "$logs" 2>>"$work/writer.err" ||
  fail "the last run failed"
cmp <(read_back "$logs") "$feed" || fail "the files are not the stream"
# Hidden: the writer's lock and record, which stay, and temporaries, which must not.
temporaries() { find "$logs" -name '.*' ! -name .tapline-writer.lock ! -name .tapline-writer.parts; }
[ -z "$(temporaries)" ] || fail "temporaries left: $(temporaries)"
# Every part has its times, compressed with it, each line whole: a kill leaves them behind the
# data at most, never torn nor ahead (the page cache keeps what was written).
for file in $(log_files "$logs"); do
  stem=${file%.log*}
  if [[ $file == *.zst ]]; then times=$stem.times.zst; else times=$stem.times; fi
  [ -e "$times" ] || fail "$file has no $(basename "$times")"
  covered=$(read_file "$times" | awk '!/^-?[0-9]+ [0-9]+$/ { exit 1 } { sum += $2 } END { print sum + 0 }') ||
    fail "$(basename "$times") has a line that does not parse"
  [ "$covered" -le "$(read_file "$file" | wc -c)" ] || fail "$(basename "$times") is ahead of its data"
done
[ "$(find "$logs" -name '*.times' | wc -l)" -eq 1 ] || fail "plain times beside compressed data"
plain=$(find "$logs" -name '*.log' | wc -l)
[ "$plain" -eq 1 ] || fail "$plain plain files, not just the newest"
# The README's reading, with no care for crashes, gives the same once the writer is done.
# shellcheck disable=SC2016 # expanded by the inner shell
env LC_ALL=C sh -c 'for f in "$1"/2*.log*; do case $f in *.zst) zstd -dcq "$f" ;; *) cat "$f" ;; esac; done' \
  sh "$logs" | cmp - "$feed" || fail "the README's reading differs"
echo "crashes: $rounds kills ($in_compression during a compression), $size bytes intact in $(log_files "$logs" | wc -l) files"
