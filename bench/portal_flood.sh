#!/usr/bin/env bash
# Other customers while one device floods the portal, every nft and tc run
# of the box slowed (by QBENCH_SLOW_S, 0.5 s unless set).
#
#   cmake --build --preset default && sudo bench/portal_flood.sh logouts [seconds]
#   sudo bench/portal_flood.sh churn [seconds]
#
# The flood, from one device (one MAC, one address) with wrk:
#   logouts  32 connections sending POST /api/voucher/logout, the device
#            holding no code (60 s unless given);
#   churn    900 keep-alive connections each looping a logout and a
#            connect of the device's own code (45 s unless given).
# Meanwhile, each on a device of its own: a customer who never connected
# opens the login page every quarter second; a second customer connects
# its code and logs out again over and over; a buying customer's page
# polls GET /api/status with its purchase's token every quarter second
# (starting a new purchase when the box ended the last). Each kind is
# reported 15 s before the flood, during it and in the 20 s after it; a
# connect also beyond its own tools' time (from the slowed tools' log of
# their runs). Then the time after the flood until every answer was as
# before: the last login page or status poll of the after window that
# took over a second, or connect over its tools' time plus a second, or
# was not answered 200.
# Targets: login page and status poll within 1 s, connect within its own
# tools' time plus 1 s, everyone answered as before within 5 s of the end.
# The lab runs under its own name (qbench-flood) and ports.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-logouts}
case $kind in
  logouts) seconds=${2:-60} ;;
  churn) seconds=${2:-45} ;;
  *) echo "usage: bench/portal_flood.sh logouts|churn [seconds]"; exit 2 ;;
esac
slow=${QBENCH_SLOW_S:-0.5}
after=20
export LAB_NAME=qbench-flood LAB_PORTAL_PORT=8040 LAB_ADMIN_PORT=8041
bench_name=portal_flood
. bench/lab_phones.sh

flooder=$LAB_NAME-flood connecter=$LAB_NAME-connect buyer=$LAB_NAME-buy
add_phone "$flooder" 02:00:00:00:02:01
add_phone "$connecter" 02:00:00:00:02:02
add_phone "$buyer" 02:00:00:00:02:03
add_codes FLOODER CUSTOMER
for ns in "$phone_ns" "$flooder" "$connecter" "$buyer"; do keep_seen "$ns"; done
slow_tools "$slow"

answers=$work/answers stop=$work/stop
customer "$phone_ns" login
customer "$buyer" poll
customer "$connecter" churn
sleep 15

flood_script=$work/flood.lua
if [ "$kind" = logouts ]; then
  connections=32
  cat >"$flood_script" <<'LUA'
wrk.method = "POST"
wrk.path = "/api/voucher/logout"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
LUA
else
  connections=900
  cat >"$flood_script" <<'LUA'
local turn = 0
local headers = {["Content-Type"] = "application/json"}
request = function()
  turn = turn + 1
  if turn % 2 == 0 then return wrk.format("POST", "/api/voucher/logout", headers, "{}") end
  return wrk.format("POST", "/api/voucher/connect", headers, '{"code":"FLOODER"}')
end
LUA
fi

echo "portal_flood: $kind, one device with $connections connections for ${seconds}s, nft and tc slowed by ${slow} s a run"
flood_start=$(date +%s.%N)
ip netns exec "$flooder" wrk -t4 -c"$connections" -d"${seconds}s" --timeout 30s -s "$flood_script" \
  http://10.0.10.1/ >"$work/wrk.out" 2>&1
flood_end=$(date +%s.%N)
sleep "$after"
touch "$stop"
sleep 9  # the customers' last requests

# The answers by phase: before, during or after the flood, by when sent.
awk -v start="$flood_start" -v end="$flood_end" '
  {print $1, ($2 < start ? "before" : $2 < end ? "during" : "after"), $3, $4, $2}' "$answers" >"$work/phased"
echo
for phase in before during after; do
  echo "$phase the flood:"
  for what in login poll connect logout; do
    awk -v p="$phase" '$2 == p {print $1, $3, $4}' "$work/phased" >"$work/phase"
    printf '  '
    summary "$work/phase" "$what"
  done
done

connect_over_tools "$connecter" 02:00:00:00:02:02 "$work/phased" >"$work/over-tools"
cat "$work/over-tools" >>"$work/phased"
socket_errors
echo "a connect's time beyond its own tools' time:"
for phase in before during after; do
  awk -v p="$phase" '$2 == p {print $1, $3, $4}' "$work/over-tools" >"$work/phase"
  printf '  %-7s' "$phase"
  summary "$work/phase" connect-over-tools | sed 's/^connect-over-tools *//'
done

echo
awk -v end="$flood_end" -v length_s="$(awk -v e="$flood_end" -v s="$flood_start" 'BEGIN {print e - s}')" '
  $2 == "after" && ($1 == "login" || $1 == "poll" || $1 == "connect-over-tools") {
    if ($3 != 200 || $4 > 1) { done = $5 + $4 - end; if (done > last) last = done }
  }
  END { printf "flood lasted %.1f s; everyone answered as before %.1f s after its end\n", length_s, last }' "$work/phased"
echo "flood requests (wrk): $(awk '/requests in/ {print $1}' "$work/wrk.out") answered, $(grep -o 'Non-2xx or 3xx responses: [0-9]*' "$work/wrk.out" | awk '{print $NF}') not 2xx/3xx, errors: $(grep 'Socket errors' "$work/wrk.out" | sed 's/^ *//' || echo none)"
echo "box load at the end: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
