#!/bin/bash
# A metrics file the writer cannot write (its folder is missing): said once on standard error,
# tried again each second, and written as soon as it can be; the data never waits for it.
# Usage: metrics_path_test.sh TAPLINE_WRITER
set -euo pipefail
writer=$1
work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/lib.sh"
case=metrics-path

mkdir "$work/logs"
head -c 20000 /dev/urandom >"$work/feed"
mkfifo "$work/input"
TAPLINE_METRICS=$work/later/writer.prom "$writer" "$work/logs" <"$work/input" \
  2>"$work/writer.err" &
pid=$!
started+=("$pid")
exec 3>"$work/input"
head -c 10000 "$work/feed" >&3
written() { [ "$(read_back "$work/logs" | wc -c)" -eq "$1" ]; }
wait_for 3 written 10000 || fail "the writer wrote $(read_back "$work/logs" | wc -c) of 10000 bytes"
sleep 2.5 # two more tries at least
told=$(grep -c 'cannot write metrics file' "$work/writer.err" || true)
[ "$told" -eq 1 ] || fail "the failing metrics path was told $told times, not once"

mkdir "$work/later"
wait_for 3 test -e "$work/later/writer.prom" || fail "the metrics file was not tried again"
tail -c +10001 "$work/feed" >&3
exec 3>&-
wait_for 5 gone "$pid" || fail "the writer did not end with its input"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "the writer ended with $status"
cmp <(read_back "$work/logs") "$work/feed" || fail "the files are not the stream"
[ "$(figure "$work/later/writer.prom" tapline_writer_bytes_written_total)" = 20000 ] ||
  fail "the last figures say $(figure "$work/later/writer.prom" tapline_writer_bytes_written_total) bytes, not 20000"
echo "metrics path: told once, written once it could be, the stream intact"
