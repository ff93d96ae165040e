#!/usr/bin/env bash
# How long the portal's data-plane rebuild takes (a SIGHUP's: the trees in
# place, then every paying device admitted and shaped again) with 24 and
# 100 paying devices on the LAN, at full speed and with every nft and tc
# run slowed by QBENCH_SLOW_S (0.5 s unless set). The portal program is
# the one of QBENCH_BUILD (default: this tree's build), so a build of
# another branch is measured the same way. Runs in private mount, network
# and PID namespaces with the state on tmpfs: nothing on the host changes.
#
#   cmake --build --preset default && sudo bench/rebuild.sh
#   sudo QBENCH_BUILD=/work/main/build bench/rebuild.sh
#
# Prints, for each count and speed, the seconds from "SIGHUP received" to
# the rebuild's last line, as the portal's own log times them (three
# rebuilds at full speed, one slowed).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QBENCH_BUILD:-$PWD/build}
portal=$build/services/portal/quillet_portal
[ -x "$portal" ] || { echo "bench: build first (cmake --build --preset default)"; exit 1; }

if [ "${1:-}" != "--inside" ]; then
  exec unshare --mount --net --pid --fork --mount-proc "$0" --inside "$@"
fi
shift
slow=${QBENCH_SLOW_S:-0.5}

for dir in /var/lib/quillet /etc/quillet /run /var/lib/misc; do mkdir -p "$dir" && mount -t tmpfs tmpfs "$dir"; done
mount -t sysfs sysfs /sys
ip link set lo up
ip link add eth0 type veth peer name wan0
ip link add eth1 type veth peer name phone0
ip addr add 10.0.10.1/24 dev eth1
for link in eth0 wan0 eth1 phone0; do ip link set "$link" up; done

# The tools as the box has them, or each run slowed.
for tool in /usr/sbin/nft /usr/sbin/tc; do
  cp "$(readlink -f "$tool")" "/run/real-$(basename "$tool")"
  mount --bind "/run/real-$(basename "$tool")" "$tool"
done
speed() {
  for tool in /usr/sbin/nft /usr/sbin/tc; do
    umount "$tool"
    if [ "$1" = full ]; then
      mount --bind "/run/real-$(basename "$tool")" "$tool"
    else
      printf '#!/bin/sh\nsleep %s\nexec %s "$@"\n' "$slow" "/run/real-$(basename "$tool")" >"/run/slow-$(basename "$tool")"
      chmod +x "/run/slow-$(basename "$tool")"
      mount --bind "/run/slow-$(basename "$tool")" "$tool"
    fi
  done
}

log=/run/portal.log
# Seconds from the last "SIGHUP received" to the last reconcile line after it.
rebuild_seconds() {
  python3 - "$log" <<'EOF'
import re, sys
from datetime import datetime
stamp = lambda line: datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f")
lines = open(sys.argv[1], errors="replace").read().splitlines()
start = max(i for i, l in enumerate(lines) if "SIGHUP received" in l)
end = [l for l in lines[start:] if "re-shaped" in l and "active grants" in l][-1]
print(f"{(stamp(end) - stamp(lines[start])).total_seconds():.2f}")
EOF
}

db=/var/lib/quillet/state.db
for devices in 24 100; do
  rm -rf /var/lib/quillet/* /run/quillet "$log"
  ip neigh flush dev eth1
  speed full
  # The schema as the coin service makes it, and the caps a box has.
  sed -n '/SCHEMA_SQL = R"SQL(/,/^)SQL";/p' services/common/state_db/state_db.cpp | sed '1d;$d' | sqlite3 "$db"
  for setting in portal_bandwidth_total_wan_down_kbps=50000 portal_bandwidth_total_wan_up_kbps=20000 \
    portal_bandwidth_per_client_down_kbps=5000 portal_bandwidth_per_client_up_kbps=2000; do
    sqlite3 "$db" "INSERT OR REPLACE INTO config(key, value, updated_at) VALUES ('${setting%=*}', '${setting#*=}', 0)"
  done
  "$portal" >"$log" 2>&1 &
  pid=$!
  until grep -q "active grants" "$log"; do sleep 0.2; done
  now=$(date +%s)
  for i in $(seq "$devices"); do
    host=$((i % 200 + 2))
    mac=$(printf '02:00:00:00:%02x:%02x' $((i / 256)) $((i % 256)))
    ip neigh replace "10.0.10.$host" lladdr "$mac" dev eth1 nud permanent
    echo "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, first_used_at, last_seen_at,
          expires_at, status, source, paid_pesos, paid_coins, client_ip)
          VALUES ('BENCH$i', '$mac', 600, 1440, $now, $now, $now, $((now + 86400)), 'active', 'vend', 5, 5,
                  '10.0.10.$host');"
  done | sqlite3 "$db"
  for speed in full slowed; do
    speed "$speed"
    figures=()
    runs=3
    [ "$speed" = slowed ] && runs=1
    for run in $(seq "$runs"); do
      seen=$(grep -c "active grants" "$log")
      kill -HUP "$pid"
      until [ "$(grep -c "active grants" "$log")" -gt "$seen" ]; do sleep 0.2; done
      figures+=("$(rebuild_seconds)")
    done
    echo "rebuild, $devices paying devices, tools at $([ "$speed" = full ] && echo "full speed" || echo "$slow s a run"): ${figures[*]} s"
  done
  speed full
  kill "$pid"
  wait "$pid" || true
done
