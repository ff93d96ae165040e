// One neighbour lookup as the portal's /login does it, over rtnetlink,
// beside the ip tool it replaced (the same question on lo).

#include <benchmark/benchmark.h>

#include <chrono>

#include "fw_rules/fw_rules.h"
#include "platform/command.h"

namespace {

using namespace quillet;

void BM_LookupMacForIp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fw_rules::lookup_mac_for_ip("127.0.0.1", "lo"));
}
BENCHMARK(BM_LookupMacForIp);

void BM_IpNeighTool(benchmark::State& state) {
  const command::Argv argv{std::string(fw_rules::IP_BIN), "-j", "neigh", "show", "dev", "lo", "to", "127.0.0.1"};
  for (auto _ : state) {
    const auto r = command::run(argv, std::chrono::seconds(2));
    if (!r.ok()) {
      state.SkipWithError("ip failed");
      break;
    }
    benchmark::DoNotOptimize(r.out);
  }
}
BENCHMARK(BM_IpNeighTool);

}  // namespace

BENCHMARK_MAIN();
