# Shared by the set-up scripts: install missing Debian packages, configure and build.
# shellcheck shell=bash

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs whichever of the named Debian packages are missing.
ensure_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}"
  fi
}

build_packages=(cmake make g++ pkg-config libmodbus-dev libcli11-dev libzstd-dev libpcre2-dev
  libmosquitto-dev)

# configure DIR [cmake args...]: a Release build, as packagers and CI build it, unless the
# arguments choose another type.
configure() {
  local dir=$1
  shift
  # ccache, where it is installed, makes a second run of the same tree (CI again) quick.
  local launcher=()
  # Paths relative to the clone, so that a clone in another folder finds the same entries.
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=$repo
  fi
  cmake -S "$repo" -B "$repo/$dir" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" "$@" >/dev/null
}

# build DIR: builds what DIR was configured for, on every processor.
build() {
  cmake --build "$repo/$1" -j "$(nproc)"
}

# configure_and_build DIR [cmake args...]: both of the above.
configure_and_build() {
  configure "$@"
  build "$1"
}
