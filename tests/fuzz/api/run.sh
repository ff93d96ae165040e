#!/usr/bin/env bash
# Builds the router API's framing fuzz target with clang and libFuzzer and
# runs it for the given seconds (default 45) from the seed corpus kept here.
# New inputs go to a scratch directory, never into the repository.
set -euo pipefail
cd "$(dirname "$0")/../../.."

seconds=${1:-45}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Iservices -Iservices/common \
  tests/fuzz/api/framing_fuzz.cpp services/api/framing.cpp services/api/request.cpp services/api/uptime.cpp \
  services/common/platform/text.cpp -lfmt -o "$work/framing_fuzz"

mkdir "$work/corpus"
"$work/framing_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=1024 \
  -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" tests/fuzz/api/corpus
