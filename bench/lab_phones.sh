# A whole lab box (scripts/lab up, every service running) with phones of
# their own MACs on its LAN, sourced by the benches that drive it. Set
# LAB_NAME, LAB_PORTAL_PORT, LAB_ADMIN_PORT and bench_name before sourcing;
# QBENCH_KEEP=1 keeps the bench's work directory and the box's logs.

root=$PWD
export LAB_DIR=/run/$LAB_NAME-lab LAB_BUILD=${QBENCH_BUILD:-$root/build}
lab=$root/scripts/lab
box_ns=$LAB_NAME-box phone_ns=$LAB_NAME-phone
work=$(mktemp -d)
lab_pid=
extra=()

lab_finish() {
  set +e
  jobs -p | grep -vx "${lab_pid:-x}" | xargs -r kill 2>/dev/null
  for ns in "${extra[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  [ -n "${QBENCH_KEEP:-}" ] && cp -r "$LAB_DIR/logs" "$work/"
  if [ -n "$lab_pid" ]; then
    kill -TERM "$lab_pid" 2>/dev/null
    wait "$lab_pid" 2>/dev/null
  fi
  [ -n "${QBENCH_KEEP:-}" ] && echo "$bench_name: kept $work" || rm -rf "$work"
}
trap lab_finish EXIT

"$lab" up >"$work/lab.out" 2>&1 &
lab_pid=$!
for _ in $(seq 1200); do
  [ -e "$LAB_DIR/ready" ] && break
  kill -0 "$lab_pid" 2>/dev/null || { cat "$work/lab.out"; exit 1; }
  sleep 0.1
done
[ -e "$LAB_DIR/ready" ] || { echo "$bench_name: the lab did not come up"; cat "$work/lab.out"; exit 1; }

in_box() { "$lab" box "$@"; }
sql() { in_box sqlite3 -cmd ".timeout 10000" /var/lib/quillet/state.db "$1"; }

# A device beside the lab's phone: add_link NAMESPACE MAC makes a macvlan
# of the lab phone's link with that MAC in a namespace of its own.
add_link() {
  local ns=$1 mac=$2 link=mv${#extra[@]}
  ip netns add "$ns"
  extra+=("$ns")
  ip -n "$ns" link set lo up
  ip -n "$phone_ns" link add link wlan0 name "$link" type macvlan mode bridge
  ip -n "$phone_ns" link set "$link" netns "$ns"
  ip -n "$ns" link set "$link" name wlan0
  ip -n "$ns" link set wlan0 address "$mac"
  ip -n "$ns" link set wlan0 up
}

# The box's DHCP lease for a device: lease NAMESPACE. A phone asks again
# when its lease does not come; false when three asks got none.
lease() {
  local ns=$1 try
  for try in 1 2 3; do
    ip netns exec "$ns" env LAB_PHONE="$ns" busybox udhcpc -f -q -n -t 20 -T 1 -i wlan0 \
      -s "$root/lab/udhcpc.script" >>"$work/udhcpc-$ns.log" 2>&1 && return 0
  done
  echo "$bench_name: $ns got no lease"
  cat "$work/udhcpc-$ns.log"
  return 1
}

# A phone beside the lab's own, leased by the box's DHCP as the lab phone
# is: add_phone NAMESPACE MAC.
add_phone() { add_link "$1" "$2" && lease "$1" || exit 1; }

# Codes of an hour each, never connected: add_codes CODE...
add_codes() {
  local code now
  now=$(date +%s)
  for code in "$@"; do
    sql "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source,
         paid_pesos, paid_coins) VALUES ('$code', '', 60, 1440, $now, $((now + 86400)), 'pending', 'vend', 5, 5)"
  done
}

# Slows every nft and tc run of the box by SECONDS (a wrapper bound over
# each tool in the box's mount namespace): slow_tools SECONDS. Each run is
# logged in the box's /run/tool-runs as "start end parent arguments and
# input", one line a run.
slow_tools() {
  cat >"$work/slow-tool" <<EOF
#!/bin/sh
start=\$(date +%s.%N)
sleep $1
real=/run/real-\${0##*/}
case " \$*" in
  *" -") input=\$(cat); printf '%s\n' "\$input" | "\$real" "\$@"; status=\$? ;;
  *) input=; "\$real" "\$@"; status=\$? ;;
esac
line=\$(printf '%s %s %s %s %s' "\$start" "\$(date +%s.%N)" "\$PPID" "\$*" "\$input" | tr '\n' ' ')
printf '%s\n' "\$line" >>/run/tool-runs
exit \$status
EOF
  in_box sh -c '
    cat >/run/slow-tool && chmod +x /run/slow-tool
    for tool in /usr/sbin/nft /usr/sbin/tc; do
      cp "$(readlink -f "$tool")" "/run/real-${tool##*/}"
      mount --bind /run/slow-tool "$tool"
    done' <"$work/slow-tool"
}

# One request of a phone: request NAMESPACE METHOD PATH [BODY] prints
# "status seconds body"; status 000 when no answer came within 8 s. A
# request that failed at the socket (refused, reset, timed out) is also
# written to $work/socket-errors, so a report can tell every one apart from
# a slow answer.
request() {
  local ns=$1 method=$2 path=$3 body=${4:-} answer=$work/body.$BASHPID
  local args=(-s -m 8 -o "$answer" -w '%{http_code} %{time_total} %{exitcode} %{errormsg}' -X "$method")
  [ -n "$body" ] && args+=(-H 'Content-Type: application/json' -d "$body")
  local out status seconds code message
  out=$(ip netns exec "$ns" curl "${args[@]}" "http://10.0.10.1$path" 2>/dev/null) || true
  read -r status seconds code message <<<"${out:-000 8 -1 curl printed nothing}"
  [ "$code" != 0 ] && echo "$(date +%T) $ns $method $path: curl exit $code, $message" >>"$work/socket-errors"
  echo "$status $seconds $(tr -d "\n" 2>/dev/null <"$answer")"
  rm -f "$answer"
}

# Every socket error the phones met, one line each, or "none":
# socket_errors
socket_errors() {
  echo "socket errors: $(cat "$work/socket-errors" 2>/dev/null | wc -l)"
  sed 's/^/  /' "$work/socket-errors" 2>/dev/null || true
}

# Keeps a phone in the box's neighbour table, as a phone in use is.
keep_seen() { ip netns exec "$1" ping -q -i 1 10.0.10.1 >/dev/null 2>&1 & }

# "made, answered 200, none in time, other answers; median and slowest
# time" of one kind of request in an answers file of "kind status seconds"
# lines: summary FILE KIND
summary() {
  local file=$1 what=$2 times
  times=$(awk -v what="$what" '$1 == what {print $3}' "$file" | sort -n)
  awk -v what="$what" -v median="$(sed -n "$(( ($(wc -l <<<"$times") + 1) / 2 ))p" <<<"$times")" \
    -v slowest="$(tail -1 <<<"$times")" '$1 == what {
      n++; if ($2 == 200) ok++; else if ($2 == "000") none++; else other[$2]++
    }
    END {
      if (!n) { printf "%-9s none made\n", what; exit }
      line = ""
      for (s in other) line = line " " s ":" other[s]
      printf "%-9s %4d made, %4d answered 200, %3d no answer within 8 s, other:%s; median %.2f s, slowest %.2f s\n",
        what, n, ok, none, (line == "" ? " none" : line), median, slowest
    }' "$file"
}

# A connect's or a pause's time beyond its own tools' time, from a phased
# answers file ("kind phase status seconds sent" lines): the portal's nft
# and tc runs it made are subtracted. A connect's: those naming the
# customer's MAC or address and, between two of them, the portal's one run
# in that gap (the rule handles it reads). A pause names the customer only
# in its first run (the rules and classes go by handle): every run of the
# portal wholly within the pause counts, which holds where no other
# device's change runs tools meanwhile (the bench prints the portal's runs
# during the crowd). Prints "connect-over-tools phase status seconds sent"
# and "logout-over-tools ..." lines:
# connect_over_tools NAMESPACE MAC PHASED
connect_over_tools() {
  local ns=$1 mac=$2 phased=$3 portal ip
  in_box cat /run/tool-runs >"$work/tool-runs"
  portal=$(in_box pidof quillet_portal)
  ip=$(ip -n "$ns" -4 -o addr show wlan0 | awk '{split($4, a, "/"); print a[1]}')
  awk -v mac="$mac" -v ip="$ip" -v portal="$portal" '
    FNR == NR {
      if ($3 != portal) next
      n++; start[n] = $1; end[n] = $2
      named[n] = index($0, mac) || match($0, "(^|[^0-9])" ip "([^0-9]|$)")
      next
    }
    $1 == "logout" {
      tools = 0
      for (i = 1; i <= n; i++)
        if (start[i] >= $5 && end[i] <= $5 + $4) tools += end[i] - start[i]
      print "logout-over-tools", $2, $3, $4 - tools, $5
    }
    $1 == "connect" {
      tools = 0; last_end = 0
      for (i = 1; i <= n; i++) {
        if (!named[i] || start[i] < $5 || start[i] > $5 + $4) continue
        tools += end[i] - start[i]
        gap = 0
        if (last_end)
          for (j = 1; j <= n; j++)
            if (!named[j] && start[j] >= last_end && end[j] <= start[i] && end[j] - start[j] > gap) gap = end[j] - start[j]
        tools += gap; last_end = end[i]
      }
      print "connect-over-tools", $2, $3, $4 - tools, $5
    }' "$work/tool-runs" "$phased"
}

# A customer, a loop in its own device's namespace appending "kind sent
# status seconds" lines (status 000: no answer within 8 s) to $answers
# until the file $stop appears: customer NAMESPACE ROLE, the role one of
# login (the login page every quarter second), poll (a purchase's status
# every quarter second, starting one when the box ended the last) or churn
# (its code CUSTOMER connected and paused, a second between).
customer() {
  ip netns exec "$1" /usr/bin/python3 - "$2" "$answers" "$stop" <<'PY' &
import http.client, json, os, sys, time
role, answers, stop = sys.argv[1:]
def request(kind, method, path, body=None, headers={}):
    sent = time.time()
    status, text = "000", ""
    try:
        conn = http.client.HTTPConnection("10.0.10.1", 80, timeout=8)
        conn.request(method, path, body=body, headers=headers)
        answer = conn.getresponse()
        status, text = str(answer.status), answer.read().decode(errors="replace")
        conn.close()
    except OSError as error:
        with open(os.path.join(os.path.dirname(answers), "socket-errors"), "a") as errors:
            errors.write(f"{time.strftime('%H:%M:%S')} {role} {method} {path}: {error!r}\n")
    with open(answers, "a") as out:
        out.write(f"{kind} {sent:.3f} {status} {time.time() - sent:.3f}\n")
    return text
post = {"Content-Type": "application/json"}
token = ""
while not os.path.exists(stop):
    if role == "login":
        request("login", "GET", "/login")
        time.sleep(0.25)
    elif role == "poll":
        if not token:
            try:
                token = json.loads(request("start", "POST", "/api/insert-coin/start", "{}", post)).get("token", "")
            except ValueError:
                pass
        text = request("poll", "GET", "/api/status", headers={"X-Coin-Token": token})
        if '"paying_session_active":true' not in text.replace(" ", ""):
            token = ""
        time.sleep(0.25)
    else:
        request("connect", "POST", "/api/voucher/connect", '{"code":"CUSTOMER"}', post)
        time.sleep(1)
        request("logout", "POST", "/api/voucher/logout", "{}", post)
        time.sleep(1)
PY
}

