#!/usr/bin/env bash
# How many wrong voucher codes the portal checks a minute for guessers.
#
# Run as root from the repository after a build:  bench/voucher_guess.sh [seconds]
# (QBENCH_BUILD names another build directory than build/.)
#
# The box of bench/box.sh. First the phone (10.0.10.25) guesses at full
# speed for the run (four keep-alive connections at once, a new random code
# per request); then 50 devices, each in a namespace of its own with its own
# address (10.0.10.100-149) and MAC (a macvlan of the phone's port), guess
# at once, each as fast as one keep-alive connection goes. "Checked" is
# every code the portal looked up: the answers "voucher not found". None of
# these devices ever paid, so they share the box's allowance of wrong codes.
# Last, a device that paid before and has not guessed sends a right code.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${QBENCH_INSIDE:-}" != 1 ]; then
  exec env QBENCH_INSIDE=1 unshare --mount --propagation private "$0" "$@"
fi

seconds=${1:-60}
. bench/box.sh
crowd=50
devices=()
cleanup() {
  for ns in "${devices[@]}"; do ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null; ip netns del "$ns"; done
  box_down
}
trap cleanup EXIT

sqlite3 /var/lib/quillet/state.db \
  "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source,
     paid_pesos, paid_coins) VALUES ('RIGHT234', '', 60, 600, strftime('%s'), strftime('%s') + 86400,
     'pending', 'custom', 0, 0)"
# The device that paid before: a voucher of its MAC, spent.
sqlite3 /var/lib/quillet/state.db \
  "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source,
     paid_pesos, paid_coins) VALUES ('SPENT234', '02:00:00:00:01:ff', 60, 600, 1, 2, 'expired', 'custom', 0, 0)"
start_portal
per_minute() { awk -v n="$1" -v s="$seconds" 'BEGIN { printf "%.0f", 60 * n / s }'; }

# Guesses from namespace $1 for the run on one keep-alive connection, a
# new random code each: "not-found refused other".
guess_from() {
  ip netns exec "$1" /usr/bin/python3 - "$seconds" <<'PY'
import http.client, json, random, sys, time
seconds = float(sys.argv[1])
counts = {404: 0, 429: 0}
other = 0
conn = http.client.HTTPConnection("10.0.10.1", 80, timeout=10)
end = time.monotonic() + seconds
while time.monotonic() < end:
    body = json.dumps({"code": "W%07d" % random.randrange(10**7)})
    try:
        conn.request("POST", "/api/voucher/connect", body=body, headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
    except OSError:
        conn.close()
        conn = http.client.HTTPConnection("10.0.10.1", 80, timeout=10)
        other += 1
        continue
    if r.status in counts:
        counts[r.status] += 1
    else:
        other += 1
print(counts[404], counts[429], other)
PY
}
# Runs guessers (namespace names) at once; prints the summed counts.
guess_all() {
  local pids=() i=0
  for ns in "$@"; do
    i=$((i + 1))
    guess_from "$ns" >"$work/guess.$i" &
    pids+=($!)
  done
  wait "${pids[@]}"
  cat $(seq -f "$work/guess.%g" "$i") | awk '{n += $1; r += $2; o += $3} END {print n, r, o}'
  rm -f "$work"/guess.*
}
report() {
  local what=$1 not_found=$2 refused=$3 other=$4
  printf '%s: %s not found, %s refused, %s other; %s checked, %s a minute\n' \
    "$what" "$not_found" "$refused" "$other" "$not_found" "$(per_minute "$not_found")"
}

echo "cores: $(nproc)   run: ${seconds}s per figure"
# One device at full speed: four connections of the phone at once.
read -r not_found refused other < <(guess_all "$phone" "$phone" "$phone" "$phone")
report "one device, 4 connections" "$not_found" "$refused" "$other"

# The crowd: one namespace per device, a macvlan of the phone's port each.
for n in $(seq "$crowd"); do
  ns=qbench-g$n
  ip netns add "$ns"
  devices+=("$ns")
  ip -n "$phone" link add link phone0 name g$n type macvlan mode bridge
  ip -n "$phone" link set g$n netns "$ns"
  ip -n "$ns" link set g$n address "$(printf '02:00:00:00:01:%02x' "$n")"
  ip -n "$ns" addr add "10.0.10.$((99 + n))/24" dev g$n
  ip -n "$ns" link set g$n up
  ip -n "$ns" link set lo up
done
read -r not_found refused other < <(guess_all "${devices[@]}")
report "$crowd devices at once" "$not_found" "$refused" "$other"

# A device that paid before and has not guessed: the right code is looked up.
ns=qbench-honest
ip netns add "$ns"
devices+=("$ns")
ip -n "$phone" link add link phone0 name honest0 type macvlan mode bridge
ip -n "$phone" link set honest0 netns "$ns"
ip -n "$ns" link set honest0 address 02:00:00:00:01:ff
ip -n "$ns" addr add 10.0.10.200/24 dev honest0
ip -n "$ns" link set honest0 up
printf 'a device that paid before and has not guessed, right code: %s\n' "$(ip netns exec "$ns" /usr/bin/python3 -c '
import http.client
c = http.client.HTTPConnection("10.0.10.1", 80, timeout=10)
c.request("POST", "/api/voucher/connect", body="{\"code\": \"RIGHT234\"}", headers={"Content-Type": "application/json"})
r = c.getresponse()
print(r.status, r.read().decode()[:60])')"
