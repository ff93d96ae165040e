#!/usr/bin/env bash
# Several phones buying at the real coin service (the lab feeder: the
# service on an in-memory chip) while the portal and the coin service are
# killed with SIGKILL and other writers lock the state database. Counts
# every coin a phone dropped into a powered slot against the coins the
# vouchers were paid with once everything has settled.
#
# Run as root from the repository after a build (quillet_portal,
# quillet_coin, quillet_lab_feeder):  bench/coin_stress.sh [seconds] [phones]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${QBENCH_INSIDE:-}" != 1 ]; then
  exec env QBENCH_INSIDE=1 unshare --mount --propagation private "$0" "$@"
fi

seconds=${1:-120}
phones=${2:-4}
. bench/box.sh
feeder=$build/lab/quillet_lab_feeder
[ -x "$feeder" ] || { echo "coin_stress: build quillet_lab_feeder first"; exit 1; }
stress_down() {
  [ -n "${QSTRESS_KEEP:-}" ] && cp -r "$work" "$QSTRESS_KEEP"
  touch "$work/stop"
  for name in feeder portal; do [ -s "$work/$name.pid" ] && kill "$(cat "$work/$name.pid")" 2>/dev/null; done
  box_down
}
trap stress_down EXIT

# Every coin a customer drops is accepted (no flood limit in the way).
sqlite3 /var/lib/quillet/state.db "UPDATE config SET value = '100000' WHERE key = 'max_coins_per_minute'"

# As systemd does: a service that ends is started again a second later.
supervise() {
  local name=$1; shift
  while [ ! -e "$work/stop" ]; do
    # ip netns exec and env exec the program: $! is the service itself.
    ip netns exec "$box" env PATH="$root/lab/bin:$PATH" LAB_BUILD="$build" LAB_LOGS="$work" "$@" \
      >>"$work/$name.log" 2>&1 &
    echo $! >"$work/$name.pid"
    wait $! || true
    sleep 1
  done
}
kill_service() {
  local pid
  pid=$(cat "$work/$1.pid")
  kill -9 "$pid" 2>/dev/null || true
}
rm -f /run/quillet/coin.sock
supervise feeder "$feeder" &
supervise portal "$portal" &
for _ in $(seq 300); do
  ip netns exec "$phone" bash -c 'exec 3<>/dev/tcp/10.0.10.1/80' 2>/dev/null && break
  sleep 0.2
done

# Each phone a macvlan with its own MAC and address beside the phone's port.
for i in $(seq "$phones"); do
  ip -n "$phone" link add link phone0 name p$i type macvlan mode bridge
  ip -n "$phone" addr add 10.0.10.$((100 + i))/24 dev p$i
  ip -n "$phone" link set p$i up
done
for dev in all phone0 $(seq -f 'p%g' "$phones"); do ip netns exec "$phone" sysctl -qw net.ipv4.conf.$dev.arp_ignore=1; done

# The phones: start, drop 1 to 5 coins, Done, asked again like the page
# while the box cannot answer. A coin counts as dropped when the feeder
# says the powered slot took it.
cat >"$work/phones.py" <<'PY'
import json, random, re, socket, subprocess, sys, threading, time
phones, seconds, box = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
stop_at = time.time() + seconds
lock = threading.Lock()
totals = {"dropped": 0, "answered": 0, "starts": 0, "dones": 0, "gave_up": 0}

def post(dev, path):
    try:
        out = subprocess.run(["curl", "-s", "-m", "20", "--interface", dev, "-o", "-", "-w", "\n%{http_code}",
                              "-X", "POST", "-H", "Content-Type: application/json", "-d", "{}",
                              "http://10.0.10.1" + path], capture_output=True, text=True, timeout=30).stdout
        body, _, code = out.rpartition("\n")
        return int(code or 0), json.loads(body) if body.strip().startswith("{") else {}
    except Exception:
        return 0, {}

def feed(n):
    out = subprocess.run(["ip", "netns", "exec", box, "python3", "-c",
                          "import socket,sys\n"
                          "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
                          "s.connect('\\0quillet-lab-feeder')\n"
                          "s.sendall(('insert %s coins\\n'%sys.argv[1]).encode())\n"
                          "print(s.makefile().readline().strip())", str(n)],
                         capture_output=True, text=True, timeout=30).stdout.strip()
    return out

def phone(i):
    dev = "p%d" % i
    while time.time() < stop_at:
        code, _ = post(dev, "/api/insert-coin/start")
        if code != 200:
            time.sleep(random.uniform(0.2, 1.0))
            continue
        with lock: totals["starts"] += 1
        n = random.randint(1, 5)
        reply = feed(n)
        # The slot may go off between two coins: the rest stay in hand.
        partial = re.match(r"err slot off after (\d+) coins?$", reply)
        dropped = n if reply == "ok %d" % n else int(partial.group(1)) if partial else 0
        with lock: totals["dropped"] += dropped
        deadline = time.time() + 120
        while True:
            code, body = post(dev, "/api/insert-coin/done")
            if code == 200:
                with lock:
                    totals["dones"] += 1
                    totals["answered"] += body["voucher"]["coins_used"] + body["voucher"]["coins_forfeited"]
                break
            if code == 400 or time.time() > deadline:
                if code != 400: 
                    with lock: totals["gave_up"] += 1
                break
            time.sleep(2)

threads = [threading.Thread(target=phone, args=(i,)) for i in range(1, phones + 1)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps(totals))
PY
ip netns exec "$phone" python3 "$work/phones.py" "$phones" "$seconds" "$box" >"$work/phones.json" &
phones_pid=$!

# The trouble: every 3 to 8 s one of a SIGKILL of the portal, a SIGKILL of
# the coin service, or another writer holding the database 2 to 30 s (in
# the background: kills go on meanwhile).
portal_kills=0 coin_kills=0 locks=0
end=$((SECONDS + seconds))
while [ "$SECONDS" -lt "$end" ]; do
  sleep "$(shuf -i 3-8 -n 1)"
  case $(shuf -i 1-3 -n 1) in
    1) kill_service portal; portal_kills=$((portal_kills + 1)) ;;
    2) kill_service feeder; coin_kills=$((coin_kills + 1)) ;;
    3) sqlite3 /var/lib/quillet/state.db "BEGIN EXCLUSIVE;" ".shell sleep $(shuf -i 2-30 -n 1)" "COMMIT;" &
       locks=$((locks + 1)) ;;
  esac
done
wait "$phones_pid"
wait_locks() { while pgrep -P $$ -x sqlite3 >/dev/null; do sleep 1; done; }
wait_locks
# Sessions still stored or open are the watchdog's: let it settle them.
for _ in $(seq 120); do
  [ "$(sqlite3 /var/lib/quillet/state.db 'SELECT COUNT(*) FROM coin_sessions')" = 0 ] && break
  sleep 1
done

q() { sqlite3 /var/lib/quillet/state.db "$1"; }
dropped=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["dropped"])' "$work/phones.json")
recorded=$(q "SELECT COUNT(*) FROM coin_events")
credited=$(q "SELECT COALESCE(SUM(paid_coins), 0) FROM vouchers WHERE source = 'vend'")
echo "run: ${seconds}s, $phones phones; portal kills $portal_kills, coin service kills $coin_kills, database locks $locks"
echo "phones: $(cat "$work/phones.json")"
echo "vouchers sold: $(q "SELECT COUNT(*) FROM vouchers WHERE source = 'vend'"), sessions left stored: $(q 'SELECT COUNT(*) FROM coin_sessions')"
echo "coins dropped into a powered slot: $dropped; recorded: $recorded; credited to vouchers: $credited"
echo "lost between the slot and coin_events: $((dropped - recorded)); between coin_events and the vouchers: $((recorded - credited))"
