#!/usr/bin/env bash
# Times one voucher pass of the session service with 10, 100 and 1,000
# present customers and counts the processes it starts. Runs in private
# mount, network and PID namespaces with the state on tmpfs: nothing on the
# host changes.
#
#   cmake --build --preset default && sudo bench/session_pass.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${QBENCH_BUILD:-$PWD/build}/bench/session_pass_bench
[ -x "$bench" ] || { echo "bench: build first (cmake --build --preset default)"; exit 1; }

if [ "${1:-}" != "--inside" ]; then
  exec unshare --mount --net --pid --fork --mount-proc "$0" --inside
fi

for dir in /var/lib/quillet /etc/quillet /run; do mount -t tmpfs tmpfs "$dir"; done
# The interfaces of this namespace, not the host's.
mount -t sysfs sysfs /sys
ip link set lo up
ip link add eth1 type veth peer name phone0
ip addr add 10.0.10.1/16 dev eth1
ip link set eth1 up
exec "$bench" --benchmark_min_time=2
