#!/usr/bin/env bash
# CPU time of the portal's GET /api/status and GET /api/session for a
# customer with a running code, with 1, 600 and 2,500 leases in dnsmasq's
# lease file. Runs in private mount and network namespaces with the state
# on tmpfs: nothing on the host changes.
#
#   cmake --build --preset default --target status_session_bench && sudo bench/status_session.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${QBENCH_BUILD:-$PWD/build}/bench/status_session_bench
[ -x "$bench" ] || { echo "bench: build first (cmake --build --preset default)"; exit 1; }

if [ "${1:-}" != "--inside" ]; then
  exec unshare --mount --net --pid --fork --mount-proc "$0" --inside
fi

for dir in /var/lib/quillet /etc/quillet /run /var/lib/misc; do mkdir -p "$dir" && mount -t tmpfs tmpfs "$dir"; done
mount -t sysfs sysfs /sys
ip link set lo up
ip link add eth1 type veth peer name phone0
ip addr add 10.0.10.1/24 dev eth1
ip link set eth1 up
# The customer's neighbour entry; the bench writes the lease files.
ip neigh add 10.0.10.25 lladdr 02:00:00:00:00:25 dev eth1 nud permanent
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
# Repetitions in random order, so that a shared machine's drift spreads over
# every file size alike.
exec "$bench" --benchmark_min_time=1 --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true 2>/dev/null
