#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: a normal build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the installed Debian package.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
. "$repo/scripts/common.sh"

ensure_packages "${build_packages[@]}" libgtest-dev mbpoll dpkg-dev file man-db python3

echo "== build and test"
configure_and_build build
ctest --test-dir "$repo/build" --output-on-failure

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
configure_and_build build-asan -DTAPLINE_SANITIZE=ON
ctest --test-dir "$repo/build-asan" --output-on-failure

echo "== package, install and run the installed programs"
"$repo/scripts/package-check.sh"
