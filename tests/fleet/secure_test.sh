#!/bin/bash
# The fleet on a broker set up as contrib/mosquitto's example says: TLS with client certificates
# from the fleet's CA, a password for each client, and the access list that keeps each gateway to
# its own topics. Debian's mosquitto runs that example, its paths and port made the test's own;
# the certificates are made here with openssl. Usage: secure_test.sh CASE WRITER LOG SHIP COLLECT
set -euo pipefail
case=$1 writer=$2 log=$3 ship=$4 collect=$5
work=$(mktemp -d)
example=$(cd "$(dirname "$0")/../../contrib/mosquitto" && pwd)
# shellcheck source=tests/fleet/lib.sh
source "$(dirname "$0")/lib.sh"
broker_url=mqtts://127.0.0.1:$port

# The fleet's CA, the broker's certificate for 127.0.0.1, one for each client; and a second CA
# with a client of its own, which the broker must not take.
pki=$work/pki
mkdir -p "$pki"
newkey=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
make_ca() { # NAME
  openssl req -x509 "${newkey[@]}" -days 2 -subj "/CN=$1" -keyout "$pki/$1.key" \
    -out "$pki/$1.crt" 2>>"$work/openssl.log"
}
make_cert() { # CA NAME [openssl req options...]
  local ca=$1 name=$2
  shift 2
  openssl req "${newkey[@]}" -subj "/CN=$name" -keyout "$pki/$name.key" -out "$pki/$name.csr" \
    "$@" 2>>"$work/openssl.log" &&
    openssl x509 -req -in "$pki/$name.csr" -CA "$pki/$ca.crt" -CAkey "$pki/$ca.key" \
      -CAcreateserial -days 2 -copy_extensions copy -out "$pki/$name.crt" 2>>"$work/openssl.log"
}
{
  make_ca ca && make_cert ca broker -addext subjectAltName=IP:127.0.0.1 &&
    for client in tapline-collect gw1 gw2; do make_cert ca "$client"; done &&
    make_ca other-ca && make_cert other-ca stranger
} || fail "openssl could not make the certificates: $(tail -n 3 "$work/openssl.log")"

# Each user's password, in the broker's file (hashed) and in a file of the client's own.
for user in tapline-collect gw1 gw2; do
  echo "secret of $user $RANDOM$RANDOM" >"$work/$user.password"
  chmod 600 "$work/$user.password"
  if [ -e "$work/passwd" ]; then create=(); else create=(-c); fi
  mosquitto_passwd "${create[@]}" -b "$work/passwd" "$user" "$(head -n 1 "$work/$user.password")" ||
    fail "mosquitto_passwd failed"
done

# The example's configuration and access list, with the test's paths and port; the persistence
# and user as lib.sh's broker has them.
start_secure_broker() {
  mkdir -p "$work/broker"
  sed -e "s|^listener 8883\$|listener $port 127.0.0.1|" \
    -e "s|/etc/mosquitto/ca_certificates/tapline-fleet-ca.crt|$pki/ca.crt|" \
    -e "s|/etc/mosquitto/certs/broker|$pki/broker|" \
    -e "s|/etc/mosquitto/tapline.passwd|$work/passwd|" \
    -e "s|/etc/mosquitto/tapline-fleet.acl|$example/tapline-fleet.acl|" \
    "$example/tapline-fleet.conf" | grep -v '^#' >"$work/broker.conf"
  if ! grep -q "^listener $port " "$work/broker.conf" || grep -q /etc/mosquitto "$work/broker.conf"; then
    fail "the example configuration no longer has the lines this test adapts"
  fi
  {
    echo "persistence true"
    echo "persistence_location $work/broker/"
    echo "user $(id -un)"
  } >>"$work/broker.conf"
  mosquitto -c "$work/broker.conf" >>"$work/broker.err" 2>&1 &
  broker_pid=$!
  started+=("$broker_pid")
  wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "the broker did not start"
}

# Each client's settings, as tapline-ship and tapline-collect take them: its certificate, key,
# name and password file.
user_settings() { # USER
  printf '%s\n' --cafile "$pki/ca.crt" --cert "$pki/$1.crt" --key "$pki/$1.key" --username "$1" \
    --password-file "$work/$1.password"
}
mapfile -t collector_auth < <(user_settings tapline-collect)
mapfile -t gw1_auth < <(user_settings gw1)
mapfile -t gw2_auth < <(user_settings gw2)

# ship_as NAME HOST SETTINGS...: a shipper of its own (state, errors in $work/ship-NAME.err).
ship_as() {
  local name=$1 host=$2
  shift 2
  "$ship" --broker "$broker_url" --host "$host" --root "$work/gw" --state "$work/state-$name" \
    --machine-id-file "$work/machine-id" --batch 0.2 --resend 3 "$@" 2>>"$work/ship-$name.err" &
  shipper_pid=$!
  started+=("$shipper_pid")
}

# mosquitto_pub's and mosquitto_sub's form of the same settings.
raw_settings() { # tapline's SETTINGS...
  local out=(-h 127.0.0.1 -p "$port")
  while [ $# -gt 0 ]; do
    case $1 in
    --username) out+=(-u "$2") ;;
    --password-file) out+=(-P "$(head -n 1 "$2")") ;;
    *) out+=("$1" "$2") ;;
    esac
    shift 2
  done
  printf '%s\n' "${out[@]}"
}

case $case in
tls_path)
  # The whole path over TLS with every client's certificate and password: writer folder,
  # tapline-ship, the broker, tapline-collect, the stream exact; nothing said about the broker.
  start_secure_broker
  start_collector "${collector_auth[@]}"
  ship_as gw1 gw1 "${gw1_auth[@]}" a
  feed a 200 0.02 --rotate 4K --keep 100
  wait_feeders
  expect_exact 30 a
  line=$(status "$shipper_pid" "$work/ship-gw1.err")
  [[ $line == *"broker $broker_url connected" ]] || fail "the shipper is not connected over TLS: $line"
  ! grep -q 'broker' <(grep -v 'streams,' "$work/ship-gw1.err" "$work/collect.err") ||
    fail "a broker line on a sound connection"
  stop "$shipper_pid" "$collector_pid"
  ;;
refused)
  # Clients the broker must refuse, each tried with mosquitto_pub (its status says the broker's
  # answer) and with tapline-ship, which says it once, keeps trying, and ends at once on SIGTERM.
  # The first row, every setting right, shows the rest fail for what each leaves out.
  start_secure_broker
  good=${gw1_auth[*]}
  # NAME | SETTINGS | what tapline-ship says (a pattern), or "connected"
  while IFS='|' read -r name settings expected; do
    settings=${settings//@PKI@/$pki}
    settings=${settings//@WORK@/$work}
    read -ra settings <<<"$settings"
    slug=${name// /-}
    mapfile -t raw < <(raw_settings "${settings[@]}")
    if timeout 10 mosquitto_pub "${raw[@]}" -q 1 -t tapline/gw1/a/data -m probe 2>>"$work/pub.log"; then
      [ "$expected" = connected ] || fail "$name: the broker took mosquitto_pub's message"
    else
      [ "$expected" != connected ] || fail "$name: mosquitto_pub was refused: $(tail -n 1 "$work/pub.log")"
    fi
    ship_as "$slug" gw1 "${settings[@]}" a
    err=$work/ship-$slug.err
    if [ "$expected" = connected ]; then
      wait_for 10 grep -q "as tapline-ship-gw1 .*u'gw1'" "$work/broker.err" ||
        fail "$name: the broker did not take tapline-ship"
      line=$(status "$shipper_pid" "$err")
      [[ $line == *" connected" ]] || fail "$name: tapline-ship is not connected: $line"
    else
      # Three tries at least (0.5 s, 1 s and 2 s apart): still one line, and still running.
      wait_for 10 grep -q . "$err" || fail "$name: tapline-ship said nothing"
      sleep 4
      kill -0 "$shipper_pid" || fail "$name: tapline-ship gave up"
      [ "$(grep -c . "$err")" = 1 ] || fail "$name: not one line"
      grep -qE -- "$expected" "$err" || fail "$name: said $(cat "$err"), not $expected"
    fi
    stop "$shipper_pid"
  done <<EOF
every setting right|$good|connected
no client certificate|--cafile @PKI@/ca.crt --username gw1 --password-file @WORK@/gw1.password|no TLS connection with broker $broker_url: .+; trying again
a certificate from another CA|--cafile @PKI@/ca.crt --cert @PKI@/stranger.crt --key @PKI@/stranger.key --username gw1 --password-file @WORK@/gw1.password|no TLS connection with broker $broker_url: .+; trying again
the broker's certificate not trusted|--cafile @PKI@/other-ca.crt --cert @PKI@/gw1.crt --key @PKI@/gw1.key --username gw1 --password-file @WORK@/gw1.password|no TLS connection with broker $broker_url: .*certificate verify failed
no credentials|--cafile @PKI@/ca.crt --cert @PKI@/gw1.crt --key @PKI@/gw1.key|broker $broker_url refused the connection: not authori[sz]ed; trying again
a wrong password|--cafile @PKI@/ca.crt --cert @PKI@/gw1.crt --key @PKI@/gw1.key --username gw1 --password-file @WORK@/gw2.password|broker $broker_url refused the connection: not authori[sz]ed; trying again
EOF
  # Without TLS at all, the listener takes nothing.
  ! timeout 10 mosquitto_pub -h 127.0.0.1 -p "$port" -u gw1 -P "$(head -n 1 "$work/gw1.password")" \
    -q 1 -t tapline/gw1/a/data -m probe 2>>"$work/pub.log" || fail "the TLS listener took plain MQTT"
  ;;
acl)
  # Gateway gw1's own credentials, claiming to be gw2: nothing of it reaches the collector or a
  # subscriber to every topic; gw1 shipping as itself, at the same time, does.
  start_secure_broker
  mapfile -t watch < <(raw_settings "${collector_auth[@]}")
  mosquitto_sub "${watch[@]}" -v -q 1 -t 'tapline/#' >"$work/seen.txt" 2>>"$work/sub.err" &
  started+=("$!")
  start_collector "${collector_auth[@]}"
  ship_as gw1 gw1 "${gw1_auth[@]}" a
  gw1_pid=$shipper_pid
  ship_as impostor gw2 "${gw1_auth[@]}" b
  impostor_pid=$shipper_pid
  feed a 100 0.02
  feed b 100 0.02
  wait_feeders
  expect_exact 30 a
  # The impostor has had its turns (a resend every 3 s) while gw1's stream went through.
  sleep 4
  grep -q '^tapline/gw1/a/data ' "$work/seen.txt" || fail "the subscriber saw nothing at all"
  ! grep -q '^tapline/gw2/' "$work/seen.txt" || fail "gw1's credentials published into gw2's topics"
  [ ! -e "$work/central/gw2" ] || fail "the collector wrote what gw1's credentials sent as gw2"
  line=$(status "$impostor_pid" "$work/ship-impostor.err")
  [ "$(count confirmed "$line")" = 0 ] || fail "the impostor's bytes were confirmed: $line"
  # MQTT 3.1.1 gives a publisher no word of a publish the access list drops, and Debian's broker
  # grants every subscription: what tapline-ship sees is a stream never confirmed, said as a
  # stall (once a minute at most), on a connection it holds.
  grep -q 'b: no confirmation for 3 s: sending again from the start' "$work/ship-impostor.err" ||
    fail "the impostor's stall was not said"
  [[ $line == *"broker $broker_url connected" ]] || fail "the impostor is not connected: $line"
  # A raw publish of gw1's into gw2's topics: the broker takes it (MQTT 3.1.1 has no way to say
  # no) and drops it.
  mapfile -t gw1 < <(raw_settings "${gw1_auth[@]}")
  mosquitto_pub "${gw1[@]}" -q 1 -t tapline/gw2/x/data -m forged || fail "mosquitto_pub as gw1 failed"
  sleep 1
  ! grep -q 'forged' "$work/seen.txt" || fail "a raw publish into gw2's topics got through"
  # gw1's retained acknowledgement: gw1 reads it, gw2 does not.
  mapfile -t gw2 < <(raw_settings "${gw2_auth[@]}")
  [ "$(timeout 10 mosquitto_sub "${gw1[@]}" -C 1 -W 5 -t tapline/gw1/a/ack | wc -c)" -gt 0 ] ||
    fail "gw1 cannot read its own acknowledgement"
  [ "$(timeout 10 mosquitto_sub "${gw2[@]}" -C 1 -W 3 -t tapline/gw1/a/ack 2>/dev/null | wc -c)" = 0 ] ||
    fail "gw2 read gw1's acknowledgement"
  stop "$gw1_pid" "$impostor_pid" "$collector_pid"
  ;;
settings)
  # Each setting checked before anything connects (nothing listens on the port: --check must
  # not care); a refused one is status 78 and one line naming it. Without --check the same
  # refusal comes before any connection too.
  mkdir -p "$work/gw/a" "$work/folder"
  install -m 600 /dev/null "$work/empty.password"
  ok=${gw1_auth[*]}
  tls="--cafile $pki/ca.crt --cert $pki/gw1.crt --key $pki/gw1.key --username gw1"
  # PROGRAM | SETTINGS | MODE of a copy of gw1's password file used instead ("-": none) | STATUS | what the line says
  while IFS='|' read -r program settings mode want said; do
    settings=${settings//@PKI@/$pki}
    settings=${settings//@WORK@/$work}
    settings=${settings//@OK@/$ok}
    settings=${settings//@TLS@/$tls}
    if [ "$mode" != - ]; then
      install -m "$mode" "$work/gw1.password" "$work/copy.password"
      settings=${settings//gw1.password/copy.password}
    fi
    read -ra settings <<<"$settings"
    if [ "$program" = ship ]; then
      command=("$ship" --broker "$broker_url" --host gw1 --root "$work/gw" --state "$work/state"
        --machine-id-file "$work/machine-id" "${settings[@]}" a)
    else
      command=("$collect" --broker "$broker_url" --root "$work/central" "${settings[@]}")
    fi
    set +e
    timeout 10 "${command[@]}" >"$work/out.txt" 2>"$work/check.err"
    status=$?
    set -e
    row="$program $mode ${settings[*]}"
    [ "$status" = "$want" ] || fail "$row: status $status, not $want: $(cat "$work/check.err")"
    [ ! -s "$work/out.txt" ] || fail "$row: wrote to standard output"
    if [ "$want" = 0 ]; then
      [ ! -s "$work/check.err" ] || fail "$row: not silent: $(cat "$work/check.err")"
    else
      [ "$(grep -c . "$work/check.err")" = 1 ] || fail "$row: not one line: $(cat "$work/check.err")"
      grep -q -- "$said" "$work/check.err" || fail "$row: said $(cat "$work/check.err"), not $said"
      [[ $(cat "$work/check.err") == "tapline-$program: "* ]] || fail "$row: not the program's own line"
    fi
  done <<EOF
ship|--check @OK@|-|0|
collect|--check ${collector_auth[*]}|-|0|
ship|--check @OK@|0400|0|
ship|--check @OK@|0640|78|--password-file .*copy.password: group or others may read or write it (mode 0640)
ship|--check @OK@|0604|78|group or others may read or write it (mode 0604)
ship|--check @OK@|0620|78|group or others may read or write it (mode 0620)
ship|--check @OK@|0602|78|group or others may read or write it (mode 0602)
collect|--check @OK@|0644|78|group or others may read or write it (mode 0644)
ship|@OK@|0644|78|group or others may read or write it
collect|@OK@|0644|78|group or others may read or write it
ship|--check @TLS@ --password-file @WORK@/missing|-|78|--password-file .*missing: No such file
ship|--check @TLS@ --password-file @WORK@/folder|-|78|--password-file .*folder: not a regular file
ship|--check @TLS@ --password-file /dev/null|-|78|--password-file /dev/null: not a regular file
ship|--check @TLS@ --password-file @WORK@/empty.password|-|78|the password, is empty
ship|--check --cafile @PKI@/ca.crt --password-file @WORK@/gw1.password|-|78|--password-file needs --username
ship|--check --cafile @PKI@/ca.crt --cert @PKI@/gw1.crt --username gw1|-|78|--cert and --key go together
ship|--check --cafile @PKI@/ca.crt --key @PKI@/gw1.key --username gw1|-|78|--cert and --key go together
ship|--check --cafile @PKI@/missing.crt|-|78|--cafile .*missing.crt: No such file
ship|--check --cafile @PKI@/ca.crt --cert @PKI@/gw1.crt --key @WORK@/folder|-|78|--key .*folder: not a regular file
collect|--check --cafile @PKI@/ca.crt --cert @PKI@/missing.crt --key @PKI@/gw1.key|-|78|--cert .*missing.crt: No such file
collect|--check --username|-|78|--username
EOF
  # Settings of the broker's own form: a certificate for plain MQTT, a malformed address.
  for row in "mqtt://127.0.0.1:$port --cafile $pki/ca.crt|for TLS: give the broker as mqtts://" \
    "mqtts://127.0.0.1:0|the port must be a number from 1 to 65535" \
    "mqtts://|no host name" \
    "https://127.0.0.1|give it as mqtt://HOST\[:PORT\] or mqtts://HOST\[:PORT\]"; do
    read -ra settings <<<"${row%|*}"
    set +e
    "$collect" --check --root "$work/central" --broker "${settings[@]}" 2>"$work/check.err"
    status=$?
    set -e
    if [ "$status" != 78 ] || [ "$(grep -c . "$work/check.err")" != 1 ] ||
      ! grep -q -- "${row#*|}" "$work/check.err"; then
      fail "--broker ${row%|*}: status $status, said $(cat "$work/check.err")"
    fi
  done
  ;;
*)
  fail "no case $case"
  ;;
esac
echo "ok: $case"
