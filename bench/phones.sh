#!/usr/bin/env bash
# Phones on one lab box for a while, as a busy evening has them: four (or
# QBENCH_PHONES) connect, open the login page, stay a few seconds, log out
# and come back, over and over; one more stays online throughout and, with
# QBENCH_EXTEND=1, extends its time with coins in a loop. QBENCH_SLOW_S=1.5
# slows every nft and tc run of the box by that many seconds once it is up;
# QBENCH_BUSY=1 keeps every core of the machine busy with loops meanwhile.
#
#   cmake --build --preset default && sudo bench/phones.sh [minutes]
#   sudo QBENCH_SLOW_S=1.5 QBENCH_EXTEND=1 bench/phones.sh 10
#   sudo QBENCH_PHONES=24 QBENCH_BUSY=1 bench/phones.sh 5
#
# Reports: the answers and times of the connects, logouts and extensions
# (an answer later than the page's 8 s counts as none); the "database is
# locked" lines in every log of the box; the session passes that failed;
# and for the phone that stays, every moment the box paused it or its
# internet failed. The lab runs under its own name (qbench-phones) and
# ports, beside any other lab. QBENCH_KEEP=1 keeps the answers and the
# box's logs in a directory it names.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
minutes=${1:-10}
slow=${QBENCH_SLOW_S:-}
phones=${QBENCH_PHONES:-4}
export LAB_NAME=qbench-phones LAB_PORTAL_PORT=8030 LAB_ADMIN_PORT=8031
export LAB_DIR=/run/$LAB_NAME-lab LAB_BUILD=${QBENCH_BUILD:-$root/build}
lab=$root/scripts/lab
box_ns=$LAB_NAME-box phone_ns=$LAB_NAME-phone
stay_mac=02:00:00:00:00:25
work=$(mktemp -d)
lab_pid=
extra=()

finish() {
  set +e
  jobs -p | grep -vx "${lab_pid:-x}" | xargs -r kill 2>/dev/null
  for ns in "${extra[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  [ -n "${QBENCH_KEEP:-}" ] && cp -r "$LAB_DIR/logs" "$work/"
  if [ -n "$lab_pid" ]; then
    kill -TERM "$lab_pid" 2>/dev/null
    wait "$lab_pid" 2>/dev/null
  fi
  [ -n "${QBENCH_KEEP:-}" ] && echo "phones: kept $work" || rm -rf "$work"
}
trap finish EXIT

"$lab" up >"$work/lab.out" 2>&1 &
lab_pid=$!
for _ in $(seq 1200); do
  [ -e "$LAB_DIR/ready" ] && break
  kill -0 "$lab_pid" 2>/dev/null || { cat "$work/lab.out"; exit 1; }
  sleep 0.1
done
[ -e "$LAB_DIR/ready" ] || { echo "phones: the lab did not come up"; cat "$work/lab.out"; exit 1; }

in_box() { "$lab" box "$@"; }
sql() { in_box sqlite3 -cmd ".timeout 10000" /var/lib/quillet/state.db "$1"; }

# The looping phones share the lab phone's link: each a macvlan of its own
# MAC in its own namespace, leased by the box's DHCP as the lab phone is.
for i in $(seq "$phones"); do
  ns=$LAB_NAME-p$i
  ip netns add "$ns"
  extra+=("$ns")
  ip -n "$ns" link set lo up
  ip -n "$phone_ns" link add link wlan0 name "mv$i" type macvlan mode bridge
  ip -n "$phone_ns" link set "mv$i" netns "$ns"
  ip -n "$ns" link set "mv$i" name wlan0
  ip -n "$ns" link set wlan0 address "$(printf '02:00:00:00:01:%02x' "$i")"
  ip -n "$ns" link set wlan0 up
  ip netns exec "$ns" env LAB_PHONE="$ns" busybox udhcpc -f -q -n -t 20 -T 1 -i wlan0 \
    -s "$root/lab/udhcpc.script" >"$work/udhcpc-$ns.log" 2>&1 ||
    { echo "phones: $ns got no lease"; cat "$work/udhcpc-$ns.log"; exit 1; }
done

# Each phone's code: an hour, never connected.
now=$(date +%s)
for code in STAYONLINE $(seq -f 'LOOPER%g' "$phones"); do
  sql "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source,
       paid_pesos, paid_coins) VALUES ('$code', '', 60, 1440, $now, $((now + 86400)), 'pending', 'vend', 5, 5)"
done

if [ -n "$slow" ]; then
  in_box sh -c '
    for tool in /usr/sbin/nft /usr/sbin/tc; do
      name=${tool##*/}
      cp "$(readlink -f "$tool")" "/run/real-$name"
      printf "#!/bin/sh\nsleep %s\nexec /run/real-%s \"\$@\"\n" "$0" "$name" >"/run/slow-$name"
      chmod +x "/run/slow-$name"
      mount --bind "/run/slow-$name" "$tool"
    done' "$slow"
fi

# One request of a phone: request NAMESPACE METHOD PATH [BODY] prints
# "status seconds body"; status 000 when no answer came within 8 s.
request() {
  local ns=$1 method=$2 path=$3 body=${4:-} answer=$work/body.$BASHPID
  local args=(-s -m 8 -o "$answer" -w '%{http_code} %{time_total}' -X "$method")
  [ -n "$body" ] && args+=(-H 'Content-Type: application/json' -d "$body")
  local out
  out=$(ip netns exec "$ns" curl "${args[@]}" "http://10.0.10.1$path" 2>/dev/null) || true
  echo "${out:-000 8} $(tr -d "\n" 2>/dev/null <"$answer")"
  rm -f "$answer"
}

# Keeps a phone in the box's neighbour table, as a phone in use is.
keep_seen() { ip netns exec "$1" ping -q -i 1 10.0.10.1 >/dev/null 2>&1 & }

until=$(($(date +%s) + minutes * 60))

looper() {
  local ns=$1 code=$2
  keep_seen "$ns"
  while [ "$(date +%s)" -lt "$until" ]; do
    echo "connect $(request "$ns" POST /api/voucher/connect "{\"code\":\"$code\"}")" >>"$work/answers"
    echo "login $(request "$ns" GET /login | cut -d' ' -f1-2)" >>"$work/answers"
    sleep $((5 + RANDOM % 11))
    echo "logout $(request "$ns" POST /api/voucher/logout '{}')" >>"$work/answers"
    sleep $((2 + RANDOM % 4))
  done
}

stayer() {
  keep_seen "$phone_ns"
  echo "connect $(request "$phone_ns" POST /api/voucher/connect '{"code":"STAYONLINE"}')" >>"$work/answers"
  while [ "$(date +%s)" -lt "$until" ]; do
    # An unpaid phone is sent to the portal: only the internet's own page counts.
    ip netns exec "$phone_ns" curl -s -m 5 http://192.0.2.1/ | grep -q "hello from the lab internet" ||
      date +%T >>"$work/stay-offline"
    sleep 2
  done
}

extender() {
  sleep 5  # the staying phone connects first
  while [ "$(date +%s)" -lt "$until" ]; do
    local start session token
    start=$(request "$phone_ns" POST /api/extend/start '{}')
    if [ "${start%% *}" != 200 ]; then
      echo "extend-start $start" >>"$work/answers"
      sleep 3
      continue
    fi
    session=$(sed 's/^[0-9]* [0-9.]* //' <<<"$start" | python3 -c 'import json,sys; print(json.load(sys.stdin)["session"])')
    token=$(sed 's/^[0-9]* [0-9.]* //' <<<"$start" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
    "$lab" coins 1 >/dev/null || true
    sleep 1
    echo "extend $(request "$phone_ns" POST /api/extend/done "{\"session\":$session,\"token\":\"$token\"}")" >>"$work/answers"
    sleep 2
  done
}

if [ -n "${QBENCH_BUSY:-}" ]; then
  for _ in $(seq "$(nproc)"); do sh -c 'while :; do :; done' & done
fi
echo "phones: $minutes min, $phones phones pausing and resuming, one staying online${slow:+, nft and tc slowed by ${slow} s a run}${QBENCH_EXTEND:+, the staying phone extending in a loop}${QBENCH_BUSY:+, every core busy}"
for i in $(seq "$phones"); do looper "$LAB_NAME-p$i" "LOOPER$i" & done
stayer &
stayer_pid=$!
extender_pid=
[ -n "${QBENCH_EXTEND:-}" ] && { extender & extender_pid=$!; }
wait "$stayer_pid"
[ -n "$extender_pid" ] && wait "$extender_pid"
sleep 30  # the loopers' last round

# "what: made, answered 200, none within 8 s, other answers; median and
# slowest time" of one kind of request.
summary() {
  local what=$1 times
  times=$(awk -v what="$what" '$1 == what {print $3}' "$work/answers" | sort -n)
  awk -v what="$what" -v median="$(sed -n "$(( ($(wc -l <<<"$times") + 1) / 2 ))p" <<<"$times")" \
    -v slowest="$(tail -1 <<<"$times")" '$1 == what {
      n++; if ($2 == 200) ok++; else if ($2 == "000") none++; else other[$2]++
    }
    END {
      if (!n) { printf "%-9s none made\n", what; exit }
      line = ""
      for (s in other) line = line " " s ":" other[s]
      printf "%-9s %4d made, %4d answered 200, %3d no answer within 8 s, other:%s; median %.2f s, slowest %.2f s\n",
        what, n, ok, none, (line == "" ? " none" : line), median, slowest
    }' "$work/answers"
}
echo
summary connect
summary login
summary logout
summary extend
grep -v '^[a-z-]* 200 ' "$work/answers" | head -5 || true
echo
echo "\"database is locked\" lines per log:"
for log in "$LAB_DIR"/logs/*.log; do
  printf '  %-28s %s\n' "$(basename "$log")" "$(grep -c 'database is locked' "$log" || true)"
done
session_log=$LAB_DIR/logs/quillet-session.log
echo "session passes failed:           $(grep -c 'tick failure\|pass failed\|failure (continuing)' "$session_log" || true)"
echo "staying phone paused by the box: $(grep -c 'voucher STAYONLINE → paused\|voucher STAYONLINE expired' "$session_log" || true)"
echo "staying phone's internet failed: $(cat "$work/stay-offline" 2>/dev/null | wc -l) of $((minutes * 30)) checks"
echo "staying phone's voucher:         $(sql "SELECT status || ', ' || minutes_used || ' of ' || minutes_total || ' min used' FROM vouchers WHERE code = 'STAYONLINE'")"
echo "box load at the end:             $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
