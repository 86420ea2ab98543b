#!/bin/bash
# The fleet's units' check before the start, as systemd runs it: each unit's own ExecStartPre=
# line, its settings expanded as systemd expands them (${NAME} one argument, empty or not; $NAME
# split at spaces; Environment= first, then the settings), through the launcher
# (contrib/tapline-fleet-service) into the real program with --check.
# - A setting left out or set to nothing takes the program's default; a refused one is one line
#   naming it and status 78.
# - The credentials systemd hands over for files the host does not have (the unit's
#   SetCredential= default, a line end alone) and empty ones are no option at all.
# Usage: service_test.sh TAPLINE_SHIP TAPLINE_COLLECT CONTRIB
set -euo pipefail
ship=$1 collect=$2 contrib=$3
work=$(mktemp -d)
pid= # a program run here, ended with the test whatever happens
trap '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT
case=setup
fail() {
  echo "FAIL ($case): $*" >&2
  exit 1
}

# command_line UNIT LINE SETTINGS: the words of UNIT's LINE (ExecStartPre=/ for the check,
# ExecStart=, ExecStartPre=+ or ExecStopPost=+ for the metrics link), its settings expanded from
# SETTINGS (lines of NAME=VALUE, as the unit's settings file has them), in $words; the unit's
# Environment= and the settings, as systemd gives them to the command, in $assignments. The
# installed paths are this build's and this test's.
command_line() {
  local unit=$contrib/$1 setting word name value expanded line
  local -A env=()
  while IFS= read -r setting; do
    for word in $setting; do env[${word%%=*}]=${word#*=}; done # Environment=: NAME=VALUE words
  done < <(sed -n 's/^Environment=//p' "$unit")
  while IFS= read -r setting; do
    [ -z "$setting" ] || env[${setting%%=*}]=${setting#*=}
  done <<<"$3"
  assignments=()
  for name in "${!env[@]}"; do assignments+=("$name=${env[$name]}"); done
  line=$(grep -- "^$2" "$unit" | head -n 1) || fail "$1 has no $2 line"
  line=${line#*=}
  line=${line#+}
  line=${line#-} # "+-": full privileges, a failure ignored
  words=()
  # The unit's words have no quotes: each is one word of the line.
  for word in $line; do
    if [[ $word =~ ^\$([A-Z_]+)$ ]]; then
      # shellcheck disable=SC2206 # split at spaces, as systemd splits $NAME
      words+=(${env[${BASH_REMATCH[1]}]:-})
      continue
    fi
    expanded=$word
    while [[ $expanded =~ \$\{([A-Z_]+)\} ]]; do
      name=${BASH_REMATCH[1]}
      value=${env[$name]:-}
      expanded=${expanded/"\${$name}"/$value}
    done
    words+=("$expanded")
  done
  [ "${words[0]}" = /usr/lib/tapline/tapline-fleet-service ] || fail "$1: $2 runs ${words[0]}"
  words[0]=$contrib/tapline-fleet-service
  for ((i = 1; i < ${#words[@]}; i++)); do
    case ${words[i]} in
      /usr/bin/tapline-ship) words[i]=$ship ;;
      /usr/bin/tapline-collect) words[i]=$collect ;;
      --state=/var/lib/tapline-ship) words[i]=--state=$work/state ;;
      --root=/var/log/tapline-collect) words[i]=--root=$work/collected ;;
      /var/lib/prometheus/node-exporter) words[i]=$folder ;;
    esac
  done
}

# check UNIT SETTINGS: runs UNIT's ExecStartPre= check with SETTINGS and the credentials in
# $work/credentials, in the runtime folder $runtime (none if empty); its status in $status, what
# it said in $said.
runtime=$work/run
folder=$work/node-exporter # node_exporter's folder
check() {
  command_line "$1" ExecStartPre=/ "$2"
  [ -z "$runtime" ] || assignments+=("RUNTIME_DIRECTORY=$runtime")
  status=0
  said=$(env -u RUNTIME_DIRECTORY "${assignments[@]}" CREDENTIALS_DIRECTORY="$work/credentials" \
    bash "${words[@]}" 2>&1) || status=$?
}

# Every credential as systemd hands it over when the host has no such file.
mkdir "$work/credentials"
for credential in ca cert key password; do printf '\n' >"$work/credentials/$credential"; done

# unit | settings (";" between lines) | status | what the one line names ("" for silence)
cases=(
  "tapline-ship.service|BROKER=mqtt://127.0.0.1|0|"
  "tapline-ship.service|BROKER=mqtt://127.0.0.1;USERNAME=;HOST=;PREFIX=;INSTANCES=--all|0|"
  "tapline-ship.service|BROKER=mqtt://127.0.0.1;INSTANCES=pumps-0 pumps-1|0|"
  "tapline-ship.service|BROKER=mqtt://127.0.0.1;HOST=gateway-7;PREFIX=site-a|0|"
  "tapline-ship.service|BROKER=mqtt:/127.0.0.1|78|mqtt:/127.0.0.1"
  "tapline-ship.service|BROKER=|78|--broker"
  "tapline-ship.service|BROKER=mqtt://127.0.0.1;PREFIX=a/b|78|a/b"
  "tapline-ship.service|BROKER=mqtt://127.0.0.1;HOST=a b|78|"
  "tapline-ship.service|BROKER=mqtt://127.0.0.1;INSTANCES=|78|--all"
  "tapline-collect.service|BROKER=mqtt://127.0.0.1|0|"
  "tapline-collect.service|BROKER=mqtt://127.0.0.1;USERNAME=;PREFIX=;CLIENT_ID=|0|"
  "tapline-collect.service|BROKER=mqtt://127.0.0.1;PREFIX=site-a;CLIENT_ID=central-2|0|"
  "tapline-collect.service|BROKER=localhost|78|localhost"
  "tapline-collect.service|BROKER=mqtt://127.0.0.1;PREFIX=a/b|78|a/b"
  "tapline-ship.service|BROKER=mqtt://127.0.0.1;METRICS=yes|0|"
  "tapline-ship.service|BROKER=mqtt://127.0.0.1;METRICS=|0|"
  "tapline-ship.service|BROKER=mqtt://127.0.0.1;METRICS=maybe|78|METRICS=maybe"
  "tapline-collect.service|BROKER=mqtt://127.0.0.1;METRICS=yes|0|"
  "tapline-collect.service|BROKER=mqtt://127.0.0.1;METRICS=no|0|"
  "tapline-collect.service|BROKER=mqtt://127.0.0.1;METRICS=YES|78|METRICS=YES"
  "tapline-collect.service|BROKER=localhost;METRICS=yes|78|localhost"
)
for row in "${cases[@]}"; do
  IFS='|' read -r unit settings expected names <<<"$row"
  case="$unit $settings"
  check "$unit" "${settings//;/$'\n'}"
  [ "$status" -eq "$expected" ] || fail "status $status, not $expected: $said"
  if [ "$expected" -eq 0 ]; then
    [ -z "$said" ] || fail "said: $said"
  else
    [ "$(grep -c . <<<"$said")" -eq 1 ] || fail "not one line: $said"
    [[ $said == *"$names"* ]] || fail "the line does not name $names: $said"
  fi
done
[ -d "$work/state" ] && [ -d "$work/collected" ] || fail "the checks did not make the state folder and the root"

# METRICS=yes with no runtime folder from systemd: refused, as no file could be kept.
case="no RUNTIME_DIRECTORY"
runtime=
check tapline-ship.service $'BROKER=mqtt://127.0.0.1\nMETRICS=yes'
[ "$status" -eq 78 ] && [ "$(grep -c . <<<"$said")" -eq 1 ] && [[ $said == *RUNTIME_DIRECTORY* ]] ||
  fail "status $status: $said"
runtime=$work/run

# No credentials folder at all (the program run by hand), and empty credentials: no option either.
case="empty credentials"
for credential in ca cert key password; do : >"$work/credentials/$credential"; done
check tapline-ship.service BROKER=mqtt://127.0.0.1
[ "$status" -eq 0 ] && [ -z "$said" ] || fail "status $status: $said"
rm -r "$work/credentials"
check tapline-collect.service BROKER=mqtt://127.0.0.1
[ "$status" -eq 0 ] && [ -z "$said" ] || fail "status $status: $said"
# A unit's metrics lines (the link before the start, its removal after the stop) with METRICS and
# node_exporter's folder as given; its status in $status, what it said in $said.
metrics_line() {
  command_line "$1" "$2" "BROKER=mqtt://127.0.0.1:1
METRICS=$3"
  status=0
  said=$(env "${assignments[@]}" RUNTIME_DIRECTORY="$runtime" bash "${words[@]}" 2>&1) || status=$?
}

# METRICS=yes, as the units run it: the link in node_exporter's folder before the start; the
# program's figures through it while it runs (the broker unreachable: it keeps trying, and
# counting), readable by node_exporter's own user though the unit's UMask= is 0077, and valid
# for node_exporter; the link gone after the stop.
mkdir "$folder" "$work/gateway"
for unit in tapline-ship tapline-collect; do
  case="$unit METRICS=yes"
  runtime=$work/run-$unit link=$folder/$unit.prom
  mkdir "$runtime"
  metrics_line "$unit.service" ExecStartPre=+ yes
  [ "$status" -eq 0 ] && [ -z "$said" ] || fail "the link: status $status: $said"
  [ "$(readlink "$link")" = "$runtime/$unit.prom" ] || fail "the link: $(ls -l "$folder")"
  command_line "$unit.service" ExecStart= $'BROKER=mqtt://127.0.0.1:1\nMETRICS=yes'
  [ "$unit" = tapline-collect ] || words+=("--root=$work/gateway") # not this machine's instances
  (
    umask 077
    exec env "${assignments[@]}" RUNTIME_DIRECTORY="$runtime" CREDENTIALS_DIRECTORY="$work/credentials" \
      bash "${words[@]}"
  ) 2>"$work/$unit.said" &
  pid=$!
  for ((i = 0; i < 100; i++)); do
    [ ! -s "$link" ] || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null || fail "ended early: $(cat "$work/$unit.said")"
  figures=$(cat "$link" 2>/dev/null) || fail "nothing through the link in 10 s: $(cat "$work/$unit.said")"
  [ "$(stat -c %a "$runtime/$unit.prom")" = 644 ] || fail "the file is $(stat -c %a "$runtime/$unit.prom"), not 644"
  grep -q "^${unit//-/_}_[a-z_]*{" <<<"$figures" || fail "no ${unit//-/_}_ figures: $figures"
  promtool check metrics <<<"$figures" >"$work/promtool" 2>&1 || fail "promtool: $(cat "$work/promtool")"
  kill -TERM "$pid"
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && { kill -KILL "$pid"; fail "still running 5 s after SIGTERM"; }
  wait "$pid" || fail "status $? after SIGTERM: $(cat "$work/$unit.said")"
  pid=
  metrics_line "$unit.service" ExecStopPost=+ yes
  [ "$status" -eq 0 ] && [ ! -L "$link" ] || fail "after the stop: status $status, $(ls -l "$folder")"
done

# The link step otherwise: nothing with METRICS=no or without node_exporter's folder; a name taken
# by another's file or live link (a tapline@ instance named ship) is left as it is, before the
# start and after the stop, with one line; a link left behind pointing at nothing is replaced.
# what there is before | METRICS | folder | what there is after the start ("" none) | lines said
runtime=$work/run-tapline-ship link=$folder/tapline-ship.prom
: >"$work/another.prom"
link_cases=(
  "none|no|$folder||0"
  "none|yes|$work/absent||0"
  "file|yes|$folder|file|1"
  "another|yes|$folder|$work/another.prom|1"
  "gone|yes|$folder|$runtime/tapline-ship.prom|0"
)
for row in "${link_cases[@]}"; do
  IFS='|' read -r before metrics place after lines <<<"$row"
  case="the link: $before, METRICS=$metrics, $place"
  rm -f "$link"
  case $before in
    file) echo "tapline_other 1" >"$link" ;;
    another) ln -s "$work/another.prom" "$link" ;;
    gone) ln -s "$work/gone/tapline.prom" "$link" ;;
  esac
  folder=$place
  metrics_line tapline-ship.service ExecStartPre=+ "$metrics"
  folder=$work/node-exporter
  [ "$status" -eq 0 ] && [ "$(grep -c . <<<"$said")" -eq "$lines" ] || fail "status $status: $said"
  [ "$lines" -eq 0 ] || [[ $said == *"$link"* ]] || fail "the line does not name $link: $said"
  case $after in
    "") [ ! -e "$link" ] && [ ! -L "$link" ] || fail "$(ls -l "$folder")" ;;
    file) [ "$(cat "$link")" = "tapline_other 1" ] && [ ! -L "$link" ] || fail "$(ls -l "$folder")" ;;
    *) [ "$(readlink "$link")" = "$after" ] || fail "$(ls -l "$folder")" ;;
  esac
  metrics_line tapline-ship.service ExecStopPost=+ "$metrics"
  [ "$status" -eq 0 ] || fail "the removal: status $status: $said"
  case $after in
    file) [ "$(cat "$link")" = "tapline_other 1" ] || fail "removed: $(ls -l "$folder")" ;;
    "$work/another.prom") [ "$(readlink "$link")" = "$after" ] || fail "removed: $(ls -l "$folder")" ;;
    *) [ ! -L "$link" ] || fail "left: $(ls -l "$folder")" ;;
  esac
done

echo "ok: ${#cases[@]} settings through both units' checks; empty and missing credentials left out; metrics linked, read and unlinked"
