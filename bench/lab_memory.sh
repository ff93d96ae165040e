#!/usr/bin/env bash
# The memory of a whole box at rest: brings up the lab (scripts/lab), lets
# it idle, and prints the proportional set size (PSS) of each of the six
# services and their total. The lab lives in namespaces of its own name, so
# it runs beside a developer's lab, and is removed again at the end.
#   sudo bench/lab_memory.sh [idle-seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then exec sudo -E "$0" "$@"; fi
idle=${1:-20}

export LAB_NAME=quillet-memory LAB_DIR=/run/quillet-memory-lab LAB_PORTAL_PORT=18000 LAB_ADMIN_PORT=18001
export LAB_BUILD=${LAB_BUILD:-$root/build}
"$root/scripts/lab" up >/dev/null 2>&1 &
lab_pid=$!
# The lab removes itself on TERM (a background job ignores INT).
trap 'kill -TERM "$lab_pid" 2>/dev/null; wait "$lab_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1800); do
  [ -e "$LAB_DIR/ready" ] && break
  kill -0 "$lab_pid" 2>/dev/null || { echo "bench: the lab did not come up (see $LAB_DIR/logs)"; exit 1; }
  sleep 0.1
done
[ -e "$LAB_DIR/ready" ] || { echo "bench: the lab did not come up in 180 s"; exit 1; }
sleep "$idle"

# The services are the box's processes running a program of the lab's
# build tree; the lab's coin service is the real one on an in-memory chip.
total=0
for pid in $(ip netns pids "$LAB_NAME-box"); do
  proc=/proc/$pid
  exe=$(readlink "$proc/exe" 2>/dev/null) || continue
  case $exe in "$LAB_BUILD"/services/*/quillet_* | "$LAB_BUILD"/lab/quillet_lab_feeder) ;; *) continue ;; esac
  pss=$(awk '/^Pss:/ {print $2}' "$proc/smaps_rollup")
  printf '%-16s %6s KiB\n' "$(basename "$exe")" "$pss"
  total=$((total + pss))
done
printf '%-16s %6s KiB (%s MiB)\n' total "$total" "$(awk -v k="$total" 'BEGIN { printf "%.1f", k / 1024 }')"
