#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: a normal build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the installed Debian package.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
. "$repo/scripts/common.sh"

# apache2-utils: rotatelogs, which the service's log rotation runs; systemd: systemd-analyze,
# and lintian, which the package check runs; util-linux: unshare and setpriv, with which a test
# runs tapline as an ordinary user; ccache keeps CI's rebuilds short.
ensure_packages "${build_packages[@]}" libgtest-dev mbpoll dpkg-dev file man-db apache2-utils \
  procps systemd python3 lintian util-linux ccache

# Our own builds treat every warning as an error; a packager's build does not.
echo "== build (Release) and test"
configure_and_build build -DTAPLINE_WERROR=ON
ctest --test-dir "$repo/build" --output-on-failure

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
configure_and_build build-asan -DTAPLINE_SANITIZE=ON -DTAPLINE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$repo/build-asan" --output-on-failure

echo "== package, install and run the installed programs"
"$repo/scripts/package-check.sh"
