#!/usr/bin/env bash
# The admin's memory around password checks: 64 wrong logins at once, then
# 64 one after the other, each from an address of its own (so no address is
# slowed), beside the admin's idle figure taken in the same run.
#
# Run as root from the repository after a build:  bench/admin_password_memory.sh
# (QBENCH_BUILD names another build directory than build/.)
#
# Figures are the admin's resident memory (VmRSS, KiB) at rest after start,
# its peak during each burst (VmHWM, reset before each), and its resident
# memory 5 s after each burst.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${QBENCH_INSIDE:-}" != 1 ]; then
  exec env QBENCH_INSIDE=1 unshare --mount --propagation private "$0" "$@"
fi

. bench/box.sh
admin=$build/services/admin/quillet_admin
[ -x "$admin" ] || { echo "bench: build the admin first"; exit 1; }

admin_signed_up
for i in $(seq 100 163); do ip -n "$phone" addr add "10.0.10.$i/24" dev phone0; done

QUILLET_LOG_LEVEL=error in_box "$admin" >"$work/admin.log" 2>&1 &
admin_pid=$!
trap 'kill "$admin_pid" 2>/dev/null; box_down' EXIT
for _ in $(seq 150); do
  ip netns exec "$phone" bash -c 'exec 3<>/dev/tcp/10.0.10.1/8080' 2>/dev/null && break
  sleep 0.2
done
sleep 2
# The admin itself, below the shell that started it.
admin_proc=
for p in $(ip netns pids "$box"); do [ "$(cat "/proc/$p/comm")" = quillet_admin ] && admin_proc=$p; done
[ -n "$admin_proc" ] || { echo "bench: the admin is not running"; cat "$work/admin.log"; exit 1; }

kib() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$admin_proc/status"; }

# Wrong logins from 10.0.10.100-163: "parallel" sends all at once.
wrong_logins() {
  ip netns exec "$phone" /usr/bin/python3 - "$1" <<'PY'
import http.client, sys, threading
def login(i):
    c = http.client.HTTPConnection("10.0.10.1", 8080, timeout=120, source_address=(f"10.0.10.{100 + i}", 0))
    c.request("POST", "/login", "password=wrong", {"Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    assert r.status == 303 and r.getheader("Location") == "/login?error=invalid", (r.status, r.getheader("Location"))
if sys.argv[1] == "parallel":
    threads = [threading.Thread(target=login, args=(i,)) for i in range(64)]
    for t in threads: t.start()
    for t in threads: t.join()
else:
    for i in range(64): login(i)
PY
}

idle=$(kib VmRSS)
declare -A peak after
for run in parallel sequential; do
  echo 5 >"/proc/$admin_proc/clear_refs"
  wrong_logins "$run"
  peak[$run]=$(kib VmHWM)
  sleep 5
  after[$run]=$(kib VmRSS)
done

printf 'admin at rest:            %7s KiB\n' "$idle"
for run in parallel sequential; do
  printf '64 wrong logins, %-10s peak %7s KiB (idle %+6d)   5 s later %7s KiB (idle %+6d)\n' "$run" \
    "${peak[$run]}" "$((peak[$run] - idle))" "${after[$run]}" "$((after[$run] - idle))"
done
