#!/usr/bin/env bash
# The admin's login under load: logins per second, and whether a login in
# progress stalls the other pages.
#
# Run as root from the repository after a build:  bench/admin_login.sh [seconds]
# (QBENCH_BUILD names another build directory than build/.)
#
# On the box of bench/box.sh the admin serves 10.0.10.1:8080; wrk on the
# phone measures POST /login with the right and a wrong password, and
# GET /login alone and while eight clients keep logging in. The peer
# figure is scrypt itself (Python's hashlib over OpenSSL, same N, r, p)
# run on one core in the same run: a login cannot be cheaper than one
# derivation.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${QBENCH_INSIDE:-}" != 1 ]; then
  command -v wrk >/dev/null || {
    echo "admin_login: installing wrk for the bench"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null
  }
  exec env QBENCH_INSIDE=1 unshare --mount --propagation private "$0" "$@"
fi

seconds=${1:-10}
. bench/box.sh
admin=$build/services/admin/quillet_admin
[ -x "$admin" ] || { echo "bench: build the admin first"; exit 1; }

admin_signed_up

QUILLET_LOG_LEVEL=warning in_box "$admin" >"$work/admin.log" 2>&1 &
admin_pid=$!
trap 'kill "$admin_pid" 2>/dev/null; box_down' EXIT
for _ in $(seq 150); do
  ip netns exec "$phone" bash -c 'exec 3<>/dev/tcp/10.0.10.1/8080' 2>/dev/null && break
  sleep 0.2
done

post_script() {
  printf 'wrk.method = "POST"\nwrk.body = "password=%s"\nwrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n' "$1" \
    >"$work/$2.lua"
  echo "$work/$2.lua"
}
right=$(post_script "bench%20pass" right)
wrong=$(post_script "nope" wrong)

# "req/s p50 p99" of one wrk run: measure <threads> <connections> <url> [wrk options...]
measure() {
  local t=$1 c=$2 url=$3; shift 3
  ip netns exec "$phone" wrk -t"$t" -c"$c" -d"${seconds}s" --latency "$@" "$url" |
    awk '/Requests\/sec/ {rps=int($2)} /^ +50%/ {p50=$2} /^ +99%/ {p99=$2} END {print rps, p50, p99}'
}

peer=$(/usr/bin/python3 - "$seconds" <<'PY'
import hashlib, sys, time
end = time.monotonic() + float(sys.argv[1])
n = 0
while time.monotonic() < end:
    hashlib.scrypt(b"bench pass", salt=b"0123456789abcdef", n=16384, r=8, p=1, dklen=32, maxmem=64 * 1024 * 1024)
    n += 1
print(f"{n / float(sys.argv[1]):.1f}")
PY
)

echo "cores: $(nproc)   run: ${seconds}s per figure"
read -r one_rps one_p50 one_p99 < <(measure 1 1 http://10.0.10.1:8080/login -s "$right")
read -r many_rps many_p50 many_p99 < <(measure 4 8 http://10.0.10.1:8080/login -s "$right")
read -r bad_rps bad_p50 bad_p99 < <(measure 4 8 http://10.0.10.1:8080/login -s "$wrong")
read -r page_rps page_p50 page_p99 < <(measure 1 4 http://10.0.10.1:8080/login)
# GET /login while eight clients log in without pause.
ip netns exec "$phone" wrk -t4 -c8 -d"$((seconds + 2))s" -s "$right" http://10.0.10.1:8080/login >/dev/null &
load=$!
sleep 1
read -r busy_rps busy_p50 busy_p99 < <(measure 1 4 http://10.0.10.1:8080/login)
wait "$load"

printf 'scrypt alone (peer, one core):     %8s /s\n' "$peer"
printf 'POST /login right, 1 client:       %8s /s   p50 %s  p99 %s\n' "$one_rps" "$one_p50" "$one_p99"
printf 'POST /login right, 8 clients:      %8s /s   p50 %s  p99 %s\n' "$many_rps" "$many_p50" "$many_p99"
printf 'POST /login wrong, 8 clients:      %8s /s   p50 %s  p99 %s\n' "$bad_rps" "$bad_p50" "$bad_p99"
printf 'GET /login alone:                  %8s /s   p50 %s  p99 %s\n' "$page_rps" "$page_p50" "$page_p99"
printf 'GET /login during 8 logins:        %8s /s   p50 %s  p99 %s\n' "$busy_rps" "$busy_p50" "$busy_p99"
awk -v a="$one_rps" -v b="$peer" 'BEGIN { printf "one client / scrypt alone: %.0f%%\n", (b > 0 ? 100 * a / b : 0) }'
