#!/usr/bin/env bash
# Other customers' pages while one customer loops the coin buttons.
#
# Run as root from the repository after a build:  bench/portal_coin_loop.sh [seconds]
#
# On the box of bench/box.sh, with a coin service stand-in that serves one
# command at a time and answers a switch-off after 0.5 s (the real service
# waits there until the coins paid before it are recorded), wrk on the
# phone (10.0.10.25) measures GET /login twice:
#   - baseline: nobody touches the coin slot;
#   - looping: a second device (10.0.10.26, its own MAC, an active
#     voucher) loops start, done, start, cancel of a purchase and of an
#     extension for the whole run.
# Target: the looping figure stays under 100 ms, also at its maximum.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${QBENCH_INSIDE:-}" != 1 ]; then
  command -v wrk >/dev/null || {
    echo "portal_coin_loop: installing wrk for the bench"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null
  }
  exec env QBENCH_INSIDE=1 unshare --mount --propagation private "$0" "$@"
fi

seconds=${1:-15}
. bench/box.sh

python3 - >"$work/coin-socket.log" 2>&1 <<'PY' &
import socket, time
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind("/run/quillet/coin.sock")
server.listen(16)
slot = False
while True:
    conn, _ = server.accept()
    line = conn.recv(256).decode().strip()
    if line == "slot off":
        time.sleep(0.5)
    if line in ("slot on", "slot off"):
        slot = line == "slot on"
        conn.sendall(b"ok\n")
    elif line == "status":
        conn.sendall(('{"slot_on": %s, "accepted": 0, "rejected": 0}\n' % ("true" if slot else "false")).encode())
    conn.close()
PY
for _ in $(seq 50); do [ -S /run/quillet/coin.sock ] && break; sleep 0.1; done

# The looping device: a macvlan of its own MAC beside the phone's port.
ip -n "$phone" link add link phone0 name looper0 type macvlan mode bridge
ip -n "$phone" addr add 10.0.10.26/24 dev looper0
ip -n "$phone" link set looper0 up
for dev in all phone0 looper0; do ip netns exec "$phone" sysctl -qw net.ipv4.conf.$dev.arp_ignore=1; done
looper_mac=$(ip -n "$phone" -br link show looper0 | awk '{print $3}')
sqlite3 /var/lib/quillet/state.db \
  "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source,
     paid_pesos, paid_coins) VALUES ('LOOP2345', '$looper_mac', 600, 6000, strftime('%s'), strftime('%s') + 86400,
     'active', 'custom', 0, 0)"
start_portal

# "50 % / 99 % / max latency" of GET /login over the run.
measure() {
  ip netns exec "$phone" wrk -t1 -c1 -d"${seconds}s" --latency http://10.0.10.1/login |
    awk '$1=="Latency" && !max {max=$4} /Requests\/sec/ {rps=int($2)} $1=="50%" {p50=$2} $1=="99%" {p99=$2}
         END {printf "%5d req/s, latency 50%% %s, 99%% %s, max %s", rps, p50, p99, max}'
}

post() {
  ip netns exec "$phone" curl -s -m 30 --interface looper0 -X POST \
    -H 'Content-Type: application/json' -d '{}' "http://10.0.10.1/api/$1" >/dev/null
}

loop() {
  local end=$((SECONDS + seconds + 2)) rounds=0
  while [ "$SECONDS" -lt "$end" ]; do
    for kind in insert-coin extend; do
      for step in start done start cancel; do post "$kind/$step"; done
    done
    # Sessions without coins count towards a lockout: the looper is let off.
    sqlite3 /var/lib/quillet/state.db "DELETE FROM abuse_throttle"
    rounds=$((rounds + 1))
  done
  echo "$rounds" >"$work/rounds"
}

echo "cores: $(nproc)   run: ${seconds}s per figure, wrk -t1 -c1 on /login"
printf 'GET /login, nobody at the slot:            %s\n' "$(measure)"
loop &
looper=$!
sleep 1
printf 'GET /login, another device loops coins:   %s\n' "$(measure)"
wait "$looper"
printf 'coin button rounds of the looping device: %s (each: start, done, start, cancel of both kinds)\n' \
  "$(cat "$work/rounds")"
printf 'sessions the looping device opened: %s\n' "$(grep -c 'session START for 10.0.10.26' "$work/portal.log" || true)"
