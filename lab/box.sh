#!/usr/bin/env bash
# The lab box: run by scripts/lab as the first process of the box's own
# network, mount, PID and UTS namespaces. Its state lives on tmpfs and
# overlays, so nothing it writes reaches the host; ending this process ends
# every service with it.
# Environment: LAB_BUILD (build tree), LAB_DIR (the lab's host directory),
# LAB_LOGS (its log directory), PATH (lab/bin first: the stand-ins for the
# host's tools), LAB_SETTINGS (extra "key=value" settings rows,
# blank-separated), LAB_UNIT (non-empty: a remote unit's segment on VLAN 11,
# its eth0.11 made by scripts/lab), LAB_UPDATED_FROM (a directory holding
# an older release's nftables.conf and dnsmasq.conf, and optionally its
# database as state.sql: the box is one updated in place from that
# release).
set -euo pipefail
units=(quillet-portal quillet-session quillet-api quillet-pppoe quillet-admin)

mount --make-rprivate /
# /run goes first (the overlays' layers live in it); the lab's host
# directory stays reachable through the working directory.
cd "$LAB_DIR"
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p "$LAB_DIR" && mount -c --bind /proc/self/cwd "$LAB_DIR"
for dir in /etc /var/lib /var/log; do
  layers=/run/.lab$dir
  mkdir -p "$layers/upper" "$layers/work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layers/upper,workdir=$layers/work" "$dir"
done
for dir in /var/lib/quillet /etc/quillet; do mkdir -p "$dir" && mount -t tmpfs -o mode=0755 tmpfs "$dir"; done
# The lab box is a board with a coin slot: its device tree names the lab
# board (scripts/lab runs the box so that the kernel does not report an x86
# PC), and the hardware detection offers the vendo role as on such a board.
mount -t tmpfs -o mode=0755 tmpfs /sys/firmware
mkdir -p /sys/firmware/devicetree/base
printf 'Quillet lab board (coin feeder)\0' >/sys/firmware/devicetree/base/model
mkdir -p /etc/dnsmasq.d /var/lib/misc /run/quillet
hostname quillet-lab && echo quillet-lab >/etc/hostname
rm -f /etc/resolv.conf && echo "nameserver 192.0.2.1" >/etc/resolv.conf

mkdir -p "$LAB_LOGS"
log() { echo "lab: $*" | tee -a "$LAB_LOGS/box.log"; }
db=/var/lib/quillet/state.db

# What a network event does on a box: render the rule file and the dnsmasq
# file, load them, (re)start dnsmasq, the portal and the admin.
reconcile() {
  "$LAB_BUILD/services/common/lan_apply/quillet_lan_reconcile" --force >>"$LAB_LOGS/lan-reconcile.log" 2>&1 ||
    log "LAN reconciliation failed (see lan-reconcile.log)"
}

shutdown() {
  trap - TERM INT
  for ((i = ${#units[@]} - 1; i >= 0; i--)); do systemctl stop "${units[i]}"; done
  systemctl stop dnsmasq quillet-coin
  log "box stopped"
  exit 0
}
trap shutdown TERM INT

# An older release's database, when the box is updated from one that left
# it: the coin service upgrades it in place at its start.
if [ -n "${LAB_UPDATED_FROM:-}" ] && [ -f "$LAB_UPDATED_FROM/state.sql" ]; then
  sqlite3 "$db" <"$LAB_UPDATED_FROM/state.sql" || { log "the older database did not load"; exit 1; }
fi
# The coin service creates the state database; the other services expect it.
systemctl start quillet-coin
for _ in $(seq 100); do grep -q "watching for coin pulses" "$LAB_LOGS/quillet-coin.log" 2>/dev/null && break; sleep 0.1; done
grep -q "watching for coin pulses" "$LAB_LOGS/quillet-coin.log" || { log "the coin feeder did not start"; exit 1; }

# The uplink's resolver stands for the internet's DNS.
settings="lan_dns_upstream=192.0.2.1 ${LAB_SETTINGS:-}"
for pair in $settings; do
  key=${pair%%=*} value=${pair#*=}
  [[ $key =~ ^[a-z0-9_]+$ && $value =~ ^[A-Za-z0-9_.,:/-]*$ ]] || { log "bad setting: $pair"; exit 1; }
  sqlite3 "$db" \
    "INSERT INTO config(key, value, updated_at) VALUES('$key', '$value', strftime('%s'))
     ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"
done

if [ -n "${LAB_UPDATED_FROM:-}" ]; then
  # What an update in place finds: the older release's files, its rules
  # loaded and dnsmasq on its file; the services start on them as the
  # package starts them, and nothing forces a re-render.
  cp "$LAB_UPDATED_FROM/nftables.conf" /etc/nftables.conf
  cp "$LAB_UPDATED_FROM/dnsmasq.conf" /etc/dnsmasq.d/quillet.conf
  nft -f /etc/nftables.conf || log "the older rule file did not load"
  log "the box starts on the files of $LAB_UPDATED_FROM, as updated in place"
else
  reconcile
fi
systemctl start dnsmasq || log "dnsmasq did not start (see dnsmasq.log)"
for unit in "${units[@]}"; do
  systemctl start "$unit" 2>>"$LAB_LOGS/box.log" || log "$unit not started"
done
if [ -n "${LAB_UNIT:-}" ]; then
  # The unit's segment as the admin records one (the services create its
  # table), then the re-render that makes dnsmasq, the firewall and the
  # portal serve it.
  # After the router API's first start: a segment that exists then counts
  # as a box whose units already use the factory password, which it keeps.
  for _ in $(seq 100); do grep -q "quillet-api listening" "$LAB_LOGS/quillet-api.log" 2>/dev/null && break; sleep 0.1; done
  for _ in $(seq 100); do sqlite3 "$db" "SELECT 1 FROM remote_units" >/dev/null 2>&1 && break; sleep 0.1; done
  sqlite3 "$db" "INSERT OR IGNORE INTO remote_units(vlan, subnet, created_at) VALUES (11, '10.0.11.0/24', strftime('%s'))"
  reconcile
fi
# Ready means answering: the portal's health page, the admin's first page
# (a redirect to its login) and the router API's reply to a bare login.
answers() {
  case $1 in
    quillet-portal) [ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' http://10.0.10.1/health)" = 200 ] ;;
    quillet-admin) [ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' http://10.0.10.1:8080/)" != 000 ] ;;
    quillet-api)
      # A sentence of one word: its length, the word, the empty word.
      (exec 3<>/dev/tcp/127.0.0.1/8728 && printf '\x06/login\x00' >&3 && read -r -t 2 -n 1 <&3) 2>/dev/null ;;
  esac
}
deadline=$((SECONDS + 120))
for unit in quillet-portal quillet-admin quillet-api; do
  until answers "$unit"; do
    [ "$SECONDS" -lt "$deadline" ] || { log "$unit does not answer (see $unit.log)"; exit 1; }
    sleep 0.1
  done
done
log "box ready"
while :; do
  sleep 1 &
  wait $! || true
done
