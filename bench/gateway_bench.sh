#!/usr/bin/env bash
# Builds tapline and tapline-sim, then measures tapline through simulated Modbus TCP gateways on
# loopback: throughput at gateway timing beside the bound, CPU per tapline, and how many taplines
# one machine drains. Arguments go to gateway_bench.py (--seconds, --counts, --gateway-ms, ...).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
. "$repo/scripts/common.sh"
ensure_packages "${build_packages[@]}" python3

build="build-bench"
configure_and_build "$build" -DBUILD_TESTING=OFF >/dev/null
# Hundreds of taplines and simulators: more descriptors than a shell's default may allow.
ulimit -n 65536 2>/dev/null || true
python3 "$repo/bench/gateway_bench.py" --tapline "$repo/$build/src/tapline" \
  --sim "$repo/$build/sim/tapline-sim" "$@"
