#!/bin/bash
# The clock stepped back an hour and forward again within one part, under the real writer (its
# wall clock moved by a preloaded shim while it runs). Once the part is compressed, its times
# still give zstd nothing but their text, and end with their span, which reaches back to the
# step; a window on the stepped bytes alone finds them, though the part's first and last times
# are an hour after them.
# Usage: clock_step_test.sh TAPLINE_WRITER TAPLINE_LOG CLOCK_SHIFT_PRELOAD
set -euo pipefail
writer=$1 reader=$2 shim=$3
work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/../writer/lib.sh"
# The shim is loaded ahead of the sanitizers' runtime in their build.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
logs=$work/logs
case=setup

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
at() { printf '@%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }
kept_at_least() { [ "$("$reader" "$logs" 2>/dev/null | wc -c)" -ge "$1" ]; }

# burst NAME BYTES: lines of that many bytes, written at once and kept in $work/NAME and
# $work/feed; waits until the folder holds them.
written=0
burst() {
  head -c $(($2 * 3 / 4)) /dev/urandom | base64 -w 60 >"$work/$1"
  cat "$work/$1" >&3
  cat "$work/$1" >>"$work/feed"
  written=$((written + $(wc -c <"$work/$1")))
  wait_for 5 kept_at_least "$written" || fail "the writer did not keep burst $1 within 5 s"
  sleep 0.3 # a stamp of its own for what comes next
}

echo 0 >"$work/shift"
TAPLINE_TEST_CLOCK_SHIFT_FILE=$work/shift LD_PRELOAD=$shim start_writer step --rotate 4K \
  --sync 0.1 "$logs"
case="clock stepped within a part"
burst before 600
echo -3600 >"$work/shift"
stepped_from=$(($(now_ms) - 3600000))
burst stepped 600
stepped_to=$(($(now_ms) - 3600000))
echo 0 >"$work/shift"
burst after 600
burst rotation 6000 # closes the part: it is compressed
exec 3>&-
wait "$pid" || fail "the writer ended with $?"

first=$(log_files "$logs" | sed -n 1p)
[[ $first == *.log.zst ]] || fail "the first part was not compressed: $(ls "$logs")"
times=${first%.log.zst}.times.zst
zstd -tq "$times" || fail "$times is not whole to zstd"
zstd -dcq "$times" >"$work/times"
grep -Evq '^-?[0-9]+ [0-9]+$' "$work/times" && fail "zstd gives more than the times' lines: $(cat -A "$work/times" | head)"
# The span frame: a skippable frame, the tag, then first, last, earliest and latest time.
python3 - "$times" "$work/times" <<'PY' || fail "the span at the end of $times is not its times'"
import struct, sys
tail = open(sys.argv[1], "rb").read()[-48:]
magic, size, tag, *span = struct.unpack("<II8sqqqq", tail)
ms = [int(line.split()[0]) for line in open(sys.argv[2])]
want = [ms[0], ms[-1], min(ms), max(ms)]
print(f"span {span}, times {want}")
sys.exit(0 if (magic, size, tag) == (0x184D2A5E, 40, b"tapspan1") and span == want else 1)
PY
span_ok=$(zstd -dcq "$times" | awk '{ print $1 }' | sort -n | sed -n '1p;$p' | tr '\n' ' ')

case=windows
"$reader" "$logs" | cmp - "$work/feed" || fail "the whole read is not the stream"
"$reader" --since "$(at $((stepped_from - 50)))" --until "$(at $((stepped_to + 50)))" "$logs" |
  cmp - "$work/stepped" || fail "the window on the stepped bytes is not them"
"$reader" --until "$(at $((stepped_to + 50)))" "$logs" | cmp - "$work/stepped" ||
  fail "--until an hour ago is not the stepped bytes"
echo "a part stepped back an hour and forward within it, compressed: its times from ${span_ok% }; windows find the stepped bytes"
