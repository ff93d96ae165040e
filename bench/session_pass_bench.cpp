// One voucher pass of the session service with N present customers: their
// MACs in the real authorized_macs set and in eth1's neighbour table, their
// vouchers active. Run by bench/session_pass.sh inside private namespaces.
// Reports the processes each pass starts (from the PID namespace's last
// PID) beside its time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <stdexcept>
#include <string>

#include "state_db/state_db.h"
#include "fw_rules/fw_rules.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "session/config.h"
#include "session/voucher_pass.h"

namespace {

using namespace quillet;

void run(const command::Argv& argv, const std::string& input = {}) {
  const auto r = command::run(argv, std::chrono::seconds(60), input);
  if (!r.ok()) throw std::runtime_error(argv[0] + ": " + r.err + r.error);
}

std::string mac(int i) { return fmt::format("02:00:00:00:{:02x}:{:02x}", i / 256, i % 256); }
std::string address(int i) { return fmt::format("10.0.{}.{}", 10 + i / 250, 2 + i % 250); }

long last_pid() {
  long pid = 0;
  std::ifstream("/proc/sys/kernel/ns_last_pid") >> pid;
  return pid;
}

void customers(int n) {
  run({"/usr/sbin/nft", "-f", "-"},
      "flush ruleset\ntable inet quillet {\n set authorized_macs { type ether_addr; flags timeout; }\n}\n");
  run({"/usr/sbin/ip", "neigh", "flush", "dev", "eth1"});
  std::string elements;
  std::string neighbours;
  auto conn = db::open_db(false);
  conn->execute("DELETE FROM vouchers");
  for (int i = 0; i < n; ++i) {
    elements += "add element inet quillet authorized_macs { " + mac(i) + " timeout 600s }\n";
    neighbours += "neigh replace " + address(i) + " lladdr " + mac(i) + " dev eth1 nud permanent\n";
    conn->execute("INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, created_at, "
                  "expires_at, status, source, paid_pesos, paid_coins, client_ip) "
                  "VALUES (?, ?, 1000000, 0, 1000000, 0, 4000000000, 'active', 'vend', 5, 5, ?)",
                  {fmt::format("V{:05}", i), mac(i), address(i)});
  }
  conn->commit();
  run({"/usr/sbin/nft", "-f", "-"}, elements);
  run({"/usr/sbin/ip", "-batch", "-"}, neighbours);
}

void BM_VoucherPass(benchmark::State& state) {
  customers(static_cast<int>(state.range(0)));
  quillet_session::IDLE_TIMEOUT_S = 20;
  long spawned = 0;
  for (auto _ : state) {
    const long before = last_pid();
    quillet_session::tick(true);
    spawned += last_pid() - before;
  }
  state.counters["spawns_per_pass"] = benchmark::Counter(static_cast<double>(spawned) / state.iterations());
}
BENCHMARK(BM_VoucherPass)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: the same leases renewed one client at a time, two nft runs each.
void BM_LeasesOneByOne(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  customers(n);
  for (auto _ : state)
    for (int i = 0; i < n; ++i) fw_rules::refresh_authorized_mac(mac(i), 20);
}
BENCHMARK(BM_LeasesOneByOne)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  state_db::init_db();
  // The pass's own lines would drown the figures.
  quillet::logging::configure(quillet::logging::Level::Warning);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
