#!/bin/bash
# docs_check_test.sh CHECK BUILD: scripts/docs-check.py passes the docs as they are, and fails a
# page for each kind of wrong name, saying which, while the same page written right passes.
set -euo pipefail
check=$1
build=$2
repo=$(cd "$(dirname "$check")/.." && pwd)
failures=0

# The docs as they are.
if ! out=$("$check" "$build" 2>&1); then
  echo "FAIL: the docs as they are: $out"
  failures=$((failures + 1))
fi

# A tree like ours, with pages of the cases' own and a changelog that may be changed.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for entry in "$repo"/*; do
  case $(basename "$entry") in README.md | packaging) ;; *) ln -s "$entry" "$work/" ;; esac
done
mkdir "$work/packaging"
cp "$repo/packaging/changelog" "$work/packaging/"

# case_of NAME WRONG RIGHT EXPECTED: a page whose block is WRONG fails, naming EXPECTED; the same
# page with RIGHT passes. The pages are checked together at the end, one run for each version.
cases=0
names=()
expected_of=()
# shellcheck disable=SC2016 # the backticks are the page's own
case_of() {
  cases=$((cases + 1))
  names+=("$1")
  expected_of+=("$4")
  printf '# Case\n\n```sh\n%s\n```\n' "$2" >"$work/wrong-$cases.md"
  printf '# Case\n\n```sh\n%s\n```\n' "$3" >"$work/right-$cases.md"
}

case_of "a program of ours misspelt" \
  'sudo tapline-logg pumps-0 -t' 'sudo tapline-log pumps-0 -t' 'tapline-logg: no such program'
case_of "a long option the reader lacks" \
  'tapline-log pumps-0 --sinse -1h' 'tapline-log pumps-0 --since -1h' 'tapline-log --sinse: no such option'
case_of "a long option with its value" \
  'tapline-log --output=jsonl pumps-0 --lsit' 'tapline-log --output=json pumps-0 --list' 'tapline-log --lsit: no such option'
case_of "a short option the writer lacks" \
  'tapline /tmp/ctl 0 | tapline-writer -Z /tmp/logs' 'tapline /tmp/ctl 0 | tapline-writer /tmp/logs' 'tapline-writer -Z: no such option'
case_of "an option to tapline, which takes none" \
  'tapline --baud 19200 /dev/ttyUSB0 0' 'tapline /dev/ttyUSB0 0 19200' 'tapline --baud: no such option'
case_of "a simulator's option after a pipe and a redirection" \
  'echo hi > /tmp/x && tapline-sim --port3 - --link /tmp/ctl' 'echo hi > /tmp/x && tapline-sim --port1 - --link /tmp/ctl' 'tapline-sim --port3'
case_of "a script that is not there" \
  './scripts/tests.sh' './scripts/test.sh' './scripts/tests.sh: no such file'
case_of "a script's option" \
  './scripts/cross.sh arm64 --no-test' './scripts/cross.sh arm64 --no-tests' './scripts/cross.sh --no-test: no such option'
case_of "an installed example that is not shipped" \
  'sudo cp /usr/share/doc/tapline/examples/tapline.cnf /etc/tapline/pumps-0.conf' \
  'sudo cp /usr/share/doc/tapline/examples/tapline.conf /etc/tapline/pumps-0.conf' 'tapline.cnf: no such file'
case_of "a file of the tree" \
  'tapline-sim --link /tmp/ctl --port0 examples/pump-station.txt &' \
  'tapline-sim --link /tmp/ctl --port0 examples/pump-station.log &' 'examples/pump-station.txt: no such file'
case_of "a unit that is not shipped" \
  'sudo systemctl enable --now tapline-gw@pumps' 'sudo systemctl enable --now tapline-gateway@pumps' 'no unit tapline-gw@.service'
case_of "a man page that is not there" 'man tapline-logs' 'man tapline-log' 'man tapline-logs: no such page'
case_of "an ssh command's program" \
  'ssh -t pumphouse sudo tapline-lg --all' 'ssh -t pumphouse sudo tapline-log --all' 'tapline-lg: no such program'
case_of "the build dependencies" \
  'sudo apt-get install cmake make g++ pkg-config libmodbus-dev libcli11-dev libzstd-dev' \
  "sudo apt-get install $(sed -n 's/^build_packages=(\(.*\))/\1/p' "$repo/scripts/common.sh")" \
  'leave out libpcre2-dev'
case_of "a relative path after cd into a build" \
  'cd docs && cat ./nothing.md' 'cd build && sudo apt-get install ./tapline_*.deb' './nothing.md: no such file'

# Links and their anchors, outside code.
for link in 'docs/nothing.md' 'docs/01-install.md#nothing'; do
  cases=$((cases + 1))
  names+=("a link to $link")
  expected_of+=("link to $link")
  printf '# Case\n\nSee [the page](%s).\n' "$link" >"$work/wrong-$cases.md"
  printf '# Case\n\nSee [the page](docs/01-install.md#which-package).\n' >"$work/right-$cases.md"
done

status=0
out=$("$check" "$build" --repo "$work" "$work"/right-*.md 2>&1) || status=$?
if [ "$status" -ne 0 ]; then
  echo "FAIL: the pages written right: status $status: $out"
  failures=$((failures + 1))
fi
status=0
out=$("$check" "$build" --repo "$work" "$work"/wrong-*.md 2>&1) || status=$?
[ "$status" -eq 1 ] || { echo "FAIL: the wrong pages gave status $status: $out"; failures=$((failures + 1)); }
for ((i = 1; i <= cases; i++)); do
  if ! grep -F -- "${expected_of[i - 1]}" <<<"$out" | grep -q "^wrong-$i.md:"; then
    echo "FAIL (${names[i - 1]}): wrong-$i.md not refused with '${expected_of[i - 1]}'"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || echo "docs-check said: $out"

# The changelog: one that does not name a program the package ships.
sed -i 's/tapline-writer/rotatelogs/g' "$work/packaging/changelog"
status=0
out=$("$check" "$build" --repo "$work" "$work/right-1.md" 2>&1) || status=$?
if [ "$status" -ne 1 ] || ! grep -qF "names no tapline-writer" <<<"$out"; then
  echo "FAIL (changelog): status $status: $out"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || exit 1
echo "docs-check passes the docs and fails each wrong name ($cases kinds, and the changelog)"
