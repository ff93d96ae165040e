#!/usr/bin/env bash
# Phones on one lab box for a while, as a busy evening has them: four (or
# QBENCH_PHONES) connect, open the login page, stay a few seconds, log out
# and come back, over and over; one more stays online throughout and, with
# QBENCH_EXTEND=1, extends its time with coins in a loop. QBENCH_SLOW_S=1.5
# slows every nft and tc run of the box by that many seconds once it is up;
# QBENCH_BUSY=1 keeps every core of the machine busy with loops meanwhile
# (QBENCH_BUSY_LOOPS of them, one per core unless set).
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
minutes=${1:-10}
slow=${QBENCH_SLOW_S:-}
phones=${QBENCH_PHONES:-4}
export LAB_NAME=qbench-phones LAB_PORTAL_PORT=8030 LAB_ADMIN_PORT=8031
bench_name=phones
. bench/lab_phones.sh

# The looping phones share the lab phone's link.
for i in $(seq "$phones"); do add_phone "$LAB_NAME-p$i" "$(printf '02:00:00:00:01:%02x' "$i")"; done

# Each phone's code: an hour, never connected.
add_codes STAYONLINE $(seq -f 'LOOPER%g' "$phones")
[ -n "$slow" ] && slow_tools "$slow"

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
  for _ in $(seq "${QBENCH_BUSY_LOOPS:-$(nproc)}"); do sh -c 'while :; do :; done' & done
fi
echo "phones: $minutes min, $phones phones pausing and resuming, one staying online${slow:+, nft and tc slowed by ${slow} s a run}${QBENCH_EXTEND:+, the staying phone extending in a loop}${QBENCH_BUSY:+, ${QBENCH_BUSY_LOOPS:-$(nproc)} busy loops}, load at the start $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "$phones"); do looper "$LAB_NAME-p$i" "LOOPER$i" & done
stayer &
stayer_pid=$!
extender_pid=
[ -n "${QBENCH_EXTEND:-}" ] && { extender & extender_pid=$!; }
wait "$stayer_pid"
[ -n "$extender_pid" ] && wait "$extender_pid"
sleep 30  # the loopers' last round

echo
summary "$work/answers" connect
summary "$work/answers" login
summary "$work/answers" logout
summary "$work/answers" extend
grep -v '^[a-z-]* 200 ' "$work/answers" | head -5 || true
socket_errors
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
