// What one change of a customer's access costs the box: the processes a
// voucher connect, a logout and a pass that ends a voucher start, the time
// a logout takes to end the phone's connections among many others, and, with
// nft and tc slowed (QBENCH_SLOW_S seconds a run, set by the script), how
// long a connect takes while a pass ends four vouchers and how long another
// service's write waits meanwhile. Run by bench/access_change.sh inside
// private namespaces.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "client_shaping/client_shaping.h"
#include "fw_conf/fw_conf.h"
#include "fw_rules/fw_rules.h"
#include "fw_rules/test_flows.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "portal/voucher_connect.h"
#include "portal/voucher_logout.h"
#include "session/config.h"
#include "session/voucher_pass.h"
#include "shaper/shaper.h"
#include "state_db/state_db.h"
#include "web/web.h"

namespace {

using namespace quillet;
using Clock = std::chrono::steady_clock;

constexpr const char* PHONE_IP = "10.0.10.25";
constexpr const char* PHONE_MAC = "02:00:00:00:00:25";

long last_pid() {
  long pid = 0;
  std::ifstream("/proc/sys/kernel/ns_last_pid") >> pid;
  return pid;
}

void sql(const std::string& statement, const db::Params& params = {}) {
  auto conn = db::open_db(false);
  conn->execute(statement, params);
  conn->commit();
}

int post(void (*handler)(const web::Request&, web::Response&), const std::string& body) {
  web::Request request;
  request.remote_addr = PHONE_IP;
  request.body = body;
  web::Response response;
  handler(request, response);
  return response.status;
}

int connect(const std::string& code) {
  return post(quillet_portal::voucher_connect, nlohmann::json{{"code", code}}.dump());
}

void voucher(const std::string& code, const std::string& mac, const std::string& status, std::int64_t expires_at,
             const std::string& ip) {
  const std::int64_t now = std::time(nullptr);
  sql("INSERT OR REPLACE INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, first_used_at, "
      "last_seen_at, expires_at, status, source, paid_pesos, paid_coins, client_ip) "
      "VALUES (?, ?, 600, 600, ?, ?, ?, ?, ?, 'vend', 5, 5, ?)",
      {code, mac, now - 600, now - 600, now - 5, expires_at, status, ip});
}

// Four devices whose vouchers the next pass ends, let through and shaped.
void four_ending() {
  const std::int64_t now = std::time(nullptr);
  for (int i = 1; i <= 4; ++i) {
    const std::string mac = fmt::format("02:00:00:00:01:{:02x}", i);
    const std::string ip = fmt::format("10.0.10.{}", 100 + i);
    voucher(fmt::format("END{}", i), mac, "active", now - 1, ip);
    fw_rules::add_authorized_mac(mac, 60);
  }
}

// The processes one call starts.
template <class F>
long spawned_by(F call) {
  const long before = last_pid();
  call();
  return last_pid() - before;
}

void BM_ProcessesPerChange(benchmark::State& state) {
  quillet_session::IDLE_TIMEOUT_S = 30;
  long connects = 0, logouts = 0, idle_logouts = 0, endings = 0;
  for (auto _ : state) {
    voucher("PHONE", "", "pending", std::time(nullptr) + 3600, "");
    connects += spawned_by([] {
      if (connect("PHONE") != 200) throw std::runtime_error("connect refused");
    });
    logouts += spawned_by([] { post(quillet_portal::voucher_logout, "{}"); });
    // Again, with nothing active and nothing left to remove.
    idle_logouts += spawned_by([] { post(quillet_portal::voucher_logout, "{}"); });
    // A pass with nothing to do, then one that ends one voucher: the
    // difference is the ending's own cost.
    quillet_session::tick(false);
    const long idle = spawned_by([] { quillet_session::tick(false); });
    voucher("ENDS", "02:00:00:00:01:01", "active", std::time(nullptr) - 1, "10.0.10.101");
    fw_rules::add_authorized_mac("02:00:00:00:01:01", 60);
    endings += spawned_by([] { quillet_session::tick(false); }) - idle;
  }
  const auto per = [&](long n) { return benchmark::Counter(static_cast<double>(n) / state.iterations()); };
  state.counters["connect"] = per(connects);
  state.counters["logout"] = per(logouts);
  state.counters["logout_nothing_active"] = per(idle_logouts);
  state.counters["pass_ending_one"] = per(endings);
}
BENCHMARK(BM_ProcessesPerChange)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a retyped running code asks before it is answered from reads alone:
// whether the device is in the set and shaped, asked of the kernel.
void BM_LetThroughReads(benchmark::State& state) {
  voucher("PHONE", "", "pending", std::time(nullptr) + 3600, "");
  if (connect("PHONE") != 200) throw std::runtime_error("connect refused");
  for (auto _ : state)
    if (!fw_rules::authorized_mac_present(PHONE_MAC).value_or(false) ||
        !client_shaping::is_shaped(std::string(PHONE_IP)).value_or(false))
      throw std::runtime_error("the phone is not let through and shaped");
  post(quillet_portal::voucher_logout, "{}");
}
BENCHMARK(BM_LetThroughReads)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The peer: the set's half of that question put to nft, one process a time.
void BM_NftGetElement(benchmark::State& state) {
  fw_rules::add_authorized_mac(PHONE_MAC, 60);
  for (auto _ : state)
    if (!command::run({"/usr/sbin/nft", "get", "element", "inet", "quillet", "authorized_macs",
                       fmt::format("{{ {} }}", PHONE_MAC)},
                      std::chrono::seconds(10))
             .ok())
      throw std::runtime_error("nft get element failed");
  fw_rules::remove_authorized_mac(PHONE_MAC);
}
BENCHMARK(BM_NftGetElement)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What a logout adds to end the phone's connections: its 40 open ones
// found among range(0) of other devices' and ended, without a process.
void BM_EndForwardedFlows(benchmark::State& state) {
  std::vector<std::vector<char>> others, phones;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    others.push_back(fw_test::udp_flow(fmt::format("10.0.10.{}", 30 + i % 200), "203.0.113.7", "203.0.113.7",
                                       "10.99.0.1", static_cast<std::uint16_t>(10000 + i)));
  for (std::uint16_t i = 0; i < 40; ++i)
    phones.push_back(fw_test::udp_flow(PHONE_IP, "203.0.113.8", "203.0.113.8", "10.99.0.1", 60000 + i));
  fw_test::track_all(others);
  for (auto _ : state) {
    state.PauseTiming();
    fw_test::track_all(phones);
    state.ResumeTiming();
    if (fw_rules::end_forwarded_flows(PHONE_MAC, std::string(PHONE_IP)) != phones.size())
      throw std::runtime_error("the phone's connections did not all end");
  }
  // The next run starts from an empty table: a delete naming no connection empties it.
  const auto flush =
      fw_rules::nfnetlink_request(NFNL_SUBSYS_CTNETLINK, IPCTNL_MSG_CT_DELETE, NLM_F_REQUEST, {}, AF_INET);
  fw_rules::netlink_commands(NETLINK_NETFILTER, {flush});
}
BENCHMARK(BM_EndForwardedFlows)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A connect while a pass ends four vouchers, with another service writing
// every 50 ms: the connect's time and answer, and the longest write wait.
void BM_ConnectDuringAnEndingPass(benchmark::State& state) {
  quillet_session::IDLE_TIMEOUT_S = 30;
  for (auto _ : state) {
    voucher("PHONE", "", "pending", std::time(nullptr) + 3600, "");
    four_ending();
    std::atomic<bool> done = false;
    std::atomic<long> longest_wait_ms = 0, failed_writes = 0;
    std::thread writer([&] {
      while (!done) {
        const auto start = Clock::now();
        try {
          sql("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES ('bench', '1', 0)");
        } catch (const std::exception&) {
          ++failed_writes;
        }
        const long waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (waited > longest_wait_ms) longest_wait_ms = waited;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::thread pass([] {
      try {
        quillet_session::tick(true, 60);
      } catch (const std::exception&) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    const int status = connect("PHONE");
    const double connect_s = std::chrono::duration<double>(Clock::now() - start).count();
    pass.join();
    done = true;
    writer.join();
    state.counters["connect_s"] = connect_s;
    state.counters["connect_status"] = status;
    state.counters["longest_write_wait_ms"] = static_cast<double>(longest_wait_ms);
    state.counters["failed_writes"] = static_cast<double>(failed_writes);
    post(quillet_portal::voucher_logout, "{}");
  }
}
BENCHMARK(BM_ConnectDuringAnEndingPass)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  state_db::init_db();
  quillet::logging::configure(quillet::logging::Level::Critical);
  const auto rules = fw_conf::write_and_reload();
  if (!rules.ok) throw std::runtime_error("rule file: " + rules.error);
  fw_rules::reset_client_mark_chain();
  fw_rules::reset_tether_chain();
  shaper::setup_root_qdiscs(50000, 20000);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
