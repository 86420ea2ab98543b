#!/usr/bin/env bash
# The service under a real systemd: boots a Debian bookworm container (systemd-nspawn) with the
# package from ./build installed (scripts/package-check.sh builds it), and runs the scenarios of
# tests/systemd/ there against the units as the package ships them. The container runs cgroup v2,
# where systemd enforces the units' device and address rules.
# The container's tree (Debian's packages, without tapline) is kept in $TAPLINE_CI_CACHE
# (/var/cache/tapline-ci) for the next run on this machine; each run boots a copy-on-write layer
# over it, so the kept tree stays as it was made. With --tree, it only makes the tree.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
. "$repo/scripts/common.sh"

# mmdebstrap: the tree from Debian's packages; systemd-container: systemd-nspawn.
ensure_packages mmdebstrap systemd-container

debs=("$repo"/build/tapline_*.deb)
deb=${debs[-1]}
[ -f "$deb" ] || { echo "no package in $repo/build: run scripts/package-check.sh first"; exit 1; }

# What the tree holds: systemd to boot, what the package depends on and recommends, socat for the
# gateway unit, mosquitto (the broker, as its own unit) for the fleet's units, procps for the
# scenarios. A change to the list makes a new tree.
depends=$(dpkg-deb -f "$deb" Depends Recommends | sed 's/^[A-Za-z]*: //' | tr ',|' '\n\n' |
  sed 's/(.*)//; s/ //g' | grep -v '^$' | LC_ALL=C sort -u | paste -sd,)
packages="systemd,systemd-sysv,dbus,socat,mosquitto,procps,$depends"
suite=bookworm
key=$(printf '%s %s\n' "$suite" "$packages" | sha256sum | cut -c1-16)
cache=${TAPLINE_CI_CACHE:-/var/cache/tapline-ci}
tree=$cache/$suite-$key

work=$(mktemp -d /var/tmp/tapline-lane.XXXXXX)
cleanup() {
  umount "$work/root" 2>/dev/null || true
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

# The machine's own Debian sources (deb822 files if it has them, else one-line ones), which
# mmdebstrap reads from standard input: the tree comes from where the machine's packages come.
machine_sources() {
  local deb822=(/etc/apt/sources.list.d/*.sources)
  if [ -e "${deb822[0]}" ]; then
    cat "${deb822[@]}"
  else
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | grep '^deb '
  fi
}

if [ ! -d "$tree" ]; then
  echo "== container tree: Debian $suite with $packages"
  mkdir -p "$cache"
  # Docs, man pages and translations of Debian's packages are left out: a smaller tree, made
  # sooner. (Not of tapline's: the scenarios use its examples.)
  timeout 900 mmdebstrap --quiet --variant=minbase --include="$packages" --dpkgopt=force-unsafe-io \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*' \
    --customize-hook='rm "$1"/etc/dpkg/dpkg.cfg.d/99mmdebstrap' \
    "$suite" "$work/tree" - <<<"$(machine_sources)"
  # Made aside and moved into place whole: an interrupted run leaves no half tree to reuse.
  rm -rf "${cache:?}"/"$suite"-* 2>/dev/null || true
  mv "$work/tree" "$tree"
fi

# --tree: the tree made (or found) and nothing booted, so that it can be made while other work runs.
[ "${1:-}" != --tree ] || exit 0

echo "== boot $(basename "$deb") under systemd in a container"
mkdir -p "$work/upper" "$work/scratch" "$work/root"
if ! mount -t overlay overlay -o "lowerdir=$tree,upperdir=$work/upper,workdir=$work/scratch" \
  "$work/root" 2>/dev/null; then
  # No overlay filesystem here: a copy (shared blocks where the filesystem can).
  rmdir "$work/root"
  cp -a --reflink=auto "$tree" "$work/root"
fi
root=$work/root
cp "$deb" "$root/tmp/tapline.deb"
chroot "$root" dpkg -i /tmp/tapline.deb >/dev/null
rm "$root/tmp/tapline.deb"
# mmdebstrap writes none, and tcp://localhost needs it.
printf '127.0.0.1\tlocalhost\n::1\tip6-localhost ip6-loopback\n' >"$root/etc/hosts"
echo tapline-lane >"$root/etc/hostname"
# A persistent journal: read from here when a scenario fails.
mkdir -p "$root/var/log/journal"
cp -r "$repo/tests/systemd" "$root/usr/local/lib/tapline-checks"
cp "$repo/examples/pump-station.log" "$root/usr/local/lib/tapline-checks/"
# The README, whose quick start the scenarios run as it is written.
cp "$repo/README.md" "$root/usr/local/lib/tapline-checks/"
cat >"$root/etc/systemd/system/tapline-checks.service" <<'EOF'
[Unit]
Description=The service's scenarios
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/usr/local/lib/tapline-checks/scenarios.sh
StandardOutput=append:/var/lib/tapline-checks/report
StandardError=append:/var/lib/tapline-checks/report
# Leaves the container with the scenarios' status, unless they reboot it.
ExecStopPost=/bin/sh -c 'test -e /run/tapline-checks-reboot || systemctl --no-block exit $EXIT_STATUS'
[Install]
WantedBy=multi-user.target
EOF
mkdir -p "$root/var/lib/tapline-checks"
ln -s /etc/systemd/system/tapline-checks.service \
  "$root/etc/systemd/system/multi-user.target.wants/tapline-checks.service"

# The scenarios may reboot the container (nspawn then ends with 133): it is booted again, a few
# times at most. Each boot is bounded.
boots=0
status=0
while :; do
  boots=$((boots + 1))
  status=0
  SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 timeout --kill-after=10 300 systemd-nspawn --quiet \
    --directory="$root" --machine=tapline-lane --register=no --keep-unit \
    --capability=CAP_BPF,CAP_PERFMON --system-call-filter=bpf --boot --console=read-only \
    -- systemd.show_status=no >"$work/console" 2>&1 </dev/null || status=$?
  [ "$status" -eq 133 ] && [ "$boots" -lt 4 ] || break
done
cat "$root/var/lib/tapline-checks/report" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
  echo "systemd lane: the container ended with status $status after $boots boots"
  echo "-- the container's journal, last lines:"
  journalctl --no-pager -D "$root/var/log/journal" -n 150 -o short-monotonic 2>/dev/null || tail -n 50 "$work/console"
  exit 1
fi
