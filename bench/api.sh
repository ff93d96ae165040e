#!/usr/bin/env bash
# The router API under load over loopback, and its memory with 64 units
# connected.
#
# Run as root from the repository after a build:  bench/api.sh [seconds]
# (QBENCH_BUILD names another build directory than build/.)
#
# The service runs in a private network and mount namespace with its state
# on tmpfs; nothing on the host changes and no traffic leaves loopback.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${QBENCH_INSIDE:-}" != 1 ]; then
  exec env QBENCH_INSIDE=1 unshare --mount --net --propagation private "$0" "$@"
fi

seconds=${1:-5}
build=${QBENCH_BUILD:-build}
api=$build/services/api/quillet_api
coin=$build/services/coin/quillet_coin
bench=$build/bench/api_bench
for program in "$api" "$coin" "$bench"; do
  [ -x "$program" ] || { echo "api bench: build first ($program is missing)"; exit 1; }
done

work=$(mktemp -d)
api_pid=
cleanup() {
  [ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
for dir in /var/lib/quillet /run/quillet /etc/quillet; do
  mkdir -p "$dir" && mount -t tmpfs tmpfs "$dir"
done
# The state database as the coin service creates it.
"$coin" >"$work/coin.log" 2>&1 &
coin_pid=$!
for _ in $(seq 50); do [ -s /var/lib/quillet/state.db ] && break; sleep 0.1; done
sleep 0.5
kill "$coin_pid"; wait "$coin_pid" 2>/dev/null || true

# The units' password, as the operator sets it (the service replaces the
# factory one at start).
/usr/bin/python3 -c 'import sqlite3; c = sqlite3.connect("/var/lib/quillet/state.db"); c.execute("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES (\x27rosapi_pass\x27, \x27bench-unit-pass\x27, 0)"); c.commit()'

QUILLET_LOG_LEVEL=WARNING "$api" >"$work/api.log" 2>&1 &
api_pid=$!
for _ in $(seq 50); do bash -c 'exec 3<>/dev/tcp/127.0.0.1/8728' 2>/dev/null && break; sleep 0.1; done

# Resident memory, and the part of it that is the service's own (anonymous
# pages; the rest are shared library pages).
rss() { awk '/^VmRSS/ {r=$2} /^RssAnon/ {a=$2} END {print r " KiB (" a " KiB anonymous)"}' "/proc/$api_pid/status"; }
echo "resident at start: $(rss)"

"$bench" --benchmark_min_time="$seconds" --benchmark_counters_tabular=true

# 64 units logged in at once, each from an address of its own, each having
# listed its users once.
/usr/bin/python3 - "$api_pid" <<'PY'
import socket, sys, time

def sentence(*words):
    out = b""
    for w in words:
        raw = w.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\x00"

def read_done(sock):
    data = b""
    while b"!done" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise SystemExit("closed")
        data += chunk

units = []
for n in range(64):
    s = socket.create_connection(("127.0.0.1", 8728), source_address=("127.0.3.%d" % (n + 1), 0))
    s.sendall(sentence("/login", "=name=quillet", "=password=bench-unit-pass"))
    read_done(s)
    s.sendall(sentence("/ip/hotspot/user/print", "?name=nobody"))
    read_done(s)
    units.append(s)
time.sleep(0.5)
status = dict(l.split(":", 1) for l in open("/proc/%s/status" % sys.argv[1]))
status = {k: v.split()[0] for k, v in status.items() if v.split()}
print("resident with 64 units connected: %s KiB (%s KiB anonymous)" % (status["VmRSS"], status["RssAnon"]))
PY
echo "resident after: $(rss)"
