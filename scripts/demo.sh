#!/usr/bin/env bash
# Builds tapline and the controller simulator, then streams a sample device log through them
# over a real pseudo-terminal at 19200 baud, for a few seconds or until Ctrl-C.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
. "$repo/scripts/common.sh"

ensure_packages "${build_packages[@]}"
configure_and_build build-demo -DBUILD_TESTING=OFF >/dev/null

work=$(mktemp -d)
link="$work/controller"
"$repo/build-demo/sim/tapline-sim" --link "$link" --rate 600 \
  --port0 "$repo/examples/pump-station.log" >/dev/null 2>"$work/sim.log" &
sim=$!
cleanup() {
  kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  echo "--- simulator summary"
  cat "$work/sim.log"
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 50); do [ -e "$link" ] && break; sleep 0.1; done

echo "--- tapline $link 0   (the simulated controller's port 0; Ctrl-C ends it)"
timeout --foreground -s INT "${DEMO_SECONDS:-10}" "$repo/build-demo/src/tapline" "$link" 0 || true
