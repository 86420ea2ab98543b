#!/usr/bin/env bash
# Builds the fuzz harnesses (fuzz/) with clang and libFuzzer, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each (or the one named) for a bounded time from its
# committed seed corpus (fuzz/corpus/NAME), the inputs of faults it found once (fuzz/regressions/
# NAME, never merged away) and a scratch corpus outside the clone, which keeps what earlier runs
# found. A crash, a sanitizer's report or a broken invariant fails the script;
# the input is saved and shown.
# Usage: scripts/fuzz.sh [--minutes N | --ci] [--merge] [HARNESS]
#        scripts/fuzz.sh --install-only | --build-only
#   --minutes N: N minutes each (default 5); --ci: 25 seconds each, as CI runs them: from a
#            fixed seed and an empty scratch corpus, so that a run here repeats what CI does
#            (finding new faults is the long runs' work; their inputs go to fuzz/regressions).
#   --merge: afterwards, adds what the scratch corpus covers beyond the committed one to it,
#            minimised (libFuzzer's -merge=1), for a commit.
# The scratch corpora, the logs and the saved inputs are under $TAPLINE_FUZZ_WORK (default
# ~/.cache/tapline-fuzz); a --ci run keeps its own in ci/ there, so that one run beside a long
# run writes over none of the long run's.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
. "$repo/scripts/common.sh"

seconds=300
ci=no
merge=no
only=
stop_after=
while [ $# -gt 0 ]; do
  case $1 in
    --minutes)
      [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || { echo "--minutes takes a whole number of minutes" >&2; exit 2; }
      seconds=$(($2 * 60))
      shift 2
      ;;
    --ci)
      seconds=25
      ci=yes
      shift
      ;;
    --merge)
      merge=yes
      shift
      ;;
    --install-only | --build-only)
      stop_after=${1#--}
      stop_after=${stop_after%-only}
      shift
      ;;
    -*)
      echo "usage: $0 [--minutes N | --ci] [--merge] [HARNESS]" >&2
      exit 2
      ;;
    *)
      only=$1
      shift
      ;;
  esac
done

# clang and its sanitizer and libFuzzer runtimes (Debian 12's clang is clang 14).
ensure_packages "${build_packages[@]}" clang libclang-rt-14-dev
[ "$stop_after" = install ] && exit 0

configure build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DTAPLINE_FUZZ=ON -DBUILD_TESTING=OFF \
  -DTAPLINE_HARDEN=OFF -DTAPLINE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
cmake --build "$repo/build-fuzz" -j "$(nproc)" --target fuzzers
[ "$stop_after" = build ] && exit 0

harnesses=()
for program in "$repo"/build-fuzz/fuzz/fuzz_*; do harnesses+=("$(basename "$program" | sed 's/^fuzz_//')"); done
if [ -n "$only" ]; then
  [ -x "$repo/build-fuzz/fuzz/fuzz_$only" ] ||
    { echo "no harness $only; there are: ${harnesses[*]}" >&2; exit 2; }
  harnesses=("$only")
fi

work=${TAPLINE_FUZZ_WORK:-${XDG_CACHE_HOME:-$HOME/.cache}/tapline-fuzz}
[ "$ci" = yes ] && work=$work/ci
mkdir -p "$work/artifacts"
# The harnesses that read real files write them to a scratch folder: in memory where there is
# one (a file rewritten on disk is flushed at every close, which would set the pace).
[ -w /dev/shm ] && export TMPDIR=/dev/shm
# A smaller quarantine than ASan's 256 MB: the readers' 64 KiB buffers, freed at every input,
# made recycling it most of a run's time; a use after free within the last 16 MB is still caught.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16}

failed=()
for name in "${harnesses[@]}"; do
  echo "== fuzz_$name, $seconds s"
  corpus=$repo/fuzz/corpus/$name
  regressions=$repo/fuzz/regressions/$name
  scratch=$work/corpus/$name
  seed=()
  if [ "$ci" = yes ]; then
    rm -rf "$scratch"
    seed=(-seed=1)
  fi
  mkdir -p "$corpus" "$scratch"
  inputs=("$scratch" "$corpus")
  [ -d "$regressions" ] && inputs+=("$regressions")
  log=$work/$name.log
  status=0
  # The first folder takes what the run finds; the committed one is only read. The outer
  # timeout is a way out should the run itself not end.
  TIMEFORMAT="fuzz_$name: CPU %U s user, %S s system, %R s elapsed"
  time timeout --kill-after=10 $((seconds + 120)) "$repo/build-fuzz/fuzz/fuzz_$name" \
    "${seed[@]}" -max_total_time="$seconds" -max_len=4096 -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/$name-" "${inputs[@]}" \
    >"$log" 2>&1 || status=$?
  grep -E '^#[0-9]+ +DONE' "$log" || true
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
  if [ "$status" -ne 0 ]; then
    failed+=("$name")
    echo "fuzz_$name FAILED (status $status):"
    grep -E -A30 'invariant broken|ERROR: (AddressSanitizer|libFuzzer|UndefinedBehaviorSanitizer)|runtime error|-t wrote' "$log" | head -60 || true
    { grep -oE 'Test unit written to [^ ]+' "$log" || true; } | sed 's/Test unit written to //' |
      while read -r input; do
        echo "the input, saved as $input:"
        od -A d -c "$input" | head -20 || true
      done
  fi
  if [ "$merge" = yes ] && [ "$status" -eq 0 ]; then
    merged=$(mktemp -d)
    "$repo/build-fuzz/fuzz/fuzz_$name" -merge=1 -max_len=4096 "$merged" "$corpus" "$scratch" \
      >"$work/$name.merge.log" 2>&1
    rm -f "$corpus"/*
    cp "$merged"/* "$corpus"/ 2>/dev/null || true
    rm -rf "$merged"
    echo "fuzz/corpus/$name: $(find "$corpus" -type f | wc -l) inputs, $(du -sh "$corpus" | cut -f1)"
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (logs in $work)"
  exit 1
fi
echo "fuzzing: ${harnesses[*]}: nothing found"
