#include "api/service.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <system_error>

#include "api/router_password.h"
#include "api/server.h"
#include "client_grants/client_grants.h"
#include "remote_units/remote_units.h"
#include "state_db/state_db.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/signal_watch.h"
#include "platform/text.h"

namespace quillet::quillet_api {
namespace {

constexpr std::chrono::seconds NFT_TIMEOUT{5};
// nft prints the drop rule on one short line; a longer line (a rule with a
// huge anonymous set) is not it, and is never handed to the regex.
constexpr std::size_t MAX_RULE_LINE = 4096;

}  // namespace

std::string bind_host() {
  const char* host = std::getenv("QUILLET_API_HOST");
  return host && *host ? host : "0.0.0.0";
}

void _setup_logging() {
  logging::Level level = logging::Level::Info;
  try {
    level = logging::level_from_env();
  } catch (const std::invalid_argument&) {
    // The router API serves at INFO rather than not at all.
  }
  logging::configure(level, nullptr, LOGGER_NAME);
}

void _init_schema() {
  state_db::migrate_at_start();
  try {
    client_grants::init();
    remote_units::init();
  } catch (const std::exception& e) {
    logging::warning("api: schema init failed: {}", e.what());
  }
}

bool wan_drop_in_listing(std::string_view listing) {
  // The rule itself, or the baseline rule whose port set holds 8728; a rule
  // narrowed by anything else (an address, a counter limit) does not count.
  static const std::regex rule(std::string(R"(^\s*iifname\s+"?)") + WAN_IFACE +
                               R"("?\s+(meta l4proto tcp\s+)?tcp dport\s+(8728|\{[^}]*\b8728\b[^}]*\})\s+)"
                               R"((counter packets \d+ bytes \d+\s+)?drop\s*(#.*)?$)");
  std::size_t start = 0;
  while (start < listing.size()) {
    const auto end = std::min(listing.find('\n', start), listing.size());
    const std::string line(listing.substr(start, end - start));
    if (line.size() <= MAX_RULE_LINE && std::regex_match(line, rule)) return true;
    start = end + 1;
  }
  return false;
}

void _ensure_wan_drop() {
  const auto failed = [](const command::Result& r) { logging::warning("api: _ensure_wan_drop failed: {}", r.error); };
  const auto listing = command::run({"nft", "list", "chain", "inet", "quillet", "input"}, NFT_TIMEOUT);
  if (listing.outcome != command::Outcome::Exited) return failed(listing);
  if (listing.exit_code == 0 && wan_drop_in_listing(listing.out)) return;

  const auto insert = command::run(
      {"nft", "insert", "rule", "inet", "quillet", "input", "iifname", WAN_IFACE, "tcp", "dport", "8728", "drop"},
      NFT_TIMEOUT);
  if (insert.outcome != command::Outcome::Exited) return failed(insert);
  if (insert.exit_code == 0)
    logging::info("api: inserted WAN-side drop for tcp/8728");
  else
    logging::warning("api: could not insert WAN drop for 8728: {}", text::strip(insert.err));
}

int main_() {
  _setup_logging();
  SignalWatch signals({SIGTERM, SIGINT}, [](int signo) {
    logging::info("api: signal {} -> shutdown", signo);
    request_shutdown();
  });
  _init_schema();
  _ensure_wan_drop();
  settle_factory_password();

  const std::string host = bind_host();
  std::optional<ApiServer> server;
  try {
    server.emplace(host, PORT);
  } catch (const std::system_error& e) {
    logging::error("api: cannot bind {}:{}: {}", host, PORT, e.what());
    return 1;
  }
  server->start();
  logging::info("quillet-api listening on {}:{} (RouterOS-API emulator, P2/ROZ-0014)", host, PORT);
  wait_for_shutdown();
  logging::info("quillet-api shutting down");
  server->stop();
  return 0;
}

}  // namespace quillet::quillet_api
