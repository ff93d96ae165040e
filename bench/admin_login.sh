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
#
# Then a crowd (QBENCH_CROWD_SECONDS, default 60): 229 addresses of the
# phone guess wrong passwords, 228 of them each at 4 a minute (under their
# own limit of 5) and the owner's old address 10.0.10.25 at 12 a minute (so
# that address is refused), while the owner logs in every 2 s from
# 10.0.10.25 with the device cookie its first login got, and, from half-way
# on, a newcomer (an address that never guessed) tries the right password
# every 2 s until it is let in. Printed: the owner's login times beside the
# same logins with no crowd (the peer), the newcomer's wait, the crowd's
# answers, and the wrong passwords the admin checked a minute (its "admin
# login failed" lines). QBENCH_CROWD_ONLY=1 runs the crowd alone (no wrk
# needed).
set -euo pipefail
cd "$(dirname "$0")/.."

crowd_only=${QBENCH_CROWD_ONLY:-0}
if [ "${QBENCH_INSIDE:-}" != 1 ]; then
  [ "$crowd_only" = 1 ] || command -v wrk >/dev/null || {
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

# A crowd of addresses guessing, and the owner logging in amid it; first,
# while the owner's address has no wrong passwords of its own.
crowd_seconds=${QBENCH_CROWD_SECONDS:-60}
ip netns exec "$phone" bash -c '
  for i in $(seq 2 254); do [ "$i" = 25 ] || echo "addr add 10.0.10.$i/24 dev phone0"; done | head -n 250 | ip -batch -'
# "logins p50 max newcomer" of the owner's logins and the newcomer's wait
# for its first login (s, or "never"), then the crowd's answers.
crowd_run() {
  ip netns exec "$phone" /usr/bin/python3 - "$1" "$2" <<'PY'
import http.client, random, sys, threading, time
seconds, crowd = float(sys.argv[1]), sys.argv[2] == "crowd"
answers = {}
lock = threading.Lock()
def post(source, password, device=None):
    c = http.client.HTTPConnection("10.0.10.1", 8080, timeout=30, source_address=(source, 0))
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    if device:
        headers["Cookie"] = "quillet_admin_device=" + device
    try:
        c.request("POST", "/login", "password=" + password, headers)
        r = c.getresponse()
        r.read()
        cookie = ""
        for name, value in r.getheaders():
            if name.lower() == "set-cookie" and value.startswith("quillet_admin_device="):
                cookie = value.split(";")[0].split("=", 1)[1]
        return r.getheader("Location") or str(r.status), cookie
    except Exception as e:
        return type(e).__name__, ""
    finally:
        c.close()
# The owner's browser: the device cookie of a login before the crowd.
answer, device = post("10.0.10.25", "bench%20pass")
assert answer == "/dashboard" and device, answer
end = time.monotonic() + seconds
def guesser(source, every):
    # From a random start, so the crowd's guesses are spread.
    time.sleep(random.uniform(0, every))
    while time.monotonic() < end:
        at = time.monotonic()
        answer, _ = post(source, "nope")
        with lock:
            key = ("old owner address " if source == "10.0.10.25" else "") + answer
            answers[key] = answers.get(key, 0) + 1
        time.sleep(max(0, every - (time.monotonic() - at)))
newcomer_wait = ["never"]
def newcomer():
    time.sleep(seconds / 2)
    first = time.monotonic()
    while time.monotonic() < end:
        at = time.monotonic()
        if post("10.0.10.240", "bench%20pass")[0] == "/dashboard":
            newcomer_wait[0] = f"{time.monotonic() - first:.1f}"
            return
        time.sleep(max(0, 2 - (time.monotonic() - at)))
threads = []
if crowd:
    sources = [f"10.0.10.{i}" for i in range(2, 254) if i != 25][:228]
    for source, every in [(s, 15) for s in sources] + [("10.0.10.25", 5)]:
        threads.append(threading.Thread(target=guesser, args=(source, every), daemon=True))
    threads.append(threading.Thread(target=newcomer, daemon=True))
    for t in threads:
        t.start()
times = []
time.sleep(2)
while time.monotonic() < end - 2:
    at = time.monotonic()
    answer, _ = post("10.0.10.25", "bench%20pass", device)
    times.append((time.monotonic() - at, answer))
    time.sleep(max(0, 2 - (time.monotonic() - at)))
for t in threads:
    t.join(timeout=40)
ok = sorted(t for t, a in times if a == "/dashboard")
p50 = ok[len(ok) // 2] if ok else float("nan")
print(f"{len(ok)}/{len(times)} {p50:.3f} {max(t for t, _ in times):.3f} {newcomer_wait[0]}",
      ", ".join(f"{k}={v}" for k, v in sorted(answers.items())))
PY
}
read -r alone_ok alone_p50 alone_max _ _ < <(crowd_run 20 alone)
failed_before=$(grep -c "admin login failed from" "$work/admin.log" || true)
read -r crowd_ok crowd_p50 crowd_max newcomer_wait crowd_answers < <(crowd_run "$crowd_seconds" crowd)
failed_after=$(grep -c "admin login failed from" "$work/admin.log" || true)

print_crowd() {
  printf 'owner logins, no crowd (peer):     %8s   p50 %ss  max %ss\n' "$alone_ok" "$alone_p50" "$alone_max"
  printf 'owner logins, 229 guessing:        %8s   p50 %ss  max %ss\n' "$crowd_ok" "$crowd_p50" "$crowd_max"
  printf 'newcomer, first login after:       %8ss of trying\n' "$newcomer_wait"
  printf 'crowd answers: %s\n' "$crowd_answers"
  awk -v n="$((failed_after - failed_before))" -v s="$crowd_seconds" \
    'BEGIN { printf "wrong passwords checked during the crowd: %d in %ds, %.0f a minute\n", n, s, 60 * n / s }'
}
if [ "$crowd_only" = 1 ]; then
  print_crowd
  exit 0
fi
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
print_crowd
