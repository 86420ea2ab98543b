#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: a normal build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the installed Debian package.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
. "$repo/scripts/common.sh"

# zstd: the tests read compressed logs back with it; util-linux: mount, for the tests' small
# filesystems; systemd: systemd-analyze, which the package check runs on the installed unit;
# prometheus: promtool, which checks the metrics file and the example alert rules.
ensure_packages "${build_packages[@]}" libgtest-dev mbpoll dpkg-dev file man-db zstd util-linux \
  procps systemd python3 prometheus

echo "== build and test"
configure_and_build build
ctest --test-dir "$repo/build" --output-on-failure

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
configure_and_build build-asan -DTAPLINE_SANITIZE=ON
ctest --test-dir "$repo/build-asan" --output-on-failure

echo "== package, install and run the installed programs"
"$repo/scripts/package-check.sh"
