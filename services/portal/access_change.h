#pragma once

// A device's access follows its rows. A change is written first, in a
// short write transaction that is committed before the data plane is
// touched: no transaction is open while nft or tc runs, so no other writer
// waits on them. The session service's passes write only rows still as
// they read them before their presence reading, and put back or take out
// whatever a failed or killed data-plane step left.

#include <cstdint>
#include <string>

#include "platform/db.h"

namespace quillet::quillet_portal {

// One device's access changes in this process (connect, resume, logout,
// auto-reconnect) run one at a time, each whole, while it lives: a logout
// never cuts in between a connect's commit and its firewall steps. At most
// one change of a device runs and one waits for it; any further one is not
// taken, and its request is answered at once. Other devices' changes and
// every other request go on meanwhile, so no handler lock is held around
// nft or tc.
class DeviceTurn {
 public:
  enum class Wait {
    BEHIND_ONE,  // waits behind the running change when no other waits
    NEVER,       // taken only when no change runs or waits
  };
  DeviceTurn(std::string mac, Wait wait);
  ~DeviceTurn();
  DeviceTurn(const DeviceTurn&) = delete;
  DeviceTurn& operator=(const DeviceTurn&) = delete;
  // Whether the turn was taken.
  explicit operator bool() const { return taken_; }

 private:
  std::string mac_;
  bool taken_ = false;
};

// The answer to a change the device's turn did not take.
inline constexpr const char* DEVICE_BUSY = "Still working on your last request. Try again in a moment.";

// Takes the write lock on conn now (waiting as any write does), for the
// reads that judge a change and its writes.
inline void begin_row_change(db::Connection& conn) { conn.executescript("BEGIN IMMEDIATE"); }

}  // namespace quillet::quillet_portal
