# What every suite's test scripts share: a scratch folder removed at the end together with the
# processes started and the filesystems mounted, a failure that shows what the programs said,
# bounded waits, and a metrics file's figures. A suite's own lib.sh sources it; set `work` (a
# scratch folder) and `case` before.
# shellcheck shell=bash
: "${work:?set work before sourcing lib.sh}"

started=() # pids, killed at the end
mounts=()  # unmounted at the end
cleanup() {
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for mount in "${mounts[@]}"; do umount -l "$mount" 2>/dev/null || true; done
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work" # KEEP_WORK=1: left for a look after a failure
}
trap cleanup EXIT

# fail MESSAGE: says it, with the end of each program's standard error kept in $work/*.err.
fail() {
  echo "FAIL (${case:-setup}): $*" >&2
  for err in "$work"/*.err; do
    [ -s "$err" ] && { echo "--- $err" >&2; tail -n 20 "$err" >&2; }
  done
  exit 1
}

# wait_for SECONDS COMMAND...: true as soon as COMMAND is, false if it is not within SECONDS.
wait_for() {
  local tenths=$(($1 * 10)) i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

gone() { # PID has ended (a zombie nobody reaps counts as ended)
  local state
  state=$(ps -o stat= -p "$1") || return 0
  [[ $state == Z* ]]
}

# figure FILE NAME: the value of metric NAME's sample in the metrics file FILE (the first, if
# several), or nothing.
figure() {
  awk -v name="$2" '$1 == name || index($1, name "{") == 1 { print $NF; exit }' "$1" 2>/dev/null
}
