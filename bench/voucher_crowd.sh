#!/usr/bin/env bash
# Other customers while a crowd of made-up devices guesses voucher codes,
# every nft and tc run of the box slowed (by QBENCH_SLOW_S, 0.5 s unless
# set).
#
#   cmake --build --preset default && sudo bench/voucher_crowd.sh [devices] [seconds]
#
# The crowd: DEVICES (100 unless given) made-up devices, each its own MAC
# and address (a macvlan of the lab phone's link, leased by the box's
# DHCP), each posting random codes to /api/voucher/connect as fast as its
# one keep-alive connection goes, for SECONDS (60 unless given).
# Meanwhile, each on a device of its own, the customers of portal_flood.sh
# (lab_phones.sh): the login page every quarter second, a buying
# customer's status poll every quarter second, a customer connecting and
# pausing its code. Halfway through, a first-time customer (never seen
# paying, its own device) types its right code once.
# Targets: login page and status poll within 1 s, connect within its own
# tools' time plus 1 s, the first-time customer's right code connected
# within 5 s.
# QBENCH_CROWD=logout: the crowd posts /api/voucher/logout instead, each
# device with nothing active; the customer's pause is then held to its
# own tools' time plus 1 s as well.
# The lab runs under its own name (qbench-crowd) and ports.
set -euo pipefail
cd "$(dirname "$0")/.."
crowd=${1:-100}
seconds=${2:-60}
slow=${QBENCH_SLOW_S:-0.5}
mode=${QBENCH_CROWD:-guess}
export LAB_NAME=qbench-crowd LAB_PORTAL_PORT=8042 LAB_ADMIN_PORT=8043
bench_name=voucher_crowd
. bench/lab_phones.sh

connecter=$LAB_NAME-connect buyer=$LAB_NAME-buy newcomer=$LAB_NAME-new
add_phone "$connecter" 02:00:00:00:03:02
add_phone "$buyer" 02:00:00:00:03:03
add_phone "$newcomer" 02:00:00:00:03:04
add_codes CUSTOMER FIRSTONE
for ns in "$phone_ns" "$connecter" "$buyer" "$newcomer"; do keep_seen "$ns"; done

# The crowd's devices: their links first, then their leases all at once.
guessers=()
for n in $(seq "$crowd"); do
  guessers+=("$LAB_NAME-g$n")
  add_link "$LAB_NAME-g$n" "$(printf '02:00:00:01:%02x:%02x' $((n / 256)) $((n % 256)))"
done
# A device left without an address would spin on refused connections and
# count as the crowd: the run stops instead.
leases=()
for ns in "${guessers[@]}"; do
  lease "$ns" &
  leases+=($!)
done
for pid in "${leases[@]}"; do wait "$pid" || exit 1; done
slow_tools "$slow"

answers=$work/answers stop=$work/stop
customer "$phone_ns" login
customer "$buyer" poll
customer "$connecter" churn
sleep 10

# Each guesser: "answered not-found refused other" once the run is over
# (a logout: "answered ok busy other"), then what each "other" was (a
# status, or the error of a broken connection) with its count. On a real box the crowd's laptops spend
# their own CPU, not the box's: here they run at the lowest priority, so
# that the box's programs are not measured waiting behind the guessers'
# interpreters.
guess() {
  nice -n 19 ip netns exec "$1" /usr/bin/python3 - "$seconds" "$mode" <<'PY'
import collections, http.client, json, random, sys, time
end = time.monotonic() + float(sys.argv[1])
logout = sys.argv[2] == "logout"
expected = (200, 409) if logout else (404, 429)
counts = collections.Counter()
conn = http.client.HTTPConnection("10.0.10.1", 80, timeout=10)
while time.monotonic() < end:
    if logout:
        path, body = "/api/voucher/logout", "{}"
    else:
        path, body = "/api/voucher/connect", json.dumps({"code": "W%07d" % random.randrange(10**7)})
    try:
        conn.request("POST", path, body=body, headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
    except OSError as e:
        conn.close()
        conn = http.client.HTTPConnection("10.0.10.1", 80, timeout=10)
        counts[f"{type(e).__name__}({e.errno})"] += 1
        continue
    counts[r.status] += 1
other = {k: v for k, v in counts.items() if k not in expected}
print(sum(counts.values()), counts[expected[0]], counts[expected[1]], sum(other.values()),
      " ".join(f"{k}:{v}" for k, v in sorted(other.items(), key=str)))
PY
}

doing=$([ "$mode" = logout ] && echo "logging out with nothing active" || echo guessing)
echo "voucher_crowd: $crowd made-up devices $doing for ${seconds}s, one connection each; nft and tc slowed by ${slow} s a run"
crowd_start=$(date +%s.%N)
pids=()
i=0
for ns in "${guessers[@]}"; do
  i=$((i + 1))
  guess "$ns" >"$work/guess.$i" &
  pids+=($!)
done
sleep $((seconds / 2))
right=$(request "$newcomer" POST /api/voucher/connect '{"code":"FIRSTONE"}')
wait "${pids[@]}"
crowd_end=$(date +%s.%N)
sleep 5
touch "$stop"
sleep 9  # the customers' last requests

awk -v start="$crowd_start" -v end="$crowd_end" '
  {print $1, ($2 < start ? "before" : $2 < end ? "during" : "after"), $3, $4, $2}' "$answers" >"$work/phased"
for phase in before during; do
  echo "$phase the crowd:"
  for what in login poll connect logout; do
    awk -v p="$phase" '$2 == p {print $1, $3, $4}' "$work/phased" >"$work/phase"
    printf '  '
    summary "$work/phase" "$what"
  done
done
socket_errors
connect_over_tools "$connecter" 02:00:00:00:03:02 "$work/phased" >"$work/over-tools"
for what in connect logout; do
  echo "a $what's time beyond its own tools' time:"
  for phase in before during; do
    awk -v p="$phase" '$2 == p {print $1, $3, $4}' "$work/over-tools" >"$work/phase"
    printf '  %-7s' "$phase"
    summary "$work/phase" "$what-over-tools" | sed "s/^$what-over-tools *//"
  done
done
read -r status took body <<<"$right"
echo "first-time customer's right code during the crowd: $status in ${took} s ${body:0:60}"
labels=$([ "$mode" = logout ] && echo "ok busy" || echo "not-found refused")
cat "$work"/guess.* | awk -v first="${labels% *}" -v second="${labels#* }" '{a += $1; n += $2; r += $3; o += $4
    for (i = 5; i <= NF; i++) { split($i, kv, ":"); kind[kv[1]] += kv[2] } }
  END {printf "the crowd: %d answered (%d %s, %d %s, %d other", a, n, first, r, second, o
    for (k in kind) printf ", %s %d", k, kind[k]
    print ")"}'
awk -v start="$crowd_start" -v end="$crowd_end" -v portal="$(in_box pidof quillet_portal)" '
  $3 == portal && $1 >= start && $1 < end {n++; if (index($0, "02:00:00:01:")) crowd++}
  END {printf "the portal'"'"'s nft and tc runs during the crowd: %d, %d of them naming a crowd device'"'"'s MAC\n", n, crowd}' \
  "$work/tool-runs"
echo "box load at the end: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
