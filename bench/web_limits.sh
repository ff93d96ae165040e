#!/usr/bin/env bash
# One customer with many addresses against the portal and the admin, beside
# nginx (one worker, `return 302`) measured in the same run.
#
# Run as root from the repository after a build:
#   bench/web_limits.sh [seconds]
#
# On the box of bench/box.sh: the portal on 10.0.10.1:80, the admin on
# :8080, nginx on :8081. The phone takes 250 more addresses (10.0.10.2 to
# .253 but .26 and .27), and attacks each server twice, with each kind of
# attack from all 250: slow senders hold as many connections as they can,
# half of them sending a whole header with "Content-Length: 60000" and then
# a body byte every 5 s, half a header byte every 5 s; slow readers hold as
# many connections as they can, each with 20 requests for /login sent at
# once and 64 bytes of the answers read a second; both reopen what is
# closed. Meanwhile a second customer (10.0.10.26) asks for GET /login and
# GET /generate_204 every 100 ms, each on a new connection with a 5 s
# time-out, and a third (10.0.10.27) keeps 6 keep-alive connections, asking
# for GET /login on each in turn. Then the admin's memory while 4 addresses
# x 32 connections post 8 MB bodies to /login, and the time the admin takes
# to answer the worst form it reads (64 KiB of empty fields) beside an
# ordinary login form. Last, each service's memory while 128 addresses hold
# 1,024 connections with 30 KB of a header each, and how soon it is back
# near idle once they close.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${QBENCH_INSIDE:-}" != 1 ]; then
  command -v nginx >/dev/null || {
    echo "web_limits: installing nginx-light for the bench"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
  }
  exec env QBENCH_INSIDE=1 unshare --mount --propagation private "$0" "$@"
fi

seconds=${1:-30}
. bench/box.sh
admin=$build/services/admin/quillet_admin
for n in $(seq 2 253); do [ "$n" = 25 ] || ip -n "$phone" addr add "10.0.10.$n/24" dev phone0; done

cat >"$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server { listen 10.0.10.1:8081; location / { return 302 /login; } }
}
EOF
ip netns exec "$box" nginx -c "$work/nginx.conf"
admin_signed_up
start_portal
QUILLET_LOG_LEVEL=warning in_box "$admin" >"$work/admin.log" 2>&1 &
admin_pid=$!
trap 'kill "$(cat "$work/nginx.pid")" "$admin_pid" 2>/dev/null; box_down' EXIT
for _ in $(seq 150); do
  ip netns exec "$phone" bash -c 'exec 3<>/dev/tcp/10.0.10.1/8080' 2>/dev/null && break
  sleep 0.2
done
in_box_pid() { for p in $(ip netns pids "$box"); do if [ "$(cat "/proc/$p/comm")" = "$1" ]; then echo "$p"; fi; done; }
admin_proc=$(in_box_pid quillet_admin)
portal_proc=$(in_box_pid quillet_portal)
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# The highest RSS of process $2 while the job $1 runs, from $3 (its idle).
peak_rss_while() {
  local peak=$3 now
  while kill -0 "$1" 2>/dev/null; do
    now=$(rss "$2"); [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.1
  done
  echo "$peak"
}

# The attack of a kind (slow-senders, slow-readers) on a port for a while,
# in the background.
attack() {
  ip netns exec "$phone" /usr/bin/python3 - "$1" "$2" "$3" <<'PY' &
import resource, socket, sys, time
port, duration, kind = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
addresses = [f"10.0.10.{n}" for n in range(2, 254) if n not in (26, 27)]
held = {a: [] for a in addresses}
SLOW_BODY = (b"POST /login HTTP/1.1\r\nHost: 10.0.10.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             b"Content-Length: 60000\r\n\r\n")
SLOW_HEADER = b"GET /login HTTP/1.1\r\nHost: 10.0.10.1\r\n"
PIPELINED = b"GET /login HTTP/1.1\r\nHost: 10.0.10.1\r\n\r\n" * 20
LARGE = kind.startswith("large-buffer")
# Large-buffer readers: 8 connections an address, each asking for /login
# every 8 s (at once, or trickled over the 8 s) and never reading, with a
# receive buffer that takes every answer.
PER_ADDRESS = 8 if LARGE else 32
REQUEST = b"GET /login HTTP/1.1\r\nHost: 10.0.10.1\r\n\r\n"
def opened(address, n):
    s = socket.socket()
    s.setblocking(False)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * 1024 * 1024 if LARGE else 4096)
    s.bind((address, 0))
    try:
        s.connect(("10.0.10.1", port))
    except BlockingIOError:
        pass
    first = REQUEST if LARGE else PIPELINED if kind == "slow-readers" else SLOW_BODY if n % 2 else SLOW_HEADER
    return [s, first, False, time.monotonic(), 0]
end = time.monotonic() + duration
last_tick = 0.0
while time.monotonic() < end:
    now = time.monotonic()
    tick = now - last_tick >= (1 if kind == "slow-readers" else 5)
    if tick:
        last_tick = now
    for a in addresses:
        conns = held[a]
        for c in conns[:]:
            s, first, started, since, sent = c
            try:
                if LARGE:
                    if sent and s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                        raise OSError
                elif not started:
                    s.send(first)
                    c[2] = True
                elif kind == "slow-readers":
                    if tick and s.recv(64) == b"":
                        raise OSError
                elif s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                    raise OSError
                elif tick:
                    s.send(b"a" if first is SLOW_BODY else b"X")
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                conns.remove(c)
                continue
            if LARGE:
                # The request's bytes due by now: a whole request every 8 s,
                # or each spread over its 8 s.
                elapsed = now - since
                due = len(REQUEST) * (int(elapsed // 8) + 1) if kind == "large-buffer" else \
                    int(len(REQUEST) * elapsed / 8)
                try:
                    while sent < due:
                        offset = sent % len(REQUEST)
                        n = s.send(REQUEST[offset:min(len(REQUEST), offset + due - sent)])
                        sent += n
                except (BlockingIOError, OSError):
                    pass
                c[4] = sent
        while len(conns) < PER_ADDRESS:
            conns.append(opened(a, len(conns)))
    time.sleep(0.05)
PY
}
# "slowest median answered failed" of the second customer's requests, then
# the third's on its keep-alive connections.
probes() {
  ip netns exec "$phone" /usr/bin/python3 - "$1" "$2" <<'PY'
import socket, sys, time
port, duration = int(sys.argv[1]), float(sys.argv[2])
def summary(times, failed):
    times.sort()
    return (f"slowest {1000 * times[-1]:.1f} ms, median {1000 * times[len(times) // 2]:.1f} ms, "
            f"{len(times)} answered, {failed} failed" if times else f"0 answered, {failed} failed")
def connect(source):
    return socket.create_connection(("10.0.10.1", port), timeout=5, source_address=(source, 0))
def answer_of(s, head_only):
    answer = b""
    while not (head_only and b"\r\n\r\n" in answer):
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk
    if not answer.startswith(b"HTTP/1.1 "):
        raise OSError(f"answer began {answer[:40]!r}")
    if head_only:
        head, _, body = answer.partition(b"\r\n\r\n")
        length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                       if line.lower().startswith(b"content-length:")), 0)
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                raise OSError("closed within the body")
            body += chunk
times, failed, kept_times, kept_failed = [], 0, [], 0
# Why each failure failed, after how long: "kind reason seconds".
why = []
def failure(kind, error, start):
    why.append(f"{kind} {type(error).__name__}:{error} {time.monotonic() - start:.2f}s at {time.time():.3f}")
kept = [None] * 6
turn = 0
end = time.monotonic() + duration
while time.monotonic() < end:
    for path in ("/login", "/generate_204"):
        start = time.monotonic()
        try:
            s = connect("10.0.10.26")
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 10.0.10.1\r\nConnection: close\r\n\r\n".encode())
            answer_of(s, False)
            s.close()
            times.append(time.monotonic() - start)
        except OSError as error:
            failed += 1
            failure("new", error, start)
        time.sleep(0.05)
    # A reused connection's request; a closed one is opened again.
    turn = (turn + 1) % len(kept)
    start = time.monotonic()
    try:
        if kept[turn] is None:
            kept[turn] = connect("10.0.10.27")
        kept[turn].sendall(b"GET /login HTTP/1.1\r\nHost: 10.0.10.1\r\n\r\n")
        answer_of(kept[turn], True)
        kept_times.append(time.monotonic() - start)
    except OSError as error:
        kept_failed += 1
        failure("keep-alive", error, start)
        if kept[turn] is not None:
            kept[turn].close()
        kept[turn] = None
    time.sleep(0.05)
print(f"{summary(times, failed)}; keep-alive: {summary(kept_times, kept_failed)}")
for line in why[:10]:
    print(f"  failed: {line}")
PY
}
echo "cores: $(nproc)   attack and probes: ${seconds}s per service"
# QBENCH_KINDS and QBENCH_TARGETS pick some of the attacks; QBENCH_ATTACKS_ONLY=1
# stops after them.
for target in ${QBENCH_TARGETS:-portal admin nginx}; do
  case $target in portal) target="portal 80" ;; admin) target="admin 8080" ;; nginx) target="nginx 8081" ;; esac
  for kind in ${QBENCH_KINDS:-slow-senders slow-readers large-buffer large-buffer-trickle}; do
    set -- $target
    attack "$2" "$((seconds + 5))" "$kind"
    attack_pid=$!
    sleep 5
    printf '%-7s beside 250 addresses of %s: %s\n' "$1" "$kind" "$(probes "$2" "$seconds")"
    wait "$attack_pid" || true
    sleep 11
  done
done

[ "${QBENCH_ATTACKS_ONLY:-}" = 1 ] && exit 0

# The admin's memory while 4 addresses x 32 connections post 8 MB bodies.
sleep 3
idle=$(rss "$admin_proc")
ip netns exec "$phone" /usr/bin/python3 - <<'PY' &
import socket, threading
body = b"password=" + b"x" * (8 * 1000 * 1000 - 9)
def post(address):
    try:
        s = socket.create_connection(("10.0.10.1", 8080), timeout=30, source_address=(address, 0))
        s.sendall(b"POST /login HTTP/1.1\r\nHost: 10.0.10.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
        s.recv(65536)
    except OSError:
        pass
threads = [threading.Thread(target=post, args=(f"10.0.10.{100 + a}",)) for a in range(4) for _ in range(32)]
for t in threads: t.start()
for t in threads: t.join()
PY
peak=$(peak_rss_while $! "$admin_proc" "$idle")
printf 'admin RSS under 4 x 32 POST /login of 8 MB: idle %s KiB, peak %s KiB (+%s KiB)\n' "$idle" "$peak" "$((peak - idle))"

# The worst form the admin reads without a session, beside a plain login.
ip netns exec "$phone" /usr/bin/python3 - <<'PY'
import socket, time
def answer_ms(body, runs=20):
    worst = 0.0
    for _ in range(runs):
        start = time.monotonic()
        s = socket.create_connection(("10.0.10.1", 8080), timeout=10, source_address=("10.0.10.26", 0))
        s.sendall(b"POST /login HTTP/1.1\r\nHost: 10.0.10.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        while s.recv(65536):
            pass
        s.close()
        worst = max(worst, time.monotonic() - start)
        time.sleep(0.2)
    return 1000 * worst
print(f"admin POST /login, slowest of 20: 64 KiB of empty fields {answer_ms(b'a&' * 32767 + b'a'):.1f} ms, "
      f"64 KiB in 1000 fields {answer_ms((b'x' * 64 + b'&') * 999 + b'x' * 64):.1f} ms, "
      f"a plain wrong password {answer_ms(b'password=wrong'):.1f} ms")
PY

# Held headers: 8 connections from each of 128 addresses, 30 KB of a header
# each, for 5 s; then the clients close.
for target in "portal 80 $portal_proc" "admin 8080 $admin_proc"; do
  set -- $target
  sleep 3
  idle=$(rss "$3")
  ip netns exec "$phone" /usr/bin/python3 - "$2" <<'PY' &
import resource, socket, sys, time
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
part = b"GET /login HTTP/1.1\r\nHost: 10.0.10.1\r\nX-Pad: " + b"p" * (30 * 1024)
held = []
for n in range(100, 228):
    for _ in range(8):
        s = socket.create_connection(("10.0.10.1", int(sys.argv[1])), timeout=5, source_address=(f"10.0.10.{n}", 0))
        s.sendall(part)
        held.append(s)
time.sleep(5)
for s in held:
    s.close()
PY
  peak=$(peak_rss_while $! "$3" "$idle")
  waited=0
  while [ "$(rss "$3")" -gt $((idle + 1024)) ] && [ "$waited" -lt 300 ]; do sleep 0.1; waited=$((waited + 1)); done
  printf '%-7s RSS with 1,024 held 30 KB headers: idle %s KiB, peak %s KiB (+%s KiB), within 1 MiB of idle %s.%s s after they closed (now %s KiB)\n' \
    "$1" "$idle" "$peak" "$((peak - idle))" "$((waited / 10))" "$((waited % 10))" "$(rss "$3")"
done
