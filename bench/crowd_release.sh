#!/usr/bin/env bash
# A crowd of phones churning beside the last release, back to back on one
# machine: for each crowd size in QBENCH_CROWDS (24 and 40), phones.sh with
# the release's programs (the build tree QBENCH_RELEASE_BUILD) and then with
# this tree's, [minutes] each (3); then this tree's largest crowd again
# with QBENCH_LOAD busy loops beside it (25). Prints each run's report and,
# per crowd, this tree's connect and logout medians over the release's.
#
#   git worktree add ../release <release commit>
#   (cd ../release && cmake --preset default && cmake --build build)
#   cmake --build --preset default
#   sudo QBENCH_RELEASE_BUILD=../release/build bench/crowd_release.sh [minutes]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-3}
release=$(realpath "${QBENCH_RELEASE_BUILD:?the release build tree}")
crowds=${QBENCH_CROWDS:-24 40}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# run NAME BUILD PHONES [busy loops]
run() {
  local name=$1 build=$2 phones=$3 loops=${4:-}
  echo "== $name"
  env QBENCH_BUILD="$build" QBENCH_PHONES="$phones" ${loops:+QBENCH_BUSY=1 QBENCH_BUSY_LOOPS=$loops} \
    bench/phones.sh "$minutes" | tee "$out/$name"
  echo
}

# The median of a kind of request in a report: median REPORT KIND
median() { sed -n "s/^$2 .* median \([0-9.]*\) s.*/\1/p" "$1"; }

for n in $crowds; do
  run "release-$n" "$release" "$n"
  run "now-$n" "$PWD/build" "$n"
done
last=${crowds##* }
run "now-$last-load" "$PWD/build" "$last" "${QBENCH_LOAD:-25}"

echo "medians, this tree over the release (at most 0.5 wanted):"
for n in $crowds; do
  for kind in connect logout; do
    awk -v n="$n" -v kind="$kind" -v now="$(median "$out/now-$n" "$kind")" -v rel="$(median "$out/release-$n" "$kind")" \
      'BEGIN { printf "  %2d phones %-8s %5.2f s / %5.2f s = %.2f\n", n, kind, now, rel, (rel > 0 ? now / rel : 0) }'
  done
done
