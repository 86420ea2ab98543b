#!/bin/bash
# The writer's record of its parts, damaged or gone between two runs: the next start says so once,
# takes as its own what can be proven (the parts the record still names, and the one `current`
# leads to), keeps the limits on those, leaves every other log file as it is, and goes on writing:
# it never holds its input for ever, and never takes a damaged record for "nothing is mine" in
# silence. (It ignores SIGTERM, as the service wants: the bound on each run is a SIGKILL.)
# Usage: record_test.sh TAPLINE_WRITER
set -euo pipefail
writer=$1
work=$(mktemp -d)
# shellcheck source=tests/writer/lib.sh
. "$(dirname "$0")/lib.sh"

head -c 4096 /dev/urandom >"$work/first"  # 4 parts of 1 KiB
head -c 3072 /dev/urandom >"$work/second" # 3 more
record=.tapline-writer.parts

# NAME DAMAGE LINE OLD_PARTS_LEFT: how the record is damaged, what the start says of it, and how
# many of the first run's 4 parts are left after the second run with --keep 3.
cases=(
  "folder damage_folder a_folder,_not_the_writer's_record 3"
  "bad-line damage_line line_3_is_neither_+STEM_nor_-STEM 0"
  "emptied damage_empty it_lacks 3"
  "missing damage_missing no_record_of_what_was_written 4"
)
damage_folder() { rm "$1/$record" && mkdir "$1/$record"; }
damage_line() { sed -i '3i garbage' "$1/$record"; }
damage_empty() { : >"$1/$record"; }
damage_missing() { rm "$1/$record" "$1/current"; }

for row in "${cases[@]}"; do
  read -r case damage line left <<<"$row"
  line=${line//_/ }
  logs=$work/$case
  "$writer" --rotate 1K --compress no "$logs" <"$work/first" 2>"$work/$case.err" ||
    fail "the first writer failed"
  first_parts=$(log_files "$logs")
  [ "$(wc -l <<<"$first_parts")" -eq 4 ] || fail "not 4 parts: $first_parts"
  (cd "$logs" && sha256sum 2*.log) >"$work/$case.sums"
  "$damage" "$logs"
  status=0
  timeout -s KILL 20 "$writer" --rotate 1K --keep 3 --compress no "$logs" <"$work/second" \
    2>"$work/$case-again.err" || status=$?
  [ "$status" -eq 0 ] || fail "the writer ended with $status: $(cat "$work/$case-again.err")"
  [ "$(grep -c -- "$line" "$work/$case-again.err")" -eq 1 ] ||
    fail "not said once ($line): $(cat "$work/$case-again.err")"
  # The second stream whole, in the newest 3 parts; of the first, what the limits left of the
  # parts proven the writer's, and every part not proven so, untouched.
  new_parts=$(log_files "$logs" | tail -n 3)
  cmp <(while read -r f; do read_file "$f"; done <<<"$new_parts") "$work/second" ||
    fail "the second stream is not in the newest parts"
  old_left=$(log_files "$logs" | head -n -3 | wc -l)
  [ "$old_left" -eq "$left" ] || fail "$old_left of the first run's parts left, not $left: $(ls -a "$logs")"
  if [ "$old_left" -gt 0 ]; then
    (cd "$logs" && sha256sum --quiet --ignore-missing -c "$work/$case.sums") >&2 ||
      fail "a part of the first run changed"
  fi
  echo "$case: said once, $old_left of the first 4 parts left"
done
