// The pppd session hook, run by the ip-up and ip-down scripts with pppd's
// arguments and environment: "up" records the session where the PPPoE
// service reads it (SESSION_DIR/<iface>: "<user> <pppd pid>") and shapes
// the interface to the account's caps; "down" undoes both.
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/atomic_file.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "pppoe_server_conf/pppoe_server_conf.h"
#include "pppoe_users/pppoe_users.h"
#include "shaper/shaper.h"

namespace quillet::quillet_pppoe_hook {
namespace {

namespace conf = pppoe_server_conf;

// The recorded name of a peer whose name cannot be written as one word;
// no account has it, so the service ends such a session.
constexpr const char* UNRECORDABLE_USER = "?";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A ppp interface name that is safe as a file name in the session directory.
bool is_ppp_iface(const std::string& iface) {
  if (!iface.starts_with("ppp") || iface.size() > 15) return false;
  for (char c : iface)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

std::optional<int> pppd_pid() {
  const auto pid = text::read_int(env("PPPD_PID"));
  if (!pid || !pid->fits || pid->value <= 1 || pid->value > INT_MAX) return std::nullopt;
  return static_cast<int>(pid->value);
}

std::string recordable_user(const std::string& peer) {
  try {
    if (pppoe_users::validate_username(peer) == peer) return peer;
  } catch (const pppoe_users::AccountError&) {
  }
  logging::warning("peer name {} cannot be recorded; session recorded as {}", text::quote(peer), UNRECORDABLE_USER);
  return UNRECORDABLE_USER;
}

int session_up(const std::string& iface, int pid) {
  const std::string user = recordable_user(env("PEERNAME"));
  std::filesystem::create_directories(conf::SESSION_DIR);
  atomic_file::write(conf::SESSION_DIR + "/" + iface, user + " " + std::to_string(pid) + "\n", {.mode = 0644});
  logging::info("session {} up: user={} pid={}", iface, user, pid);

  const auto account = user == UNRECORDABLE_USER ? std::nullopt : pppoe_users::get_account(user);
  if (!account) {
    logging::warning("session {}: no account {}; left unshaped", iface, text::quote(user));
    return 0;
  }
  shaper::shape_ppp_iface(iface, account->down_kbps, account->up_kbps);
  return 0;
}

int session_down(const std::string& iface, int pid) {
  shaper::unshape_ppp_iface(iface);
  for (const auto& session : conf::read_sessions()) {
    if (session.iface != iface) continue;
    // A newer session may already own the interface name.
    if (session.pid != pid) {
      logging::warning("session {} is recorded for pid {}, not {}; record kept", iface, session.pid, pid);
      return 0;
    }
    std::filesystem::remove(conf::SESSION_DIR + "/" + iface);
    logging::info("session {} down: user={} pid={}", iface, session.username, pid);
  }
  return 0;
}

int run(int argc, char** argv) {
  const std::string action = argc > 1 ? argv[1] : "";
  // pppd names the interface in IFNAME and as its first argument.
  std::string iface = env("IFNAME");
  if (iface.empty() && argc > 2) iface = argv[2];
  const auto pid = pppd_pid();
  if ((action != "up" && action != "down") || !is_ppp_iface(iface) || !pid) {
    logging::error("usage: quillet_pppoe_hook up|down [pppd arguments] with IFNAME={} PPPD_PID={}",
                   text::quote(iface), text::quote(env("PPPD_PID")));
    return 2;
  }
  return action == "up" ? session_up(iface, *pid) : session_down(iface, *pid);
}

}  // namespace
}  // namespace quillet::quillet_pppoe_hook

int main(int argc, char** argv) {
  using namespace quillet;
  logging::configure(logging::parse_level(text::to_upper(quillet_pppoe_hook::env("QUILLET_LOG_LEVEL")))
                         .value_or(logging::Level::Info));
  try {
    return quillet_pppoe_hook::run(argc, argv);
  } catch (const std::exception& e) {
    logging::error("pppoe session hook failed: {}", e.what());
    return 1;
  }
}
