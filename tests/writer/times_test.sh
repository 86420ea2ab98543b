#!/bin/bash
# The times beside the data: every burst fed to tapline-writer must carry, in the times files,
# a time within 0.1 s of when the test wrote it, across rotations and compressions, and each
# part's times are compressed with it (limits_test.sh checks that they go with it). A crash
# (SIGKILL) that leaves the times behind the data, and then a power cut's loss that leaves them
# ahead of it, must not stop the next start from compressing that part with its times as they
# are and going on.
# Usage: times_test.sh TAPLINE_WRITER
set -euo pipefail
writer=$1
work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/lib.sh"

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

# The times of STEM in DIR, plain or compressed.
times_text() {
  if [ -e "$1/$2.times.zst" ]; then zstd -dcq -- "$1/$2.times.zst"; else cat -- "$1/$2.times"; fi
}

# Every stamp of the folder in stream order, as "OFFSET MS" (the stream offset of its first
# byte), after checking that each part's times cover exactly its data.
stream_stamps() {
  local dir=$1 file stem size offset=0 covered
  while IFS= read -r file; do
    stem=$(basename "$file")
    stem=${stem%%.*}
    size=$(read_file "$file" | wc -c)
    times_text "$dir" "$stem" >"$work/part.times"
    grep -qvE '^-?[0-9]+ [0-9]+$' "$work/part.times" && fail "$stem: a line that does not parse"
    covered=$(awk '{ sum += $2 } END { print sum + 0 }' "$work/part.times")
    [ "$covered" -eq "$size" ] || fail "$stem: times cover $covered bytes of $size"
    awk -v at="$offset" '{ print at, $1; at += $2 }' "$work/part.times"
    offset=$((offset + size))
  done < <(log_files "$dir")
}

# burst FILE: writes FILE to the writer at once (one write: under a pipe's atomic size) and
# notes "OFFSET SIZE MS" in $work/bursts.
written=0
burst() {
  local size
  size=$(stat -c %s "$1")
  echo "$written $size $(now_ms)" >>"$work/bursts"
  cat "$1" >&3
  written=$((written + size))
}

case=bursts
logs=$work/logs
: >"$work/bursts"
start_writer bursts --rotate 2K --sync 0.2 "$logs"
# A first burst that waits for the writer to be running (a sanitized build starts slowly): the
# time of a read, not of a start.
echo warm-up >"$work/warm"
cat "$work/warm" >>"$work/feed"
burst "$work/warm"
wait_for 10 test -s "$logs/current" || fail "the writer wrote nothing within 10 s"
: >"$work/bursts"
sleep 0.3
for ((i = 0; i < 10; i++)); do
  head -c $((200 + i * 130)) /dev/urandom | base64 -w 0 | head -c $((150 + i * 170)) >"$work/b$i"
  cat "$work/b$i" >>"$work/feed"
  burst "$work/b$i"
  sleep 0.3 # longer than a stamp lasts, and than the writer lets a trickle rest
done
exec 3>&-
wait "$pid" || fail "the writer ended with $?"
cmp <(read_back "$logs") "$work/feed" || fail "the files are not the stream"
[ -z "$(find "$logs" -name '.*.zst')" ] || fail "temporaries left"
parts=$(log_files "$logs" | wc -l)
[ "$parts" -ge 4 ] || fail "only $parts parts: no rotation to test across"
# Compressed with their data, and only then: the newest part alone is plain, times and all.
[ "$(find "$logs" -name '*.times.zst' | wc -l)" -eq "$((parts - 1))" ] || fail "not every compressed part has its times compressed"
[ "$(find "$logs" -name '*.times' | wc -l)" -eq 1 ] || fail "plain times beside compressed data"
stream_stamps "$logs" >"$work/stamps"
# Each burst's bytes: every stamp that covers one of them within 0.1 s of its write.
while read -r offset size ms; do
  awk -v from="$offset" -v to=$((offset + size)) -v ms="$ms" '
    { at[NR] = $1; time[NR] = $2 }
    END {
      at[NR + 1] = 1e18
      for (i = 1; i <= NR; i++) {
        if (at[i + 1] <= from || at[i] >= to) continue
        seen = 1
        if (time[i] - ms > 100 || ms - time[i] > 100) {
          printf "bytes %.0f-%.0f written at %.0f carry %.0f\n", from, to, ms, time[i]; bad = 1
        }
      }
      exit !seen || bad
    }' "$work/stamps" || fail "a burst's time is off by more than 0.1 s"
done <"$work/bursts"

case="crash, times behind"
logs=$work/crashed
: >"$work/bursts"
written=0
head -c 3000 /dev/urandom | base64 -w 0 | head -c 3000 >"$work/a"
head -c 1000 /dev/urandom | base64 -w 0 | head -c 1000 >"$work/b"
start_writer crash --sync 30 "$logs"
written_out() { [ "$(read_back "$logs" | wc -c)" -eq "$1" ]; }
burst "$work/a"
wait_for 10 written_out 3000 || fail "the first burst was not written"
sleep 0.3
burst "$work/b" # its stamp stays open: a sync or a later stamp would close it
wait_for 5 written_out 4000 || fail "the second burst was not written"
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
exec 3>&-
crashed=$(basename "$(log_files "$logs")" .log)
[ "$(awk '{ sum += $2 } END { print sum }' "$logs/$crashed.times")" -eq 3000 ] ||
  fail "the times do not stop at the first burst: $(cat "$logs/$crashed.times")"

case="power cut, times ahead"
cp "$logs/$crashed.times" "$work/crashed.times"
# The data's unsynced end lost, as a power cut would: the times now cover more than the data.
truncate -s 2990 "$logs/$crashed.log"
head -c 500 /dev/urandom | base64 -w 0 | head -c 500 >"$work/c"
start_writer restart --sync 30 "$logs"
burst "$work/c"
exec 3>&-
wait "$pid" || fail "the writer did not start again and end cleanly: $(cat "$work/restart.err")"
if [ ! -e "$logs/$crashed.log.zst" ] || [ ! -e "$logs/$crashed.times.zst" ]; then
  fail "the crashed part was not compressed with its times: $(ls "$logs")"
fi
[ ! -e "$logs/$crashed.times" ] || fail "the crashed part's plain times are left"
zstd -dcq "$logs/$crashed.times.zst" | cmp - "$work/crashed.times" || fail "the crashed part's times changed"
cmp <(read_back "$logs") <(head -c 2990 "$work/a" && cat "$work/c") || fail "the files are not the stream"
new=$(basename "$(log_files "$logs" | tail -1)" .log)
# (Read as soon as the writer runs: how soon after the write, a slow build's start decides.)
[ "$(awk -v ms="$(tail -1 "$work/bursts" | cut -d' ' -f3)" '$2 == 500 && $1 >= ms && $1 - ms < 10000' "$logs/$new.times")" ] ||
  fail "the new part's times are off: $(cat "$logs/$new.times")"
echo "times: 10 bursts within 0.1 s across $parts parts; a crash behind and a loss ahead both survive"
