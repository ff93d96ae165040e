#!/usr/bin/env bash
# The portal under load, beside nginx measured in the same run.
#
# Run as root from the repository after a build (scripts/test or
# `cmake --build --preset default`):  bench/portal_http.sh [seconds]
# (QBENCH_BUILD names another build directory than build/.)
#
# The box of bench/box.sh serves the portal on 10.0.10.1:80, the admin on
# 10.0.10.1:8080 and nginx (one worker, no access log, `return 302`) on
# 10.0.10.1:8081, on the same link with its shaping removed; four customers
# (10.0.10.31 to .34, a macvlan and namespace each) run wrk against them at
# once, and the phone (10.0.10.25, and 10.0.10.26 as a second customer)
# the slow clients. Each figure prints the requests a second of all four,
# the worst p99 and maximum latency, wrk's socket errors (and answers other
# than 2xx/3xx), the server's CPU per request and the load average. Traffic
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
admin=$build/services/admin/quillet_admin
ip -n "$phone" addr add 10.0.10.26/24 dev phone0

cat >"$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server { listen 10.0.10.1:8081; location / { return 302 /login; } }
}
EOF
ip netns exec "$box" nginx -c "$work/nginx.conf"
trap 'kill "$(cat "$work/nginx.pid")" 2>/dev/null; box_down' EXIT
start_portal
nginx_worker=$(pgrep -P "$(cat "$work/nginx.pid")" | head -1)
# The program itself, not the shell that started it.
in_box_pid() { for p in $(ip netns pids "$box"); do [ "$(cat "/proc/$p/comm")" = "$1" ] && echo "$p"; done; }
portal_proc=$(in_box_pid quillet_portal)

# Four more customers (QBENCH_ADDRESSES=1 to 4 sets how many), each its own
# address and network namespace (a macvlan on the phone's link), for the
# throughput figures: wrk runs from all of them at once, each with the
# connections named.
clients=()
for n in $(seq 1 "${QBENCH_ADDRESSES:-4}"); do
  ns=$phone-$n
  ip netns add "$ns"
  ip -n "$phone" link add "mv$n" link phone0 type macvlan mode bridge
  ip -n "$phone" link set "mv$n" netns "$ns"
  ip -n "$ns" addr add "10.0.10.3$n/24" dev "mv$n"
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "mv$n" up
  clients+=("$ns")
done
trap 'kill "$(cat "$work/nginx.pid")" 2>/dev/null; for ns in "${clients[@]}"; do ip netns pids "$ns" | xargs -r kill; ip netns del "$ns"; done; box_down' EXIT

# The portal shapes its LAN link (an HTB root whose default class caps what
# nobody bought); nginx's larger answer would meet that cap first. Both
# servers are measured on the same link with no shaping at all.
ip netns exec "$box" tc qdisc del dev eth1 root 2>/dev/null || true
shaping() { ip netns exec "$box" tc qdisc show dev eth1 | awk '{print $2}' | sort -u | tr '\n' ' '; }

# CPU time of a process so far, in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Milliseconds of wrk's latency text (us, ms, s).
to_ms() { awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /[0-9]s$/ && t !~ /ms$/) v *= 1000; printf "%.2f", v }'; }
# "req/s p99-ms max-ms cpu-ms-per-request errors" of wrk run from every
# client address at once, each with <connections>:
# measure <connections> <pid> <url> [wrk options...]
measure() {
  local connections=$1 pid=$2 url=$3; shift 3
  local before after i runs=()
  before=$(ticks "$pid")
  for i in "${!clients[@]}"; do
    ip netns exec "${clients[$i]}" wrk -t1 -c"$connections" -d"${seconds}s" --latency "$@" "$url" >"$work/wrk.$i" &
    runs+=($!)
  done
  wait "${runs[@]}"
  after=$(ticks "$pid")
  local rps=0 p99=0 max=0 errors=0 out
  for i in "${!clients[@]}"; do
    out=$work/wrk.$i
    rps=$(awk -v a="$rps" '/Requests\/sec/ {a += $2} END {print a}' "$out")
    p99=$(awk -v a="$p99" -v b="$(to_ms "$(awk '/^ +99%/ {print $2}' "$out")")" 'BEGIN {print (b > a ? b : a)}')
    max=$(awk -v a="$max" -v b="$(to_ms "$(awk '/^ +Latency/ {print $4}' "$out")")" 'BEGIN {print (b > a ? b : a)}')
    errors=$((errors + $(awk '/Socket errors/ {gsub(",", ""); n += $4 + $6 + $8 + $10} /Non-2xx or 3xx/ {n += $NF} END {print n + 0}' "$out")))
    # Every error by its kind, beside the figures' sum.
    grep -E 'Socket errors|Non-2xx' "$out" | sed "s|^ *|  $url -c$connections $* from ${clients[$i]}: |" >>"$work/socket-errors" || true
  done
  awk -v rps="$rps" -v p99="$p99" -v max="$max" -v errors="$errors" -v ticks=$((after - before)) \
    -v hz="$(getconf CLK_TCK)" -v s="$seconds" \
    'BEGIN {printf "%d %.2f %.2f %.4f %d\n", rps, p99, max, (rps > 0 ? 1000 * ticks / hz / (rps * s) : 0), errors}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
# Proportional set size of a process, in KiB.
pss() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }

# The portal at rest, before any load.
sleep 2
idle_portal=$(pss "$portal_proc")
echo "cores: $(nproc)   run: ${seconds}s per figure, wrk -t1 from each of ${#clients[@]} addresses   shaping on eth1: $(shaping)"
printf '%-36s %8s %8s %8s %10s %7s %7s\n' "" "req/s" "p99 ms" "max ms" "CPU ms/req" "errors" "load"
# The probe redirect at 32 and 8 connections an address, keep-alive and
# closing, the portal and nginx one right after the other.
for connections in 32 8; do
  for mode in keep-alive close; do
    options=()
    [ "$mode" = close ] && options=(-H "Connection: close")
    read -r p_rps p_p99 p_max p_cpu p_err < <(measure "$connections" "$portal_proc" http://10.0.10.1/generate_204 "${options[@]}")
    p_load=$(cut -d' ' -f1 /proc/loadavg)
    read -r n_rps n_p99 n_max n_cpu n_err < <(measure "$connections" "$nginx_worker" http://10.0.10.1:8081/generate_204 "${options[@]}")
    n_load=$(cut -d' ' -f1 /proc/loadavg)
    printf '%-36s %8s %8s %8s %10s %7s %7s\n' "probe, -c$connections $mode, portal" "$p_rps" "$p_p99" "$p_max" "$p_cpu" "$p_err" "$p_load"
    printf '%-36s %8s %8s %8s %10s %7s %7s   portal / nginx %s, CPU per probe %s\n' "probe, -c$connections $mode, nginx" \
      "$n_rps" "$n_p99" "$n_max" "$n_cpu" "$n_err" "$n_load" "$(ratio "$p_rps" "$n_rps")" "$(ratio "$p_cpu" "$n_cpu")"
  done
done
echo "shaping on eth1 after the runs: $(shaping)"
read -r login_rps login_p99 login_max login_cpu login_err < <(measure 8 "$portal_proc" http://10.0.10.1/login)
printf '%-36s %8s %8s %8s %10s %7s\n' "GET /login, -c8 each, portal" "$login_rps" "$login_p99" "$login_max" "$login_cpu" "$login_err"
echo "socket errors and answers other than 2xx/3xx, each run: $( [ -s "$work/socket-errors" ] && echo || echo none)"
cat "$work/socket-errors" 2>/dev/null || true
# QBENCH_PROBES_ONLY=1 stops here, before the slow clients and the memory runs.
[ "${QBENCH_PROBES_ONLY:-}" = 1 ] && exit 0

# 300 connections from the phone that send a header byte every 5 s, while
# the second customer fetches a page every 100 ms: its slowest answer.
slow_clients() {
  ip netns exec "$phone" /usr/bin/python3 - "$1" "$2" <<'PY' &
import socket, sys, time
port, duration = int(sys.argv[1]), float(sys.argv[2])
held = []
for _ in range(300):
    try:
        s = socket.create_connection(("10.0.10.1", port), timeout=2)
        s.send(b"GET /login HTTP/1.1\r\n")
        held.append(s)
    except OSError:
        pass
end = time.monotonic() + duration
while time.monotonic() < end:
    time.sleep(5)
    for s in held:
        try:
            s.send(b"X")
        except OSError:
            pass
PY
}
slowest_answer() {
  ip netns exec "$phone" /usr/bin/python3 - "$1" "$2" <<'PY'
import socket, sys, time
port, duration = int(sys.argv[1]), float(sys.argv[2])
times, failed = [], 0
end = time.monotonic() + duration
while time.monotonic() < end:
    start = time.monotonic()
    try:
        s = socket.create_connection(("10.0.10.1", port), timeout=5, source_address=("10.0.10.26", 0))
        s.sendall(b"GET /login HTTP/1.1\r\nHost: 10.0.10.1\r\nConnection: close\r\n\r\n")
        while s.recv(65536):
            pass
        s.close()
        times.append(time.monotonic() - start)
    except OSError:
        failed += 1
    time.sleep(0.1)
times.sort()
print(f"{1000 * times[-1]:.1f} ms slowest, {1000 * times[len(times) // 2]:.1f} ms median, "
      f"{len(times)} answered, {failed} failed")
PY
}
slow_clients 80 30
slow_pid=$!
sleep 2
printf 'GET /login beside 300 slow connections, portal: %s\n' "$(slowest_answer 80 25)"
wait "$slow_pid"
slow_clients 8081 30
slow_pid=$!
sleep 2
printf 'GET /login beside 300 slow connections, nginx:  %s\n' "$(slowest_answer 8081 25)"
wait "$slow_pid"

# Memory: the portal after 200k more requests, and the admin idle.
for _ in 1 2; do
  ip netns exec "$phone" wrk -t2 -c50 -d120s -s <(printf 'local n=0\nrequest=function() n=n+1 if n>50000 then wrk.thread:stop() end return wrk.format() end\n') \
    http://10.0.10.1/generate_204 >/dev/null
done
# At rest again, as the idle figure was taken.
sleep 2
loaded_portal=$(pss "$portal_proc")
QUILLET_LOG_LEVEL=warning in_box "$admin" >"$work/admin.log" 2>&1 &
admin_pid=$!
for _ in $(seq 150); do
  ip netns exec "$phone" bash -c 'exec 3<>/dev/tcp/10.0.10.1/8080' 2>/dev/null && break
  sleep 0.2
done
sleep 2
idle_admin=$(pss "$(in_box_pid quillet_admin)")
kill "$admin_pid"
printf 'PSS: portal idle %s KiB, portal after 200k requests %s KiB, admin idle %s KiB\n' \
  "$idle_portal" "$loaded_portal" "$idle_admin"
