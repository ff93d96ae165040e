// What the portal's two polled routes, GET /api/status and GET
// /api/session, cost in CPU for a customer with a running code, answered
// through the portal's own route table, with dnsmasq's lease file holding
// 1, 600 or 2,500 leases (a busy box's LAN and segment pools). Run by
// bench/status_session.sh inside private namespaces.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "portal/service.h"
#include "state_db/state_db.h"
#include "web/web.h"

namespace {

using namespace quillet;

constexpr const char* PHONE_IP = "10.0.10.25";
constexpr const char* PHONE_MAC = "02:00:00:00:00:25";

// dnsmasq's file with lines leases, the customer's last.
void write_leases(int lines) {
  const std::int64_t expiry = std::time(nullptr) + 43200;
  std::ofstream out(dnsmasq_writer::LEASE_FILE, std::ios::trunc);
  for (int i = 1; i < lines; ++i)
    out << fmt::format("{} 02:00:00:01:{:02x}:{:02x} 10.0.{}.{} phone-{} 01:02:00:00:01:{:02x}:{:02x}\n", expiry,
                       i / 256, i % 256, 11 + i / 250, 1 + i % 250, i, i / 256, i % 256);
  out << fmt::format("{} {} {} phone *\n", expiry, PHONE_MAC, PHONE_IP);
}

void poll(benchmark::State& state, const char* path) {
  static quillet_portal::Portal portal(
      quillet_portal::service_dirs_at(std::filesystem::path(QBENCH_SOURCE_DIR) / "services/portal"));
  write_leases(static_cast<int>(state.range(0)));
  web::Request request;
  request.method = "GET";
  request.path = request.target = path;
  request.version = "HTTP/1.1";
  request.remote_addr = PHONE_IP;
  request.headers.emplace("Host", "10.0.10.1");
  const web::Response first = portal.app.handle(request);
  if (first.status != 200 || first.body.find("\"ok\":false") != std::string::npos)
    throw std::runtime_error(fmt::format("{} answered {}: {}", path, first.status, first.body));
  for (auto _ : state) benchmark::DoNotOptimize(portal.app.handle(request));
}

void BM_ApiStatus(benchmark::State& state) { poll(state, "/api/status"); }
BENCHMARK(BM_ApiStatus)->Arg(1)->Arg(600)->Arg(2500)->Unit(benchmark::kMicrosecond);

void BM_ApiSession(benchmark::State& state) { poll(state, "/api/session"); }
BENCHMARK(BM_ApiSession)->Arg(1)->Arg(600)->Arg(2500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The routes' own log lines (the coin service is not running) kept apart
  // from the figures.
  logging::configure(logging::level_from_env(), &std::cerr);
  state_db::init_db();
  {
    auto conn = db::open_db(false);
    conn->execute(
        "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, first_used_at, expires_at, "
        "status, source, paid_pesos, paid_coins, client_ip) VALUES ('BENCH234', ?, 600, 1440, ?, ?, ?, 'active', "
        "'vend', 5, 5, ?)",
        {PHONE_MAC, std::time(nullptr) - 60, std::time(nullptr) - 60, std::time(nullptr) + 86400, PHONE_IP});
    conn->commit();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
