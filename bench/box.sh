# The box the portal benches run against, sourced by them. Call it inside
# a private mount namespace (the benches re-run themselves under unshare):
# the state lives on tmpfs and nothing on the host changes. "qbench-box"
# serves on 10.0.10.1 (eth1), "qbench-phone" is the customer at 10.0.10.25;
# QBENCH_NAME replaces "qbench", so that two benches can run side by side.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QBENCH_BUILD:-$PWD/build}
portal=$build/services/portal/quillet_portal
coin=$build/services/coin/quillet_coin
[ -x "$portal" ] && [ -x "$coin" ] || { echo "bench: build first (cmake --build --preset default)"; exit 1; }

box=${QBENCH_NAME:-qbench}-box phone=${QBENCH_NAME:-qbench}-phone
work=$(mktemp -d)
portal_pid=

box_down() {
  set +e
  [ -n "$portal_pid" ] && kill "$portal_pid" 2>/dev/null
  jobs -p | xargs -r kill 2>/dev/null
  for ns in "$box" "$phone"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$work"
}
trap box_down EXIT

for dir in /var/lib/quillet /run/quillet /etc/quillet; do
  mkdir -p "$dir" && mount -t tmpfs tmpfs "$dir"
done
ip netns add "$box"
ip netns add "$phone"
ip link add eth1 netns "$box" type veth peer name phone0 netns "$phone"
ip -n "$box" addr add 10.0.10.1/24 dev eth1
ip -n "$phone" addr add 10.0.10.25/24 dev phone0
for ns in "$box" "$phone"; do ip -n "$ns" link set lo up; done
ip -n "$box" link set eth1 up
ip -n "$phone" link set phone0 up

# The state database as the coin service creates it (server role: it
# only creates the database and idles).
"$coin" >"$work/coin.log" 2>&1 &
coin_pid=$!
for _ in $(seq 50); do [ -s /var/lib/quillet/state.db ] && break; sleep 0.1; done
sleep 0.5
kill "$coin_pid"; wait "$coin_pid" 2>/dev/null || true

# Runs a service in the box. The lab's stand-ins answer for systemctl, nmcli
# and the other host tools, so a bench never reaches the host's own.
# An owner password ("bench pass", scrypt as the set-up step stores it)
# and the wizard done, so the admin serves its pages.
admin_signed_up() {
/usr/bin/python3 - <<'PY'
import base64, hashlib, os, sqlite3
salt = os.urandom(16)
key = hashlib.scrypt(b"bench pass", salt=salt, n=16384, r=8, p=1, dklen=32, maxmem=64 * 1024 * 1024)
value = "scrypt$" + base64.b64encode(salt).decode() + "$" + base64.b64encode(key).decode()
with sqlite3.connect("/var/lib/quillet/state.db") as conn:
    conn.execute("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES ('owner_password_hash', ?, 0)", (value,))
    conn.execute("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES ('wizard_completed', '1', 0)")
PY
}

in_box() {
  ip netns exec "$box" env PATH="$root/lab/bin:$PATH" LAB_BUILD="$build" LAB_LOGS="$work" "$@"
}

# Starts the portal in the box and waits until it answers on port 80.
start_portal() {
  in_box "$portal" >"$work/portal.log" 2>&1 &
  portal_pid=$!
  for _ in $(seq 150); do
    ip netns exec "$phone" bash -c 'exec 3<>/dev/tcp/10.0.10.1/80' 2>/dev/null && return
    sleep 0.2
  done
  echo "bench: the portal did not come up"; cat "$work/portal.log"; exit 1
}
