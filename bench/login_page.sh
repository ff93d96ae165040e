#!/usr/bin/env bash
# CPU time of the portal's login page for a first-time customer: the page's
# reads of the state database alone, and with the page rendered. Runs in
# private mount and network namespaces with the state on tmpfs: nothing on
# the host changes.
#
#   cmake --build --preset default --target login_page_bench && sudo bench/login_page.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${QBENCH_BUILD:-$PWD/build}/bench/login_page_bench
[ -x "$bench" ] || { echo "bench: build first (cmake --build --preset default)"; exit 1; }

if [ "${1:-}" != "--inside" ]; then
  exec unshare --mount --net --pid --fork --mount-proc "$0" --inside
fi

for dir in /var/lib/quillet /etc/quillet /run; do mkdir -p "$dir" && mount -t tmpfs tmpfs "$dir"; done
mount -t sysfs sysfs /sys
ip link set lo up
ip link add eth1 type veth peer name phone0
ip addr add 10.0.10.1/24 dev eth1
ip link set eth1 up
# The customer as the box knows one on its LAN: a neighbour entry and
# dnsmasq's lease for the same MAC.
ip neigh add 10.0.10.25 lladdr 02:00:00:00:00:25 dev eth1 nud permanent
mkdir -p /var/lib/misc && mount -t tmpfs tmpfs /var/lib/misc
echo "$(($(date +%s) + 3600)) 02:00:00:00:00:25 10.0.10.25 phone *" >/var/lib/misc/dnsmasq.leases
exec "$bench" --benchmark_min_time=2 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null
