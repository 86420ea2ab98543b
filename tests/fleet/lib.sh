# What the fleet's tests share: a broker of their own (Debian's mosquitto on 127.0.0.1, a free
# port, persistence in the scratch folder), gateways fed through the real tapline-writer, and the
# shipper and collector as processes. Source it after setting `work`, `writer`, `log`, `ship` and
# `collect`.
# shellcheck shell=bash
# shellcheck source=tests/support/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/lib.sh"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

port=$(free_port)
broker_url=mqtt://127.0.0.1:$port

# start_broker [CONFIG LINES...]: mosquitto on $port, its pid in $broker_pid.
start_broker() {
  mkdir -p "$work/broker"
  {
    echo "listener $port 127.0.0.1"
    echo "allow_anonymous true"
    echo "persistence true"
    echo "persistence_location $work/broker/"
    # As whoever runs the test: run as root, mosquitto would become its own user, who cannot
    # write into the test's private folder, and its persistence would silently fail.
    echo "user $(id -un)"
    printf '%s\n' "$@"
  } >"$work/broker.conf"
  mosquitto -c "$work/broker.conf" >>"$work/broker.err" 2>&1 &
  broker_pid=$!
  started+=("$broker_pid")
  wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "the broker did not start"
}

# feed NAME LINES PAUSE: a writer of its own into $work/gw/NAME (more options after PAUSE), fed
# LINES lines, PAUSE seconds apart, in the background; the writer ends with its input.
feed() {
  local name=$1 lines=$2 pause=$3
  shift 3
  mkdir -p "$work/gw"
  (
    for ((i = 1; i <= lines; i++)); do
      printf '%s line %05d: %s\n' "$name" "$i" "$RANDOM$RANDOM$RANDOM"
      sleep "$pause"
    done
  ) | "$writer" "$@" "$work/gw/$name" 2>>"$work/writer-$name.err" &
  started+=("$!")
  feeders+=("$!")
}
feeders=()
wait_feeders() {
  for pid in "${feeders[@]}"; do wait "$pid" || fail "a writer failed"; done
  feeders=()
}

start_collector() {
  "$collect" --broker "$broker_url" --root "$work/central" "$@" 2>>"$work/collect.err" &
  collector_pid=$!
  started+=("$collector_pid")
}

echo 0123456789abcdef0123456789abcdef >"$work/machine-id"
# start_shipper ARGS...: $resend (3 s) sets --resend.
start_shipper() {
  "$ship" --broker "$broker_url" --host gw1 --root "$work/gw" --state "$work/state" \
    --machine-id-file "$work/machine-id" --batch 0.2 --resend "${resend:-3}" "$@" 2>>"$work/ship.err" &
  shipper_pid=$!
  started+=("$shipper_pid")
}

# elf_machine FILE: the machine an ELF file is built for (its header's e_machine field).
elf_machine() { od -An -t x2 -j 18 -N 2 "$1" | tr -d ' '; }

# The stream of each instance, as tapline-log gives it with its times, on the gateway and
# centrally.
same() { # INSTANCE
  "$log" -t --utc "$work/gw/$1" >"$work/gw-$1.txt" 2>/dev/null &&
    "$log" -t --utc "$work/central/gw1/$1" >"$work/central-$1.txt" 2>/dev/null &&
    [ -s "$work/gw-$1.txt" ] && cmp -s "$work/gw-$1.txt" "$work/central-$1.txt"
}
all_same() {
  for instance in "$@"; do same "$instance" || return 1; done
}
# expect_exact SECONDS INSTANCE...: each central stream equals its gateway's within SECONDS.
expect_exact() {
  local seconds=$1
  shift
  wait_for "$seconds" all_same "$@" && return 0
  for instance in "$@"; do
    same "$instance" && continue
    diff "$work/gw-$instance.txt" "$work/central-$instance.txt" | head -n 10 >&2
    fail "$instance: the central stream is not the gateway's"
  done
}

# status PID ERR: the status line PID writes into ERR on SIGUSR1.
status() {
  local before
  before=$(grep -c . "$2" || true)
  kill -USR1 "$1"
  wait_for 5 bash -c "[ \$(grep -c . '$2') -gt $before ]" || fail "no status line from $1"
  tail -n 1 "$2"
}
# count NAME LINE: the number before NAME in a status line ("12 gaps,").
count() { grep -oE "[0-9]+ $1[,;]" <<<"$2" | head -n 1 | cut -d' ' -f1; }

stop() { # PID...: SIGTERM, and each must end within 3 s
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    wait_for 3 gone "$pid" || fail "process $pid did not end at once on SIGTERM"
    wait "$pid" 2>/dev/null || true
  done
}

# figures_hold TABLE: each line of TABLE, "FILE NAME OP VALUE" (FILE: ship or collect, for
# $work/metrics/FILE.prom; OP: = > >= <), holds; what does not is said in $work/figures.why.
figures_hold() {
  local file name op value actual why=""
  while read -r file name op value; do
    [ -n "$file" ] || continue
    actual=$(figure "$work/metrics/$file.prom" "$name")
    if [ -z "$actual" ] || ! awk -v a="$actual" -v op="$op" -v b="$value" 'BEGIN {
        exit !((op == "=" && a == b) || (op == ">" && a > b) || (op == ">=" && a >= b) ||
               (op == "<" && a < b)) }'; then
      why+="$file: $name $op $value, but ${actual:-no sample}"$'\n'
    fi
  done <<<"$1"
  printf '%s' "$why" >"$work/figures.why"
  [ -z "$why" ]
}
# expect_figures SECONDS TABLE: figures_hold within SECONDS.
expect_figures() {
  wait_for "$1" figures_hold "$2" && return 0
  fail "the figures are not as they should be:"$'\n'"$(cat "$work/figures.why")"
}
