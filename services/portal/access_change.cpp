#include "portal/access_change.h"

#include <map>
#include <mutex>

#include "platform/logging.h"

namespace quillet::quillet_portal {
namespace {

// The devices that have a change running or handed on to the one that
// waits.
struct Turn {
  // The parked change that runs next.
  web::Request::Wake wake;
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

// A device's turn while a change holds it: it passes on to the change that
// waits, or ends, when the last holder lets go.
struct DeviceTurn::Held {
  explicit Held(std::string mac) : mac(std::move(mac)) {}
  ~Held() {
    web::Request::Wake next;
    {
      std::lock_guard lock(turns().mutex);
      const auto it = turns().by_device.find(mac);
      if (it->second.wake)
        next = std::move(it->second.wake);
      else
        turns().by_device.erase(it);
    }
    if (next) next(std::make_shared<Held>(mac));
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  const std::string mac;
};

DeviceTurn::DeviceTurn(std::string mac) {
  std::lock_guard lock(turns().mutex);
  if (turns().by_device.try_emplace(mac).second) held_ = std::make_shared<Held>(std::move(mac));
}

DeviceTurn::DeviceTurn(std::string mac, const web::Request& request) {
  // Woken: the turn its change waited for (only a turn hands a request
  // anything to keep).
  if (auto kept = std::static_pointer_cast<Held>(request.kept); kept && kept->mac == mac) {
    held_ = std::move(kept);
    return;
  }
  std::lock_guard lock(turns().mutex);
  const auto [it, fresh] = turns().by_device.try_emplace(mac);
  if (fresh) {
    held_ = std::make_shared<Held>(std::move(mac));
    return;
  }
  if (it->second.wake || !request.park) return;
  it->second.wake = request.park();
  if (it->second.wake) logging::debug("access change for {} waits behind its running one", mac);
}

DeviceTurn::~DeviceTurn() = default;

}  // namespace quillet::quillet_portal
