#!/usr/bin/env bash
# GET /system: how long the page takes, how many processes one view
# starts and how long each runs, and whether a view in progress stalls the
# admin's other pages.
#
# Run as root from the repository after a build:  bench/admin_system.sh [views]
# (QBENCH_BUILD names another build directory than build/.)
#
# On the box of bench/box.sh the admin serves 10.0.10.1:8080 with the lab's
# stand-ins for systemctl and nmcli and busybox's ping; its WAN port eth0
# leads to a namespace "qbench-wan" that answers ping to 1.1.1.1 ("internet
# reachable") or, for the second figure, drops it (the reachability check
# waits its 2 s). curl
# on the phone loads the page one view after another. The peer is GET
# /about in the same run: the same login and layout without the readings.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${QBENCH_INSIDE:-}" != 1 ]; then
  exec env QBENCH_INSIDE=1 unshare --mount --propagation private "$0" "$@"
fi

views=${1:-20}
. bench/box.sh
admin=$build/services/admin/quillet_admin
[ -x "$admin" ] || { echo "bench: build the admin first"; exit 1; }

# The uplink: eth0 of the box, 192.168.1.1 and 1.1.1.1 on the far side.
wan=qbench-wan
ip netns add "$wan"
trap 'ip netns del "$wan" 2>/dev/null; box_down' EXIT
ip link add eth0 netns "$box" type veth peer name up0 netns "$wan"
ip -n "$box" addr add 192.168.1.100/24 dev eth0
ip -n "$wan" addr add 192.168.1.1/24 dev up0
ip -n "$wan" link set lo up
ip -n "$box" link set eth0 up
ip -n "$wan" link set up0 up
ip -n "$box" route add default via 192.168.1.1
ip -n "$wan" addr add 1.1.1.1/32 dev lo

admin_signed_up

# The host may lack ping; busybox's stands in (same -c and -W).
mkdir -p "$work/bin"
printf '#!/bin/sh\nexec busybox ping "$@"\n' >"$work/bin/ping"
chmod +x "$work/bin/ping"
PATH="$work/bin:$PATH" QUILLET_LOG_LEVEL=warning in_box "$admin" >"$work/admin.log" 2>&1 &
admin_pid=$!
trap 'kill "$admin_pid" 2>/dev/null; ip netns del "$wan" 2>/dev/null; box_down' EXIT
for _ in $(seq 150); do
  ip netns exec "$phone" bash -c 'exec 3<>/dev/tcp/10.0.10.1/8080' 2>/dev/null && break
  sleep 0.2
done
# The admin itself, below the shell that started it: what strace follows.
admin_proc=
for p in $(ip netns pids "$box"); do
  [ "$(readlink -f "/proc/$p/exe")" = "$(readlink -f "$admin")" ] && admin_proc=$p
done
[ -n "$admin_proc" ] || { echo "bench: the admin is not running"; cat "$work/admin.log"; exit 1; }
jar=$work/cookies
ip netns exec "$phone" curl -s -o /dev/null -c "$jar" -d 'password=bench%20pass' http://10.0.10.1:8080/login
[ -s "$jar" ] || { echo "bench: no session"; cat "$work/admin.log"; exit 1; }

# "median max" of n views of a page, in milliseconds, one after another.
timed() {
  local path=$1 n=$2 out=$work/times
  for _ in $(seq "$n"); do
    ip netns exec "$phone" curl -s -o /dev/null -b "$jar" -w '%{http_code} %{time_total}\n' "http://10.0.10.1:8080$path"
  done >"$out"
  awk '$1 != 200 { exit 1 }' "$out" || { echo "bench: $path answered $(cut -d' ' -f1 "$out" | sort -u)" >&2; exit 1; }
  awk '{ printf "%.0f\n", $2 * 1000 }' "$out" | sort -n |
    awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)], t[NR] }'
}

# Where one view's time goes: each tool the admin starts (and the tools the
# stand-ins start in turn), how many per view and how long each ran (start
# to exit, mean ms), beside the view's own time under strace. An execve of
# one of several threads may be split into an "unfinished" line and a
# "resumed" one.
tool_times() {
  local n=$1 log=$work/strace-times.log
  strace -f -q -tt -e trace=execve -e signal=none -o "$log" -p "$admin_proc" &
  local tracer=$!
  sleep 1
  for _ in $(seq "$n"); do
    ip netns exec "$phone" curl -s -o /dev/null -b "$jar" -w '%{time_total}\n' http://10.0.10.1:8080/system
  done >"$work/traced-views"
  sleep 0.5
  kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
  awk '{ printf "%.0f\n", $1 * 1000 }' "$work/traced-views" | sort -n |
    awk '{ t[NR] = $1 } END { printf "  view under strace: median %d ms\n", t[int((NR + 1) / 2)] }'
  awk -v n="$n" '
    function secs(t,  p) { split(t, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
    /execve\("[^"]*\/(nmcli|systemctl|ping|timedatectl|hostnamectl|ip|nft|tc|dnsmasq)"/ {
      key = ""; if (match($0, /\["[^]]*\]/)) key = substr($0, RSTART + 1, RLENGTH - 2)
      gsub(/"/, "", key); gsub(/, /, " ", key)
      if (/ = 0$/) { started[$1] = secs($2); what[$1] = key } else if (/<unfinished/) pending[$1] = key
      next }
    /<\.\.\. execve resumed>/ && ($1 in pending) {
      if (/ = 0$/) { started[$1] = secs($2); what[$1] = pending[$1] } delete pending[$1]; next }
    / \+\+\+ exited with / && ($1 in started) {
      d = (secs($2) - started[$1]) * 1000; k = what[$1]; count[k]++; total[k] += d; all++; delete started[$1] }
    END { for (k in count) printf "  %-62s %4.1f per view %6.0f ms each\n", k, count[k] / n, total[k] / count[k]
          printf "  processes per view of /system: %.1f\n", all / n }' \
    "$log" | sort
}

# GET /about while another client loads /system without pause.
about_during_views() {
  ip netns exec "$phone" bash -c "while :; do curl -s -o /dev/null -b '$jar' http://10.0.10.1:8080/system; done" &
  local loader=$!
  sleep 0.5
  local figure
  figure=$(timed /about "$1")
  kill "$loader"; wait "$loader" 2>/dev/null || true
  echo "$figure"
}

echo "cores: $(nproc)   views per figure: $views"
read -r sys_p50 sys_max < <(timed /system "$views")
read -r about_p50 about_max < <(timed /about "$views")
read -r busy_p50 busy_max < <(about_during_views "$views")
times_per_tool=$(tool_times 5)
ip -n "$wan" addr del 1.1.1.1/32 dev lo
read -r dark_p50 dark_max < <(timed /system 5)
read -r dark_busy_p50 dark_busy_max < <(about_during_views 5)

printf '%-46s %10s %10s\n' scenario "median ms" "max ms"
printf '%-46s %10s %10s\n' "GET /system, internet reachable" "$sys_p50" "$sys_max"
printf '%-46s %10s %10s\n' "peer: GET /about" "$about_p50" "$about_max"
printf '%-46s %10s %10s\n' "GET /about while /system loads" "$busy_p50" "$busy_max"
printf '%-46s %10s %10s\n' "GET /system, internet unreachable" "$dark_p50" "$dark_max"
printf '%-46s %10s %10s\n' "GET /about while /system loads (unreachable)" "$dark_busy_p50" "$dark_busy_max"
echo "GET /system / GET /about: $(awk -v a="$sys_p50" -v b="$about_p50" 'BEGIN { printf "%.1f", a / (b > 0 ? b : 1) }')"
echo "tools of one view (internet reachable, 5 views under strace):"
echo "$times_per_tool"
