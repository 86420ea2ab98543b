#!/usr/bin/env bash
# Sourced by the fleet's benchmarks: a scratch folder in $work, removed at the end together with
# every process whose pid is in $pids, and a broker of their own on a free loopback port.

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# start_broker: mosquitto on $port, its pid in $broker, what it says in $work/broker.err. No
# limit on a client's queue: a collector is one client taking every gateway's messages. Run as
# whoever runs the benchmark: as root, mosquitto would become its own user, who cannot write its
# persistence into the scratch folder.
start_broker() {
  mkdir -p "$work/broker"
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location %s/\nmax_queued_messages 0\nuser %s\n' \
    "$port" "$work/broker" "$(id -un)" >"$work/broker.conf"
  mosquitto -c "$work/broker.conf" 2>"$work/broker.err" &
  broker=$!
  pids+=("$broker")
  local _
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$broker" 2>/dev/null || break
    sleep 0.1
  done
  echo "the broker did not start:" >&2
  cat "$work/broker.err" >&2
  exit 1
}
