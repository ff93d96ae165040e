#!/usr/bin/env bash
# Times the admin dashboard's polling endpoints with 200 shaped, labelled
# clients and counts the processes each answer starts. Runs in private
# mount, network and PID namespaces with the state on tmpfs: nothing on the
# host changes.
#
#   cmake --build --preset default && sudo bench/admin_monitoring.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${QBENCH_BUILD:-$PWD/build}/bench/admin_monitoring_bench
[ -x "$bench" ] || { echo "bench: build first (cmake --build --preset default)"; exit 1; }

if [ "${1:-}" != "--inside" ]; then
  exec unshare --mount --net --pid --fork --mount-proc "$0" --inside
fi

for dir in /var/lib/quillet /etc/quillet /run; do mount -t tmpfs tmpfs "$dir"; done
# The interfaces of this namespace, not the host's.
mount -t sysfs sysfs /sys
ip link set lo up
ip link add eth1 type veth peer name phone0
ip link add eth0 type veth peer name wan0
ip addr add 10.0.10.1/24 dev eth1
ip link set eth1 up
ip link set eth0 up
exec "$bench" --benchmark_min_time=2
