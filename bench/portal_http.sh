#!/usr/bin/env bash
# The portal under load, beside nginx measured in the same run.
#
# Run as root from the repository after a build (scripts/test or
# `cmake --build --preset default`):  bench/portal_http.sh [seconds]
#
# The box of bench/box.sh serves the portal on 10.0.10.1:80 and nginx on
# 10.0.10.1:8081; the phone (10.0.10.25) runs wrk against both. Traffic
# never leaves the veth pair.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${QBENCH_INSIDE:-}" != 1 ]; then
  for tool in wrk nginx; do
    command -v "$tool" >/dev/null || {
      echo "portal_http: installing wrk and nginx-light for the bench"
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk nginx-light >/dev/null
      break
    }
  done
  exec env QBENCH_INSIDE=1 unshare --mount --propagation private "$0" "$@"
fi

seconds=${1:-10}
. bench/box.sh

cat >"$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx-access.log;
  server { listen 10.0.10.1:8081; location / { return 302 /login; } }
}
EOF
ip netns exec "$box" nginx -c "$work/nginx.conf"
trap 'kill "$(cat "$work/nginx.pid")" 2>/dev/null; box_down' EXIT
start_portal

# Requests per second of one wrk run: rate <url> [wrk options...]
rate() {
  local url=$1; shift
  ip netns exec "$phone" wrk -t2 -c16 -d"${seconds}s" "$@" "$url" | awk '/Requests\/sec/ {print int($2)}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f%%", (b > 0 ? 100 * a / b : 0) }'; }
# Resident, and the part of it that is the portal's alone (shared
# libraries' pages count in the first, not in the second).
memory() {
  awk '/^Rss:/ {rss=$2} /^Private_(Clean|Dirty):/ {own+=$2} END {printf "%d KiB resident, %d KiB private", rss, own}' \
    "/proc/$portal_pid/smaps_rollup"
}

echo "cores: $(nproc)   run: ${seconds}s per figure, wrk -t2 -c16"
keep_portal=$(rate http://10.0.10.1/generate_204)
keep_nginx=$(rate http://10.0.10.1:8081/generate_204)
close_portal=$(rate http://10.0.10.1/generate_204 -H "Connection: close")
close_nginx=$(rate http://10.0.10.1:8081/generate_204 -H "Connection: close")
login=$(rate http://10.0.10.1/login)
printf 'probe redirect, keep-alive:   portal %6s req/s   nginx %6s req/s   %s\n' \
  "$keep_portal" "$keep_nginx" "$(ratio "$keep_portal" "$keep_nginx")"
printf 'probe redirect, close:        portal %6s req/s   nginx %6s req/s   %s\n' \
  "$close_portal" "$close_nginx" "$(ratio "$close_portal" "$close_nginx")"
printf 'GET /login:                   portal %6s req/s\n' "$login"

# Resident memory: after 100k requests, and after 100k more.
ip netns exec "$phone" wrk -t2 -c16 -d60s -s <(printf 'local n=0\nrequest=function() n=n+1 if n>50000 then wrk.thread:stop() end return wrk.format() end\n') \
  http://10.0.10.1/generate_204 >/dev/null
first=$(memory)
ip netns exec "$phone" wrk -t2 -c16 -d60s -s <(printf 'local n=0\nrequest=function() n=n+1 if n>50000 then wrk.thread:stop() end return wrk.format() end\n') \
  http://10.0.10.1/generate_204 >/dev/null
second=$(memory)
printf 'memory after 100k requests: %s\nmemory after 200k requests: %s\n' "$first" "$second"
