#!/usr/bin/env bash
# The portal's paid routes under load, and a slow remote unit beside them.
#
# Run as root from the repository after a build:  bench/portal_paid.sh [seconds]
#
# On the box of bench/box.sh, with a coin service stand-in on its socket
# and a remote unit on segment 11 (namespace "qbench-unit", 10.0.11.50)
# that answers every request after 5 s, wrk on the phone measures:
#   - GET /api/status while the phone's purchase is open;
#   - POST /api/voucher/connect with a code nobody has;
#   - GET /api/status again while eight customers of segment 11 keep the
#     relay waiting on the slow unit, which must not slow anyone else;
#   - then a segment customer takes the unit's address with a listener that
#     never answers, and 48 loops of /api/sub/status from 12 segment
#     addresses keep relays waiting their whole time-out: a LAN customer's
#     GET /login, one request at a time (target: under 1 s, also at its
#     maximum), beside the same figure before.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${QBENCH_INSIDE:-}" != 1 ]; then
  command -v wrk >/dev/null || {
    echo "portal_paid: installing wrk for the bench"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null
  }
  exec env QBENCH_INSIDE=1 unshare --mount --propagation private "$0" "$@"
fi

seconds=${1:-10}
. bench/box.sh
unit=qbench-unit
trap 'ip netns pids "$unit" 2>/dev/null | xargs -r kill; ip netns del "$unit" 2>/dev/null; box_down' EXIT

# The coin service's socket, answering as the service does.
python3 - >"$work/coin-socket.log" 2>&1 <<'PY' &
import os, socket
path = "/run/quillet/coin.sock"
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(16)
slot = False
while True:
    conn, _ = server.accept()
    line = conn.recv(256).decode().strip()
    if line in ("slot on", "slot off"):
        slot = line == "slot on"
        conn.sendall(b"ok\n")
    elif line == "status":
        conn.sendall(('{"slot_on": %s, "accepted": 0, "rejected": 0}\n' % ("true" if slot else "false")).encode())
    conn.close()
PY
for _ in $(seq 50); do [ -S /run/quillet/coin.sock ] && break; sleep 0.1; done

# Segment 11 and its unit, registered before the portal starts so that it
# listens on every address.
ip netns add "$unit"
ip link add eth0.11 netns "$box" type veth peer name unit0 netns "$unit"
ip -n "$box" addr add 10.0.11.1/24 dev eth0.11
ip -n "$unit" addr add 10.0.11.50/24 dev unit0
ip -n "$unit" addr add 10.0.11.60/24 dev unit0
ip -n "$box" link set eth0.11 up
ip -n "$unit" link set unit0 up
ip -n "$unit" link set lo up
sqlite3 /var/lib/quillet/state.db \
  "INSERT INTO remote_units (vlan, subnet, created_at, esp_ip) VALUES (11, '10.0.11.0/24', strftime('%s'), '10.0.11.50')"
ip netns exec "$unit" python3 - >"$work/unit.log" 2>&1 <<'PY' &
import http.server, socketserver, time
class Slow(http.server.BaseHTTPRequestHandler):
    def answer(self):
        time.sleep(5)
        body = b'{"ok": true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = answer
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
Server(("10.0.11.50", 80), Slow).serve_forever()
PY
start_portal

# "req/s, 50 % / 99 % latency" of one wrk run: measure <url> [wrk options...]
measure() {
  local url=$1; shift
  ip netns exec "$phone" wrk -t2 -c16 -d"${seconds}s" --latency "$@" "$url" |
    awk '/Requests\/sec/ {rps=int($2)} $1=="50%" {p50=$2} $1=="99%" {p99=$2} END {printf "%6d req/s, latency 50%% %s, 99%% %s", rps, p50, p99}'
}
post_script=$work/connect.lua
cat >"$post_script" <<'LUA'
wrk.method = "POST"
wrk.body = '{"code": "ZZZZ9999"}'
wrk.headers["Content-Type"] = "application/json"
LUA

echo "cores: $(nproc)   run: ${seconds}s per figure, wrk -t2 -c16"
# The purchase's page polls with the token its start gave it.
token=$(ip netns exec "$phone" curl -s -X POST http://10.0.10.1/api/insert-coin/start |
  python3 -c 'import json,sys; print(json.load(sys.stdin).get("token", ""))')
# "50 % / 99 % / max latency" of one LAN customer's GET /login, one at a time.
login_page() {
  ip netns exec "$phone" wrk -t1 -c1 -d"${seconds}s" --latency http://10.0.10.1/login |
    awk '$1=="Latency" && !max {max=$4} $1=="50%" {p50=$2} $1=="99%" {p99=$2}
         END {printf "latency 50%% %s, 99%% %s, max %s", p50, p99, max}'
}

printf 'GET /login, one at a time, no relay:       %s\n' "$(login_page)"
printf 'GET /api/status, purchase open:           %s\n' "$(measure http://10.0.10.1/api/status -H "X-Coin-Token: $token")"
printf 'POST /api/voucher/connect, unknown code:  %s\n' "$(measure http://10.0.10.1/api/voucher/connect -s "$post_script")"

# Eight segment customers keep the relay waiting on the slow unit.
for _ in $(seq 8); do
  ip netns exec "$unit" bash -c 'while true; do curl -s -m 10 --interface 10.0.11.60 http://10.0.11.1/api/sub/status >/dev/null; done' &
done
sleep 1
printf 'GET /api/status, relay waiting on unit:   %s\n' "$(measure http://10.0.10.1/api/status)"
relayed=$(grep -c '"GET /api/sub/status' "$work/portal.log" || true)
printf 'relay requests answered by the slow unit meanwhile: %s\n' "$relayed"

# The unit's address taken by a listener that accepts and never answers;
# 12 segment customers with 4 loops each keep relays waiting on it. The
# slow unit and the eight loops before go first.
ip netns pids "$unit" | xargs -r kill
sleep 0.5
ip netns exec "$unit" python3 - >"$work/mute.log" 2>&1 <<'PY' &
import socket, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("10.0.11.50", 80))
server.listen(1024)
held = []
while True:
    conn, _ = server.accept()
    held.append(conn)
PY
for i in $(seq 61 72); do
  ip -n "$unit" addr add "10.0.11.$i/24" dev unit0
  for _ in $(seq 4); do
    ip netns exec "$unit" bash -c 'while true; do curl -s -m 10 --interface "$0" http://10.0.11.1/api/sub/status >/dev/null; done' \
      "10.0.11.$i" &
  done
done
sleep 2
printf 'GET /login, one at a time, 48 relays wait on a mute unit: %s\n' "$(login_page)"
