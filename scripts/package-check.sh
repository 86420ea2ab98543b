#!/usr/bin/env bash
# Builds the Debian package from ./build, installs it, and runs the installed programs:
# tapline's banner, the man pages, and a short stream from the installed simulator.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
. "$repo/scripts/common.sh"

(cd "$repo/build" && cpack -G DEB >/dev/null)
deb=$(ls "$repo"/build/tapline_*.deb)
echo "built $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"

# Debian's policy checks: no error and no warning. An override must say why in the overrides
# file (packaging/lintian-overrides); lintian lists what it overrode.
# (Its standard error only says that it would rather not run as root.)
lintian_out=$(lintian --fail-on error,warning --show-overrides "$deb" 2>/dev/null) || {
  echo "lintian $(basename "$deb"):"
  lintian --show-overrides "$deb" || true
  exit 1
}
echo "lintian: no error, no warning${lintian_out:+; also:}"
[ -z "$lintian_out" ] || echo "$lintian_out"
as_root apt-get install -y -qq --reinstall "$deb" >/dev/null

status=0
banner=$(tapline) || status=$?
[ "$status" -eq 255 ] || { echo "installed tapline: exit status $status, expected 255"; exit 1; }
grep -q "^TAPLINE compiled with libmodbus version $(pkg-config --modversion libmodbus) on " <<<"$banner" ||
  { echo "installed tapline: unexpected banner: $banner"; exit 1; }

# The service: the template unit where systemd looks for it, accepted by systemd-analyze (which
# needs no running systemd) for an instance, its launcher, and the examples.
unit=/usr/lib/systemd/system/tapline@.service
dpkg -L tapline | grep -qx "$unit" || { echo "the package has no $unit"; exit 1; }
for file in /usr/lib/tapline/tapline-service /usr/lib/tapline/tapline-fleet-service /usr/bin/tapline-writer /usr/bin/tapline-log \
  /usr/bin/tapline-ship /usr/bin/tapline-collect; do
  [ -x "$file" ] || { echo "installed $file is missing or not executable"; exit 1; }
done
for file in tapline.conf 70-ftdi-latency.rules 70-modemmanager-ignore.rules tapline.rules.yml \
  tapline-gateway@.service tapline-gateway.conf tapline-ship.conf tapline-collect.conf \
  mosquitto/tapline-fleet.conf mosquitto/tapline-fleet.acl; do
  [ -f "/usr/share/doc/tapline/examples/$file" ] || { echo "example $file not installed"; exit 1; }
done
verify=$(systemd-analyze verify tapline@example.service 2>&1) ||
  { echo "systemd-analyze verify tapline@example.service: $verify"; exit 1; }
[ -z "$verify" ] || { echo "systemd-analyze verify tapline@example.service: $verify"; exit 1; }
echo "installed $unit passes systemd-analyze verify"
# The fleet's units, as installed.
for unit in tapline-ship.service tapline-collect.service; do
  dpkg -L tapline | grep -qx "/usr/lib/systemd/system/$unit" || { echo "the package has no $unit"; exit 1; }
  verify=$(systemd-analyze verify "$unit" 2>&1) || { echo "systemd-analyze verify $unit: $verify"; exit 1; }
  [ -z "$verify" ] || { echo "systemd-analyze verify $unit: $verify"; exit 1; }
done
echo "installed tapline-ship.service and tapline-collect.service pass systemd-analyze verify"
# The example unit for a transparent gateway's pseudo-terminal, as a user copies it into place.
units=$(mktemp -d)
cp /usr/share/doc/tapline/examples/tapline-gateway@.service "$units/"
ln -s tapline-gateway@.service "$units/tapline-gateway@example.service"
status=0
verify=$(systemd-analyze verify "$units/tapline-gateway@example.service" 2>&1) || status=$?
rm -rf "$units"
if [ "$status" -ne 0 ] || [ -n "$verify" ]; then
  echo "systemd-analyze verify tapline-gateway@example.service: $verify"
  exit 1
fi
echo "example tapline-gateway@.service passes systemd-analyze verify"

# The installed changelog names every program the package ships.
changelog=/usr/share/doc/tapline/changelog.gz
[ -f "$changelog" ] || { echo "the package has no $changelog"; exit 1; }
for program in $(dpkg -L tapline | sed -n 's|^/usr/bin/||p'); do
  zcat "$changelog" | grep -qw -- "$program" ||
    { echo "$changelog does not name $program, which the package ships"; exit 1; }
done
echo "the installed changelog names every program in /usr/bin: $(dpkg -L tapline | sed -n 's|^/usr/bin/||p' | paste -sd' ')"

for page in $(dpkg -L tapline | grep '^/usr/share/man/man[1-9]/.*\.gz$'); do
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "man page $page: $warnings"; exit 1; }
done

work=$(mktemp -d)
# The programs stopped may still be writing into it for a moment: removed once they are done.
trap 'kill $(jobs -p) 2>/dev/null; for _ in $(seq 50); do rm -rf "$work" 2>/dev/null && break; sleep 0.1; done' EXIT
tapline-sim --no-pace --link "$work/ctl" --port0 "$repo/examples/pump-station.log" >/dev/null 2>&1 &
for _ in $(seq 50); do [ -e "$work/ctl" ] && break; sleep 0.1; done
TAPLINE_METRICS="$work/m.prom" tapline "$work/ctl" 0 >"$work/out" &
expected=$(($(stat -c %s "$repo/examples/pump-station.log") / 2 * 2))  # an odd last byte waits
for _ in $(seq 100); do [ "$(stat -c %s "$work/out")" -ge "$expected" ] && break; sleep 0.1; done
cmp -n "$expected" "$work/out" "$repo/examples/pump-station.log"
[ "$(stat -c %s "$work/out")" -eq "$expected" ]
echo "installed tapline streamed $expected bytes from the installed tapline-sim intact"

# Its metrics file: accepted by promtool, and counting the bytes that came out.
counted="tapline_bytes_written_total{device=\"$work/ctl\",port=\"0\"} $expected"
for _ in $(seq 30); do grep -qxF "$counted" "$work/m.prom" 2>/dev/null && break; sleep 0.1; done
promtool check metrics <"$work/m.prom"
grep -qxF "$counted" "$work/m.prom" || { echo "metrics file does not say $counted"; exit 1; }
promtool check rules /usr/share/doc/tapline/examples/tapline.rules.yml >/dev/null
echo "installed tapline's metrics file counts them; promtool accepts it and the example rules"

# The installed writer refuses what it cannot use, and keeps what it is given.
status=0
tapline-writer --rotate 10X "$work" 2>/dev/null || status=$?
[ "$status" -eq 78 ] || { echo "installed tapline-writer: a bad --rotate gave $status, not 78"; exit 1; }
mkdir "$work/logs"
tapline-writer --rotate 1K "$work/logs" <"$repo/examples/pump-station.log"
# Reading back without tapline, as docs/04-logs.md shows it.
# shellcheck disable=SC2016 # expanded by the inner shell
env LC_ALL=C sh -c 'for f in "$1"/2*.log*; do case $f in *.zst) zstd -dcq "$f" ;; *) cat "$f" ;; esac; done' \
  sh "$work/logs" | cmp - "$repo/examples/pump-station.log"
echo "installed tapline-writer kept the sample log intact in $(find "$work/logs" -name '2*.log*' | wc -l) files"

# The installed reader gives the same, whole and as its last lines, and refuses a time it cannot read.
tapline-log "$work/logs" | cmp - "$repo/examples/pump-station.log"
tapline-log -n 5 "$work/logs" | cmp - <(tail -n 5 "$repo/examples/pump-station.log")
status=0
tapline-log --since "half past three" "$work/logs" >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || { echo "installed tapline-log: a bad --since gave $status, not 2"; exit 1; }
echo "installed tapline-log read the folder back intact"
