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
# tzdata: the zones tapline-log's tests read times in; mmdebstrap and systemd-container: the
# systemd lane's tree and container (installed here with the rest, in one apt run); mosquitto:
# the fleet's broker; gdb: stops the collector at the instants a fleet case kills it; openssl:
# the fleet's security tests make their certificates with it.
ensure_packages "${build_packages[@]}" libgtest-dev mbpoll dpkg-dev file man-db zstd util-linux \
  procps systemd python3 prometheus lintian socat tzdata mmdebstrap systemd-container \
  mosquitto mosquitto-clients gdb openssl
# .ci/run installs every lane's packages first (apt takes a lock), then runs the lanes.
[ "${1:-}" = --install-only ] && exit 0

started=$SECONDS
phase() { printf '== %s (at %d:%02d)\n' "$*" $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60)); }

# Work that runs in the background, each in a process group of its own: ended with the script.
logs=$(mktemp -d)
background=()
cleanup() {
  for group in "${background[@]}"; do kill -- "-$group" 2>/dev/null || true; done
  rm -rf "$logs"
}
trap cleanup EXIT
# in_background NAME COMMAND...: runs COMMAND at the lowest priority, taking only what the rest
# leaves of the processors, its output in $logs/NAME; its process group id in $last_group.
in_background() {
  local name=$1
  shift
  # A session of its own, which the scheduler may make a group of its own (autogroup) with an
  # equal share of the processors: that group is given the lowest priority too.
  setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null; exec nice -n 19 "$@"' - "$@" \
    >"$logs/$name" 2>&1 &
  last_group=$!
  background+=("$last_group")
}
# pause [GROUP...], resume [GROUP...]: stops those process groups while the cases that must run
# alone run, and lets them go on; and with them the caller's own work beside these tests, if it
# names its process group in TAPLINE_PAUSE_GROUP (.ci/run's builds of the other lanes).
pause() {
  for group in "$@" ${TAPLINE_PAUSE_GROUP:-}; do kill -STOP -- "-$group" 2>/dev/null || true; done
}
resume() {
  for group in "$@" ${TAPLINE_PAUSE_GROUP:-}; do kill -CONT -- "-$group" 2>/dev/null || true; done
}
# finish GROUP NAME: waits for that background work, then shows its output.
finish() {
  local status=0
  wait "$1" || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$logs/$2"
    echo "$2 failed (status $status)"
    exit 1
  fi
  cat "$logs/$2"
}

# Most tests spend their time waiting on real line timing and on processes, so several run at
# once: two a processor (four, tried in whole runs, made timing checks fail, such as the
# writer's arrival times to a tenth of a second). Those whose timing others would upset
# (labelled "alone") run one at a time on a quiet machine, before anything runs beside them.
jobs=$(($(nproc) * 2))

# Our own builds treat every warning as an error; a packager's build does not.
configure build -DTAPLINE_WERROR=ON
# Line tables only (-g1): the sanitizers' reports still name file and line, and the build is
# much shorter than with full debug information. -O1, as the sanitizers advise, halves that
# build; the simulator keeps -O2, which real line timing needs.
configure build-asan -DTAPLINE_SANITIZE=ON -DTAPLINE_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"

# The build under AddressSanitizer and UndefinedBehaviorSanitizer runs from the start beside
# everything else, at the lowest priority: it takes what the Release build and its tests leave
# of the processors, and is paused while the tests that run alone run.
phase "build (Release), and the build under the sanitizers beside it"
in_background asan-build cmake --build "$repo/build-asan" -j "$(nproc)"
asan_build=$last_group
build build

# The docs first, as they are quick: a command in the README or docs/ that names a program, an
# option or a file that does not exist fails here.
phase "the docs' commands"
python3 "$repo/scripts/docs-check.py" "$repo/build"

phase "tests that run alone (Release)"
pause "$asan_build"
ctest --test-dir "$repo/build" --output-on-failure -L alone
resume "$asan_build"

phase "package, install and run the installed programs"
"$repo/scripts/package-check.sh"
# The systemd lane's container tree (mostly a download) is made meanwhile too.
in_background lane-tree "$repo/scripts/systemd-lane.sh" --tree
lane_tree=$last_group

phase "the other tests (Release)"
ctest --test-dir "$repo/build" --output-on-failure -LE alone -j "$jobs"

phase "the service under a real systemd, in a container, with the package installed"
finish "$lane_tree" lane-tree
"$repo/scripts/systemd-lane.sh"

phase "waiting for the build under the sanitizers"
finish "$asan_build" asan-build >/dev/null
phase "tests that run alone (sanitizers)"
pause
ctest --test-dir "$repo/build-asan" --output-on-failure -L alone
resume
phase "the other tests (sanitizers)"
ctest --test-dir "$repo/build-asan" --output-on-failure -LE alone -j "$jobs"
phase "done"

# The ARM lanes, with TAPLINE_CROSS=yes (.ci/run says whether CI runs them): armhf, the 32-bit
# one, cross-built, its whole suite under qemu and its package checked; arm64 built and packaged
# (its whole suite: ./scripts/cross.sh arm64).
if [ "${TAPLINE_CROSS:-no}" = yes ]; then
  "$repo/scripts/cross.sh" armhf
  "$repo/scripts/cross.sh" arm64 --no-tests
fi
