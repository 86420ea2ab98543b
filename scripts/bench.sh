#!/usr/bin/env bash
# Installs what the benchmark needs, builds tapline and tapline-sim, measures them, and
# writes docs/benchmarks.md and docs/benchmarks.png. Extra arguments go to bench/run_bench.py.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
. "$repo/scripts/common.sh"

ensure_packages "${build_packages[@]}" python3 python3-pymodbus gnuplot-nox

configure_and_build build-bench -DBUILD_TESTING=OFF >/dev/null
python3 "$repo/bench/run_bench.py" --tapline "$repo/build-bench/src/tapline" \
  --sim "$repo/build-bench/sim/tapline-sim" "$@"
