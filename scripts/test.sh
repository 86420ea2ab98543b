#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: a normal build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the installed Debian package.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
. "$repo/scripts/common.sh"

# zstd: the tests read compressed logs back with it; util-linux: mount, unshare and setpriv, for
# the tests' small filesystems and to run tapline as an ordinary user; systemd: systemd-analyze,
# and lintian, which the package check runs; prometheus: promtool, which checks the metrics file
# and the example alert rules; socat: the transparent gateway's chain and its example unit;
# tzdata: the zones tapline-log's tests read times in.
ensure_packages "${build_packages[@]}" libgtest-dev mbpoll dpkg-dev file man-db zstd util-linux \
  procps systemd python3 prometheus lintian socat tzdata

# Most tests spend their time waiting on real line timing, so several run at once. Those whose
# timing others would upset (labelled "alone") run first, one at a time, on a quiet machine: run
# after the others, they met the tail of their work (a loop-mounted filesystem's flush, say).
jobs=$(($(nproc) * 2))
run_tests() {
  ctest --test-dir "$1" --output-on-failure -L alone
  ctest --test-dir "$1" --output-on-failure -LE alone -j "$jobs"
}

# Our own builds treat every warning as an error; a packager's build does not.
echo "== build (Release) and test"
configure_and_build build -DTAPLINE_WERROR=ON
run_tests "$repo/build"

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
# Line tables only (-g1): the sanitizers' reports still name file and line, and the build, the
# longest step here, is much shorter than with full debug information. (-O1 would build faster
# still, but the simulator then falls behind real line timing at 115200 baud.)
configure_and_build build-asan -DTAPLINE_SANITIZE=ON -DTAPLINE_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
run_tests "$repo/build-asan"

echo "== package, install and run the installed programs"
"$repo/scripts/package-check.sh"

echo "== the service under a real systemd, in a container, with the package installed"
"$repo/scripts/systemd-lane.sh"

# The ARM lanes, with TAPLINE_CROSS=yes (.ci/run says whether CI runs them): armhf, the 32-bit
# one, cross-built, its whole suite under qemu and its package checked; arm64 built and packaged
# (its whole suite: ./scripts/cross.sh arm64).
if [ "${TAPLINE_CROSS:-no}" = yes ]; then
  "$repo/scripts/cross.sh" armhf
  "$repo/scripts/cross.sh" arm64 --no-tests
fi
