#!/usr/bin/env bash
# Builds tapline and tapline-sim, then measures what TAPLINE_METRICS costs: the CPU of one
# update of the file, and the CPU of many taplines with and without it. Arguments go to
# metrics_cost.py (--count, --seconds, --rounds, ...).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
. "$repo/scripts/common.sh"
ensure_packages "${build_packages[@]}" python3

build="build-bench"
configure_and_build "$build" -DBUILD_TESTING=OFF >/dev/null
c++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -I"$repo/src" -I"$repo/common" \
  "$repo/bench/metrics_write.cpp" "$repo/common/metrics.cpp" "$repo/src/port_metrics.cpp" \
  -o "$repo/$build/metrics-write"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$repo/$build/metrics-write" "$dir"
python3 "$repo/bench/metrics_cost.py" --tapline "$repo/$build/src/tapline" \
  --sim "$repo/$build/sim/tapline-sim" "$@"
