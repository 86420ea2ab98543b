#!/usr/bin/env bash
# Cross-builds tapline for an ARM gateway (armhf or arm64) on an amd64 Debian machine, runs the
# whole test suite on the built programs under qemu's user-mode emulation, and builds the Debian
# package for that architecture, checked by lintian and run under qemu from the package's files.
# Usage: scripts/cross.sh armhf|arm64 [--no-tests] [--build-only | --install-only]
#   --no-tests: the programs built (not the tests) and packaged only (.ci/run does so for arm64).
#   --build-only, --install-only: stop after the build, or after installing what it needs (.ci/run
#   installs every lane's packages first, then builds beside the native tests).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
. "$repo/scripts/common.sh"

arch=${1:-}
run_tests=yes
stop_after=
for option in "${@:2}"; do
  case $option in
    --no-tests) run_tests=no ;;
    --build-only) stop_after=build ;;
    --install-only) stop_after=install ;;
    *)
      echo "usage: $0 armhf|arm64 [--no-tests] [--build-only | --install-only]" >&2
      exit 2
      ;;
  esac
done
case $arch in
  armhf) triplet=arm-linux-gnueabihf qemu=arm ;;
  arm64) triplet=aarch64-linux-gnu qemu=aarch64 ;;
  *)
    echo "usage: $0 armhf|arm64 [--no-tests] [--build-only | --install-only]" >&2
    exit 2
    ;;
esac
build=build-$arch

# The target's libraries beside the machine's own (multiarch), its compilers, and qemu, which
# binfmt_misc runs for the target's programs whoever starts them: ctest, the test scripts, the
# tests' own child processes. qemu needs the target's libstdc++ and C library to run them.
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  as_root dpkg --add-architecture "$arch"
  as_root apt-get update -qq
fi
ensure_packages cmake make pkg-config libcli11-dev "crossbuild-essential-$arch" qemu-user-static \
  binfmt-support "libmodbus-dev:$arch" "libzstd-dev:$arch" "libgtest-dev:$arch" "libpcre2-dev:$arch" "libmosquitto-dev:$arch" "libstdc++6:$arch"
# What the tests and the package check use on the machine itself, as scripts/test.sh says.
ensure_packages mbpoll dpkg-dev file zstd util-linux procps python3 prometheus lintian socat tzdata \
  mosquitto mosquitto-clients

binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/status" ] || as_root mount binfmt_misc -t binfmt_misc "$binfmt"
[ "$(head -n 1 "$binfmt/qemu-$qemu" 2>/dev/null)" = enabled ] || as_root update-binfmts --enable "qemu-$qemu"
[ "$(head -n 1 "$binfmt/qemu-$qemu" 2>/dev/null)" = enabled ] ||
  { echo "binfmt_misc does not run $arch programs through qemu-$qemu-static"; exit 1; }
[ "$stop_after" = install ] && exit 0

echo "== cross-build for $arch ($triplet)"
# Without the tests, their build (two thirds of it) is left out too.
configure_and_build "$build" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/cross-debian.cmake" \
  -DTAPLINE_TARGET_TRIPLET="$triplet" -DTAPLINE_WERROR=ON \
  -DBUILD_TESTING="$([ "$run_tests" = yes ] && echo ON || echo OFF)"
file -L "$repo/$build/src/tapline" | grep -q "ELF 32-bit LSB.*ARM\|ELF 64-bit LSB.*ARM aarch64" ||
  { echo "the built tapline is not an $arch program: $(file -L "$repo/$build/src/tapline")"; exit 1; }
[ "$stop_after" = build ] && exit 0

if [ "$run_tests" = yes ]; then
  echo "== the whole test suite under qemu ($arch)"
  # Tells the tests whose margins real line timing needs that they run emulated (each says how
  # it widens them); tests that no margin concerns run unchanged.
  export TAPLINE_TEST_EMULATED=$arch
  # As scripts/test.sh runs them: those that must run alone first, on a quiet machine.
  ctest --test-dir "$repo/$build" --output-on-failure -L alone
  ctest --test-dir "$repo/$build" --output-on-failure -LE alone -j "$(($(nproc) * 2))"
fi

echo "== package ($arch)"
(cd "$repo/$build" && cpack -G DEB >/dev/null)
deb=$(ls "$repo/$build"/tapline_*_"$arch".deb)
echo "built $(basename "$deb"): Architecture $(dpkg-deb -f "$deb" Architecture), Depends $(dpkg-deb -f "$deb" Depends)"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || { echo "the package is not labelled $arch"; exit 1; }
# No error and no warning.
lintian_out=$(lintian --fail-on "error,warning" --show-overrides "$deb" 2>/dev/null) || {
  echo "lintian $(basename "$deb"):"
  lintian --show-overrides "$deb" || true
  exit 1
}
echo "lintian: no error, no warning${lintian_out:+; also:}"
[ -z "$lintian_out" ] || echo "$lintian_out"
# On a 32-bit system also lintian's experimental check that every program was built for large
# files (an information tag, shown only when asked for).
if [ "$arch" = armhf ]; then
  # An override (packaging/lintian-overrides) must say why; it is shown, not hidden.
  lfs=$(lintian -E -I --show-overrides --tags binary-file-built-without-LFS-support "$deb" 2>/dev/null)
  ! grep -qv -e '^O: ' -e '^N: ' <<<"$lfs" || { echo "lintian: $lfs"; exit 1; }
  echo "lintian -E: every program built with large-file support${lfs:+, but for the override below, which says why}"
  [ -z "$lfs" ] || echo "$lfs"
fi

# The packaged programs, under qemu from the package's own files: the simulator's sample log
# through tapline, kept by the writer and read back by tapline-log.
work=$(mktemp -d)
# The programs stopped may still be writing into it for a moment: removed once they are done.
trap 'kill $(jobs -p) 2>/dev/null; for _ in $(seq 50); do rm -rf "$work" 2>/dev/null && break; sleep 0.1; done' EXIT
dpkg-deb -x "$deb" "$work/root"
bin=$work/root/usr/bin
sample=$repo/examples/pump-station.log
"$bin/tapline-sim" --no-pace --link "$work/ctl" --port0 "$sample" >/dev/null 2>&1 &
for _ in $(seq 100); do [ -e "$work/ctl" ] && break; sleep 0.1; done
"$bin/tapline" "$work/ctl" 0 | "$bin/tapline-writer" --rotate 4K "$work/logs" &
expected=$(($(stat -c %s "$sample") / 2 * 2)) # an odd last byte waits for its pair
read_kept() { "$bin/tapline-log" "$work/logs" 2>/dev/null | head -c "$expected"; }
for _ in $(seq 200); do [ "$(read_kept | wc -c)" -ge "$expected" ] && break; sleep 0.1; done
cmp <(read_kept) <(head -c "$expected" "$sample") ||
  { echo "the packaged programs did not keep the sample log intact"; exit 1; }
echo "the packaged $arch programs streamed, kept and read back $expected bytes intact under qemu"
