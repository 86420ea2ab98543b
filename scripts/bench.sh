#!/usr/bin/env bash
# Installs what the benchmark needs, builds tapline, tapline-sim and the bare client, measures
# them, and writes docs/benchmarks.md and docs/benchmarks.png. Arguments go to run_bench.py.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
. "$repo/scripts/common.sh"

# python3-serial-asyncio: pymodbus only recommends it, but its serial client will not load without it.
ensure_packages "${build_packages[@]}" python3 python3-pymodbus python3-serial-asyncio gnuplot-nox

build=build-bench
configure_and_build "$build" -DBUILD_TESTING=OFF >/dev/null
c++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror "$repo/bench/bare_client.cpp" \
  -o "$repo/$build/bare-client"

# Debian's own interpreter, which has python3-pymodbus, whatever else is first on PATH.
/usr/bin/python3 "$repo/bench/run_bench.py" --tapline "$repo/$build/src/tapline" \
  --sim "$repo/$build/sim/tapline-sim" --bare "$repo/$build/bare-client" "$@"
