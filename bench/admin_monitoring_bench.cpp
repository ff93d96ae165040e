// The admin dashboard's polling endpoints with N shaped, labelled clients:
// 200 by default. Run by bench/admin_monitoring.sh inside private
// namespaces. Each figure is the producer's answer serialised as the
// endpoint sends it; spawns_per_answer counts the processes one answer
// starts (from the PID namespace's last PID). The peer: one bare
// `tc -s class show` of the LAN, the floor of any answer that reads
// per-client counters through tc.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <stdexcept>
#include <string>

#include "admin/monitoring/monitoring.h"
#include "state_db/state_db.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "shaper/shaper.h"
#include "static_leases/static_leases.h"
#include "traffic_samples/traffic_samples.h"

namespace {

using namespace quillet;
using quillet_admin::json;

constexpr int CLIENTS = 200;

void run(const command::Argv& argv, const std::string& input = {}) {
  const auto r = command::run(argv, std::chrono::seconds(120), input);
  if (!r.ok()) throw std::runtime_error(argv[0] + ": " + r.err + r.error);
}

std::string mac(int i) { return fmt::format("02:00:00:00:{:02x}:{:02x}", i / 256, i % 256); }
std::string address(int i) { return fmt::format("10.0.10.{}", 2 + i); }

long last_pid() {
  long pid = 0;
  std::ifstream("/proc/sys/kernel/ns_last_pid") >> pid;
  return pid;
}

void box() {
  static bool done = false;
  if (done) return;
  done = true;
  state_db::init_db();
  traffic_samples::init();
  static_leases::init();
  run({"/usr/sbin/nft", "-f", "-"},
      "flush ruleset\ntable inet quillet {\n set authorized_macs { type ether_addr; flags timeout; }\n}\n");
  shaper::setup_root_qdiscs(1000000, 1000000);
  std::string elements, neighbours, classes;
  auto conn = db::open_db(false);
  for (int i = 0; i < CLIENTS; ++i) {
    elements += "add element inet quillet authorized_macs { " + mac(i) + " timeout 3600s }\n";
    neighbours += "neigh replace " + address(i) + " lladdr " + mac(i) + " dev eth1 nud permanent\n";
    const std::string minor = fmt::format("{:x}", 2 + i);
    classes += "class add dev eth1 parent 1:1 classid 1:" + minor + " htb rate 8kbit ceil 5000kbit\n";
    classes += "filter add dev eth1 parent 1: protocol ip prio 1 u32 match ip dst " + address(i) + "/32 flowid 1:" + minor + "\n";
    classes += "class add dev eth0 parent 1:1 classid 1:" + minor + " htb rate 8kbit ceil 2000kbit\n";
    conn->execute("INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, created_at, "
                  "expires_at, status, source, paid_pesos, paid_coins) "
                  "VALUES (?, ?, 1000, 0, 1000, 0, 4000000000, 'active', 'vend', 5, 5)",
                  {fmt::format("V{:05}", i), mac(i)});
  }
  conn->commit();
  run({"/usr/sbin/nft", "-f", "-"}, elements);
  run({"/usr/sbin/ip", "-batch", "-"}, neighbours);
  run({"/usr/sbin/tc", "-batch", "-"}, classes);
}

template <class Answer>
void measure(benchmark::State& state, Answer answer) {
  box();
  answer();  // the first answer sets the baselines
  long spawned = 0;
  std::size_t size = 0;
  for (auto _ : state) {
    const long before = last_pid();
    size = answer().dump().size();
    spawned += last_pid() - before;
  }
  state.counters["spawns_per_answer"] = benchmark::Counter(static_cast<double>(spawned) / state.iterations());
  state.counters["body_bytes"] = static_cast<double>(size);
}

void BM_WanThroughput(benchmark::State& state) {
  measure(state, [] { return json(quillet_admin::get_wan_throughput()); });
}
// A monotonic clock that moves step_s at every next(), as if the polls came
// that far apart; the real time is still what is measured.
class PollsApart {
 public:
  explicit PollsApart(double step_s) : step_s_(step_s) {
    clock::set_monotonic_source([this] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds_));
    });
  }
  ~PollsApart() { clock::set_monotonic_source({}); }
  void next() { seconds_ += step_s_; }

 private:
  double step_s_;
  double seconds_ = 1e6;
};

// Polls range(0) seconds apart. 10, the dashboard's poll: the CPU figure
// from the previous reading and the clock status kept for a minute, so one
// poll in six runs timedatectl. 100: every poll takes the 0.1 s CPU sample
// and runs timedatectl, as the first poll after a pause does.
void BM_NetworkStatus(benchmark::State& state) {
  PollsApart apart(static_cast<double>(state.range(0)));
  measure(state, [&] {
    apart.next();
    return json(quillet_admin::get_network_status());
  });
}
// Polls within the snapshot's 5 s: the class counters only.
void BM_Traffic(benchmark::State& state) {
  measure(state, [] { return json{{"clients", quillet_admin::get_client_throughput()}}; });
}
// A poll that also rebuilds the metadata snapshot (once every 5 s).
void BM_TrafficWithSnapshot(benchmark::State& state) {
  measure(state, [] {
    quillet_admin::_traffic_meta(true);
    return json{{"clients", quillet_admin::get_client_throughput()}};
  });
}
void BM_History(benchmark::State& state) {
  measure(state, [] { return quillet_admin::series_json(traffic_samples::query("24h")); });
}
void BM_Devices(benchmark::State& state) {
  measure(state, [] {
    json devices = json::array();
    for (const auto& d : device_census::list_devices()) devices.push_back(quillet_admin::device_json(d));
    return json{{"devices", std::move(devices)}};
  });
}
void BM_PeerTcClassShow(benchmark::State& state) {
  measure(state, [] { return json(command::run({"tc", "-s", "class", "show", "dev", "eth1"}, std::chrono::seconds(3)).out.size()); });
}

BENCHMARK(BM_WanThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NetworkStatus)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Traffic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TrafficWithSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_History)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Devices)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerTcClassShow)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  logging::configure(logging::Level::Warning);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
