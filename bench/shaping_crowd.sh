#!/usr/bin/env bash
# A paying customer's download beside an unpaid device looping on the probe,
# and the same download across bandwidth changes.
#
# Run as root from the repository after a build:  bench/shaping_crowd.sh [seconds]
#
# On the box of bench/box.sh the LAN port eth1 leads to a switch (a bridge
# in the phone namespace) with two devices: "qbench-payer" (10.0.10.150)
# holds an active voucher with a 50,000 kbps plan, "qbench-looper"
# (10.0.10.160) has none. The box routes the payer to a server on its WAN
# port (namespace "qbench-wan", 10.99.0.2), which sends it zeros over TCP as
# fast as the shaping lets through. The portal builds the trees and shapes
# the payer at its start, as on a box (totals 50,000 down, 20,000 up).
#   1. The payer's Mbit/s alone (the peer figure), then beside wrk looping
#      on /generate_204 from the looper at 32 connections; the ratio.
#   2. Bandwidth changes under that download: the down total is set to
#      49,000 and back, each followed by SIGHUP to the portal, one a second;
#      the server's TCP retransmissions over that time beside the same time
#      without changes, and how often a look at the trees (every 20 ms)
#      found the payer's class missing or the LAN root's counters started over.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${QBENCH_INSIDE:-}" != 1 ]; then
  command -v wrk >/dev/null || {
    echo "shaping_crowd: installing wrk for the bench"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null
  }
  exec env QBENCH_INSIDE=1 unshare --mount --propagation private "$0" "$@"
fi

seconds=${1:-10}
changes=${QBENCH_CHANGES:-10}
. bench/box.sh
prefix=${QBENCH_NAME:-qbench}
wan=$prefix-wan payer=$prefix-payer looper=$prefix-looper
extra_down() {
  for ns in "$wan" "$payer" "$looper"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  box_down
}
trap extra_down EXIT

# The switch: the box's LAN peer and the two devices on one bridge.
ip -n "$phone" link add br0 type bridge
ip -n "$phone" link set phone0 master br0
ip -n "$phone" addr del 10.0.10.25/24 dev phone0
ip -n "$phone" addr add 10.0.10.25/24 dev br0
ip -n "$phone" link set br0 up
for pair in "$payer:10.0.10.150:02:00:00:00:01:50" "$looper:10.0.10.160:02:00:00:00:01:60"; do
  ns=${pair%%:*} rest=${pair#*:}
  addr=${rest%%:*} mac=${rest#*:}
  ip netns add "$ns"
  ip link add dev0 netns "$ns" address "$mac" type veth peer name "port-${addr##*.}" netns "$phone"
  ip -n "$phone" link set "port-${addr##*.}" master br0 up
  ip -n "$ns" addr add "$addr/24" dev dev0
  ip -n "$ns" link set dev0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" route add default via 10.0.10.1
done

# The WAN side: the box routes between the LAN and a server.
ip netns add "$wan"
ip link add eth0 netns "$box" type veth peer name up0 netns "$wan"
ip -n "$box" addr add 10.99.0.1/24 dev eth0
ip -n "$wan" addr add 10.99.0.2/24 dev up0
ip -n "$box" link set eth0 up
ip -n "$wan" link set up0 up
ip -n "$wan" link set lo up
ip -n "$wan" route add 10.0.10.0/24 via 10.99.0.1
ip netns exec "$box" sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$wan" socat -u OPEN:/dev/zero TCP-LISTEN:5001,reuseaddr,fork >/dev/null 2>&1 &

# The plan, and the payer's active voucher, known to the box by its address.
sqlite3 /var/lib/quillet/state.db <<'SQL'
INSERT OR REPLACE INTO config (key, value, updated_at) VALUES
  ('portal_bandwidth_total_wan_down_kbps', '50000', 0), ('portal_bandwidth_total_wan_up_kbps', '20000', 0),
  ('portal_bandwidth_per_client_down_kbps', '50000', 0), ('portal_bandwidth_per_client_up_kbps', '20000', 0);
INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, first_used_at, expires_at, status,
                      source, paid_pesos, paid_coins, client_ip)
VALUES ('BENCHPAY', '02:00:00:00:01:50', 600, 600, strftime('%s'), strftime('%s'), strftime('%s') + 36000, 'active',
        'coin', 50, 10, '10.0.10.150');
SQL
ip netns exec "$payer" ping -c1 -W1 10.0.10.1 >/dev/null
ip netns exec "$looper" ping -c1 -W1 10.0.10.1 >/dev/null
start_portal
for _ in $(seq 50); do
  ip netns exec "$box" tc class show dev eth1 | grep -q "class htb 1:96 " && break
  sleep 0.2
done
ip netns exec "$box" tc class show dev eth1 | grep -q "class htb 1:96 " ||
  { echo "bench: the payer was not shaped"; cat "$work/portal.log"; exit 1; }

# The portal process itself (start_portal's pid is the shell around it).
portal_real=
for p in $(ip netns pids "$box"); do
  [ "$(readlink "/proc/$p/exe")" = "$(readlink -f "$portal")" ] && portal_real=$p
done
[ -n "$portal_real" ] || { echo "bench: no portal process"; exit 1; }

# The payer's download over $1 seconds after 2 s of warming up, in Mbit/s.
download() {
  ip netns exec "$payer" /usr/bin/python3 - "$1" <<'PY'
import socket, sys, time
s = socket.create_connection(("10.99.0.2", 5001))
warm = time.monotonic() + 2
while time.monotonic() < warm:
    s.recv(65536)
n, start = 0, time.monotonic()
end = start + float(sys.argv[1])
while time.monotonic() < end:
    n += len(s.recv(65536))
print("%.1f" % (n * 8 / (time.monotonic() - start) / 1e6))
PY
}

echo "== the payer's download (50 Mbit plan), ${seconds} s each"
alone=$(download "$seconds")
ip netns exec "$looper" wrk -t2 -c32 -d$((seconds + 4))s http://10.0.10.1/generate_204 >"$work/wrk.txt" 2>&1 &
wrk_pid=$!
sleep 1
beside=$(download "$seconds")
wait "$wrk_pid" || true
probes=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
echo "alone:                  $alone Mbit/s"
echo "beside the looper:      $beside Mbit/s (looper: $probes probes/s)"
echo "beside / alone:         $(awk -v a="$alone" -v b="$beside" 'BEGIN {printf "%.2f", b / a}')"

# Bandwidth changes under a running download.
retrans() { ip netns exec "$wan" nstat -az TcpRetransSegs | awk '/TcpRetransSegs/ {print $2}'; }
watch_trees() {
  local missing=0 restarts=0 looks=0 last=0 sent
  while [ ! -e "$work/stop" ]; do
    looks=$((looks + 1))
    ip netns exec "$box" tc class show dev eth1 | grep -q "class htb 1:96 " || missing=$((missing + 1))
    sent=$(ip netns exec "$box" tc -s qdisc show dev eth1 | awk '/^qdisc htb 1: root/ {getline; print $2; exit}')
    if [ -z "$sent" ] || [ "$sent" -lt "$last" ]; then restarts=$((restarts + 1)); fi
    last=${sent:-0}
    sleep 0.02
  done
  echo "$looks $missing $restarts" >"$work/watch"
}
set_down_total() {
  sqlite3 /var/lib/quillet/state.db \
    "UPDATE config SET value = '$1' WHERE key = 'portal_bandwidth_total_wan_down_kbps'"
  kill -HUP "$portal_real"
}

echo "== across ${changes} bandwidth changes, one a second"
download $((changes + 2)) >"$work/quiet.txt" &
dl=$!
sleep 2
before=$(retrans)
sleep "$changes"
quiet=$(($(retrans) - before))
wait "$dl"

download $((changes + 2)) >"$work/changing.txt" &
dl=$!
sleep 2
rm -f "$work/stop"
watch_trees &
watcher=$!
before=$(retrans)
for i in $(seq "$changes"); do
  if [ $((i % 2)) = 1 ]; then set_down_total 49000; else set_down_total 50000; fi
  sleep 1
done
changing=$(($(retrans) - before))
touch "$work/stop"
wait "$watcher"
wait "$dl"
read -r looks missing restarts <"$work/watch"
echo "retransmissions, no changes:   $quiet (download $(cat "$work/quiet.txt") Mbit/s)"
echo "retransmissions, with changes: $changing (download $(cat "$work/changing.txt") Mbit/s)"
echo "looks at the trees: $looks; payer's class missing: $missing; LAN root counters started over: $restarts"
grep -c "tc reconcile: re-shaped [0-9]* active vouchers" "$work/portal.log" | sed "s/^/rebuilds in the portal log: /"
