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
trap 'rm -rf "$work"' EXIT
case=setup
fail() {
  echo "FAIL ($case): $*" >&2
  exit 1
}

# check UNIT SETTINGS: runs UNIT's ExecStartPre= with SETTINGS (lines of NAME=VALUE, as the
# unit's settings file has them) and the credentials in $work/credentials; its status in
# $status, what it said in $said.
check() {
  local unit=$contrib/$1 setting word name value expanded words=()
  local -A env=()
  while IFS= read -r setting; do
    for word in $setting; do env[${word%%=*}]=${word#*=}; done # Environment=: NAME=VALUE words
  done < <(sed -n 's/^Environment=//p' "$unit")
  while IFS= read -r setting; do
    [ -z "$setting" ] || env[${setting%%=*}]=${setting#*=}
  done <<<"$2"
  # The unit's words have no quotes: each is one word of the line.
  for word in $(sed -n 's/^ExecStartPre=//p' "$unit"); do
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
  [ "${words[0]}" = /usr/lib/tapline/tapline-fleet-service ] || fail "$1: ExecStartPre= runs ${words[0]}"
  words[0]=$contrib/tapline-fleet-service
  for ((i = 1; i < ${#words[@]}; i++)); do
    case ${words[i]} in
      /usr/bin/tapline-ship) words[i]=$ship ;;
      /usr/bin/tapline-collect) words[i]=$collect ;;
      --state=/var/lib/tapline-ship) words[i]=--state=$work/state ;;
      --root=/var/log/tapline-collect) words[i]=--root=$work/collected ;;
    esac
  done
  status=0
  said=$(CREDENTIALS_DIRECTORY=$work/credentials bash "${words[@]}" 2>&1) || status=$?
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

# No credentials folder at all (the program run by hand), and empty credentials: no option either.
case="empty credentials"
for credential in ca cert key password; do : >"$work/credentials/$credential"; done
check tapline-ship.service BROKER=mqtt://127.0.0.1
[ "$status" -eq 0 ] && [ -z "$said" ] || fail "status $status: $said"
rm -r "$work/credentials"
check tapline-collect.service BROKER=mqtt://127.0.0.1
[ "$status" -eq 0 ] && [ -z "$said" ] || fail "status $status: $said"
echo "ok: ${#cases[@]} settings through both units' checks; empty and missing credentials left out"
