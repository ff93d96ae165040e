#!/usr/bin/env bash
# Whether a remote unit gets in while customers hold the router API's
# waiting places.
#
# Run as root from the repository after a build:  bench/api_known_unit.sh [seconds]
# (QBENCH_BUILD names another build directory than build/.)
#
# The service runs in a private network and mount namespace with its state
# on tmpfs. A unit logs in once from 127.0.5.1 (a known unit). Then 16
# customer addresses (127.0.4.1-16) hold as many connections as the service
# lets them, each reopened as soon as the service closes it, while the
# known unit and, as the baseline in the same run, an address no unit has
# used (127.0.5.2) each try a login every 0.25 s on a new connection.
# Then the service is restarted and the same is measured again at once:
# the unit is known from the state database, not from the old process.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${QBENCH_INSIDE:-}" != 1 ]; then
  exec env QBENCH_INSIDE=1 unshare --mount --net --propagation private "$0" "$@"
fi

seconds=${1:-30}
build=${QBENCH_BUILD:-build}
api=$build/services/api/quillet_api
coin=$build/services/coin/quillet_coin
for program in "$api" "$coin"; do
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
"$coin" >"$work/coin.log" 2>&1 &
coin_pid=$!
for _ in $(seq 50); do [ -s /var/lib/quillet/state.db ] && break; sleep 0.1; done
sleep 0.5
kill "$coin_pid"; wait "$coin_pid" 2>/dev/null || true
# The units' password, as the operator sets it (a box replaces the factory
# one at its first start).
/usr/bin/python3 -c 'import sqlite3, time; c = sqlite3.connect("/var/lib/quillet/state.db"); c.execute("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES (?, ?, ?)", ("rosapi_pass", "bench-unit-pass", int(time.time()))); c.commit()'

start_api() {
  QUILLET_LOG_LEVEL=WARNING "$api" >>"$work/api.log" 2>&1 &
  api_pid=$!
  for _ in $(seq 50); do bash -c 'exec 3<>/dev/tcp/127.0.0.1/8728' 2>/dev/null && break; sleep 0.1; done
}

cat >"$work/run.py" <<'PY'
import socket, sys, threading, time

def sentence(*words):
    out = b""
    for w in words:
        raw = w.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\x00"

def login(source):
    """True when a plain login from source is answered with !done alone."""
    try:
        with socket.create_connection(("127.0.0.1", 8728), timeout=5, source_address=(source, 0)) as s:
            s.sendall(sentence("/login", "=name=quillet", "=password=bench-unit-pass"))
            data = b""
            while b"\x05!done" not in data and b"!trap" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    return False
                data += chunk
            return b"!trap" not in data
    except OSError:
        return False

if sys.argv[2] == "first":
    assert login("127.0.5.1"), "the unit's first login"
end = time.monotonic() + float(sys.argv[1])

def hold(source):
    # One connection, kept until the service closes it, then another.
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", 8728), timeout=15, source_address=(source, 0)) as s:
                s.sendall(sentence("/system/routerboard/print"))
                while s.recv(4096):
                    pass
        except OSError:
            time.sleep(0.05)

holders = [threading.Thread(target=hold, args=("127.0.4.%d" % (n // 4 + 1),), daemon=True) for n in range(64)]
for h in holders:
    h.start()
# Before a restart the holders settle for a second; after one the unit
# tries at once, racing them for the places.
if sys.argv[2] == "first":
    time.sleep(1)
tries = {"127.0.5.1": [0, 0], "127.0.5.2": [0, 0]}
while time.monotonic() < end:
    for source, counts in tries.items():
        counts[0] += login(source)
        counts[1] += 1
    time.sleep(0.25)
label = "after a restart" if sys.argv[2] == "again" else "running"
print("%-16s known unit (127.0.5.1):         %d of %d logins" % ((label,) + tuple(tries["127.0.5.1"])))
print("%-16s address never used (127.0.5.2): %d of %d logins (baseline)" % ((label,) + tuple(tries["127.0.5.2"])))
PY

start_api
/usr/bin/python3 "$work/run.py" "$seconds" first
kill "$api_pid"; wait "$api_pid" 2>/dev/null || true
start_api
/usr/bin/python3 "$work/run.py" "$seconds" again
