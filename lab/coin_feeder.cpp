// The lab's coin acceptor: the real coin service on an in-memory GPIO chip,
// plus a control socket that drops coins into the slot. The coin socket,
// the slot power and the coin_events rows are the service's own; the feeder
// only makes the pulse line fall, one pulse per coin.
//
// Control: one line per connection on the abstract socket
// "quillet-lab-feeder" of the box's network namespace, "insert <n> coins"
// (or "insert 1 coin"); reply "ok <n>", "err slot off" (no coin dropped),
// "err slot off after <k> coins" (the slot went off with coins still to
// drop) or "err ...".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "coin/config.h"
#include "gpio/memory_chip.h"
#include "coin/service.h"
#include "state_db/state_db.h"
#include "platform/clock.h"

namespace coin = quillet::quillet_coin;
namespace gpio = quillet::gpio;

namespace {

constexpr char CONTROL_NAME[] = "quillet-lab-feeder";
// Far more than a customer can feed by hand.
constexpr long long MAX_COINS = 100;

struct Slot {
  std::shared_ptr<gpio::MemoryGpio> chip;
  int pulse_line;
  int slot_line;
  gpio::LineValue on_level;
  long long pulse_gap_ms;  // between two pulses, past the debounce gap
};

std::string insert(const Slot& slot, const std::string& line) {
  static const std::regex command(R"(insert (\d{1,3}) coins?)");
  std::smatch m;
  if (line.size() > 16 || !std::regex_match(line, m, command)) return "err unknown command";
  const long long coins = std::stoll(m[1].str());
  if (coins < 1 || coins > MAX_COINS) return "err coins must be 1 to 100";
  // An acceptor drops coins no closer together than its pulse gap, whether
  // they came in one request or in two: a pulse sooner after the last one
  // would be taken for the same coin's bounce.
  static std::chrono::nanoseconds last_pulse{};
  const auto gap = std::chrono::milliseconds(slot.pulse_gap_ms);
  for (long long i = 0; i < coins; ++i) {
    const auto wait = last_pulse + gap - quillet::clock::monotonic();
    if (last_pulse.count() != 0 && wait.count() > 0) std::this_thread::sleep_for(wait);
    const auto now = quillet::clock::monotonic();
    // A powered-off acceptor takes no coin: the slot is looked at for each.
    if (!slot.chip->inject_edge_while(slot.pulse_line, now.count(), slot.slot_line, slot.on_level))
      return i == 0 ? "err slot off" : "err slot off after " + std::to_string(i) + (i == 1 ? " coin" : " coins");
    last_pulse = now;
  }
  return "ok " + std::to_string(coins);
}

int open_control() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract name: leading NUL, no file, scoped to the network namespace.
  std::copy(std::begin(CONTROL_NAME), std::end(CONTROL_NAME) - 1, addr.sun_path + 1);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof CONTROL_NAME - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    std::perror("lab feeder: control socket");
    std::_Exit(1);
  }
  return fd;
}

void serve_control(int fd, const Slot& slot) {
  for (;;) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    timeval timeout{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string line;
    char c = 0;
    while (line.size() < 64 && ::read(conn, &c, 1) == 1 && c != '\n') line += c;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string reply = insert(slot, line) + "\n";
    (void)!::write(conn, reply.data(), reply.size());
    ::close(conn);
  }
}

}  // namespace

int main() {
  Slot slot{};
  try {
    quillet::state_db::init_db()->close();
    auto conn = quillet::db::open_db(true);
    const coin::Config cfg = coin::load_config(*conn);
    conn->close();
    slot.chip = gpio::MemoryGpio::create(coin::config_text(cfg, "gpiochip"));
    slot.pulse_line = static_cast<int>(coin::config_int(cfg, "pulse_line"));
    slot.slot_line = static_cast<int>(coin::config_int(cfg, "slot_power_line"));
    slot.on_level = coin::config_int(cfg, "slot_power_active_high") != 0 ? gpio::LineValue::Active
                                                                         : gpio::LineValue::Inactive;
    slot.pulse_gap_ms = coin::config_int(cfg, "coin_pulse_ms") + 40;
  } catch (const std::exception& e) {
    std::cerr << "lab feeder: " << e.what() << std::endl;
    return 1;
  }
  // Listening before the service starts: its "listening" line then tells
  // a caller that coins can be dropped.
  std::thread(serve_control, open_control(), std::cref(slot)).detach();
  const int status = coin::run_service({.open_chip = slot.chip->opener()});
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
