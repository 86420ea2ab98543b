#!/usr/bin/env bash
# Installs what the benchmark needs, builds tapline, tapline-sim and the bare client, measures
# them, and writes docs/benchmarks.md and docs/benchmarks.png. Arguments go to run_bench.py.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
. "$repo/scripts/common.sh"

# python3-serial-asyncio: pymodbus only recommends it, but its serial client will not load without it.
ensure_packages "${build_packages[@]}" python3 python3-pymodbus python3-serial-asyncio gnuplot-nox \
  time zstd

build=build-bench
configure_and_build "$build" -DBUILD_TESTING=OFF >/dev/null
c++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror "$repo/bench/bare_client.cpp" \
  -o "$repo/$build/bare-client"

# Debian's own interpreter, which has python3-pymodbus, whatever else is first on PATH.
/usr/bin/python3 "$repo/bench/run_bench.py" --tapline "$repo/$build/src/tapline" \
  --sim "$repo/$build/sim/tapline-sim" --bare "$repo/$build/bare-client" "$@"

# The service's log writer, unpaced; its rows follow the report run_bench.py has just written.
echo "== tapline-writer"
rows=$("$repo/bench/writer_bench.sh" "$repo/$build/writer/tapline-writer")
echo "$rows"
cat >>"$repo/docs/benchmarks.md" <<EOF

## tapline-writer

\`bench/writer_bench.sh\`: 200 MB of a log-like text (lines like a pump station's status log,
with varied numbers) through a pipe into \`tapline-writer --rotate 10M\`, with compression on
(its default), into a folder on this machine's disk, as fast as it takes it. Each figure is
the median of three runs; each run's files are read back and checked to be the stream. The
time runs until the writer has ended: everything written, synced and compressed.

| figure | tapline-writer | goal | |
|---|---:|---|---|
$rows
EOF
