#include "portal/access_change.h"

#include <condition_variable>
#include <map>
#include <mutex>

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
  // Changes waiting behind their device's running one.
  std::size_t waiting = 0;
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
  if (wait == Wait::NEVER || turn.waiting || turns().waiting >= MAX_WAITING_CHANGES) return;
  // The node stays while anyone waits on it: only the last one out erases.
  turn.waiting = true;
  ++turns().waiting;
  turn.free.wait(lock, [&] { return !turn.runs; });
  --turns().waiting;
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

}  // namespace quillet::quillet_portal
