#!/usr/bin/env bash
# The processes one connect, one logout (and one with nothing active) and
# one pass ending a voucher start, what a retyped running code asks before
# it is answered from reads beside nft's own question, and a connect
# during a pass that ends four vouchers beside another
# service's writes. QBENCH_SLOW_S=1.5 slows every nft and tc run by that
# many seconds. Runs in private mount, network and PID namespaces with the
# state on tmpfs: nothing on the host changes.
#
#   cmake --build --preset default && sudo bench/access_change.sh
#   sudo QBENCH_SLOW_S=1.5 bench/access_change.sh --benchmark_filter=During
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${QBENCH_BUILD:-$PWD/build}/bench/access_change_bench
[ -x "$bench" ] || { echo "bench: build first (cmake --build --preset default)"; exit 1; }

if [ "${1:-}" != "--inside" ]; then
  exec unshare --mount --net --pid --fork --mount-proc "$0" --inside "$@"
fi
shift

for dir in /var/lib/quillet /etc/quillet /run; do mount -t tmpfs tmpfs "$dir"; done
mount -t sysfs sysfs /sys
ip link set lo up
ip link add eth0 type veth peer name wan0
ip link add eth1 type veth peer name phone0
ip addr add 10.0.10.1/24 dev eth1
for link in eth0 wan0 eth1 phone0; do ip link set "$link" up; done
# The phone and the four devices whose vouchers end, as the neighbour table
# knows them.
ip neigh replace 10.0.10.25 lladdr 02:00:00:00:00:25 dev eth1 nud permanent
for i in 1 2 3 4; do
  ip neigh replace "10.0.10.10$i" lladdr "02:00:00:00:01:0$i" dev eth1 nud permanent
done

if [ -n "${QBENCH_SLOW_S:-}" ]; then
  for tool in /usr/sbin/nft /usr/sbin/tc; do
    real=/run/real-$(basename "$tool")
    cp "$(readlink -f "$tool")" "$real"
    printf '#!/bin/sh\nsleep %s\nexec %s "$@"\n' "$QBENCH_SLOW_S" "$real" > "/run/slow-$(basename "$tool")"
    chmod +x "/run/slow-$(basename "$tool")"
    mount --bind "/run/slow-$(basename "$tool")" "$tool"
  done
fi
exec "$bench" "$@"
