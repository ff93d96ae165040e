#include "portal/access_change.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/logging.h"

namespace quillet::quillet_portal {
namespace {

// The devices that have a change running or handed on to the one that
// waits.
struct Turn {
  bool runs = true;
  bool waiting = false;
  std::condition_variable free;
};

struct Turns {
  std::mutex mutex;
  std::map<std::string, Turn> by_device;
};

Turns& turns() {
  static Turns all;
  return all;
}

}  // namespace

DeviceTurn::DeviceTurn(std::string mac, Wait wait) : mac_(std::move(mac)) {
  std::unique_lock lock(turns().mutex);
  const auto [it, fresh] = turns().by_device.try_emplace(mac_);
  if (fresh) {
    taken_ = true;
    return;
  }
  Turn& turn = it->second;
  if (wait == Wait::NEVER || turn.waiting) return;
  // The node stays while anyone waits on it: only the last one out erases.
  turn.waiting = true;
  turn.free.wait(lock, [&] { return !turn.runs; });
  turn.waiting = false;
  turn.runs = true;
  taken_ = true;
}

DeviceTurn::~DeviceTurn() {
  if (!taken_) return;
  std::lock_guard lock(turns().mutex);
  const auto it = turns().by_device.find(mac_);
  if (it->second.waiting) {
    it->second.runs = false;
    it->second.free.notify_one();
  } else {
    turns().by_device.erase(it);
  }
}

void start_minute_when_admitted(const std::string& code, std::int64_t granted_ms, std::int64_t admitted_ms) {
  if (admitted_ms <= granted_ms) return;
  try {
    auto conn = db::open_db(false);
    begin_row_change(*conn);
    conn->execute(
        "UPDATE vouchers SET minute_began_ms = minute_began_ms + ?, "
        "last_seen_at = (minute_began_ms + ?) / 1000, present_at_ms = ? "
        "WHERE code=? AND status='active' AND present_at_ms IS ?",
        {admitted_ms - granted_ms, admitted_ms - granted_ms, admitted_ms, code, granted_ms});
    conn->commit();
  } catch (const std::exception& e) {
    // The access is in place; only the firewall's moment is billed.
    logging::warning("voucher {}: minute start not moved to its admission: {}", code, e.what());
  }
}

}  // namespace quillet::quillet_portal
