#pragma once

// A device's access follows its rows. A change is written first, in a
// short write transaction that is committed before the data plane is
// touched: no transaction is open while nft or tc runs, so no other writer
// waits on them. The session service's passes write only rows still as
// they read them before their presence reading, and put back or take out
// whatever a failed or killed data-plane step left.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/db.h"

namespace quillet::quillet_portal {

// One device's access changes in this process (connect, resume, logout,
// auto-reconnect) run one at a time, each whole, while it lives: a logout
// never cuts in between a connect's commit and its firewall steps. At most
// one change of a device runs and one waits for it, and at most
// MAX_WAITING_CHANGES of all devices together wait, each on a handler
// thread: any further one is not taken, and its request is answered at
// once, so devices made up by the dozen cannot take the threads that
// everyone else's requests need. Other devices' changes and every other
// request go on meanwhile, so no handler lock is held around nft or tc.
inline constexpr std::size_t MAX_WAITING_CHANGES = 4;

class DeviceTurn {
 public:
  enum class Wait {
    BEHIND_ONE,  // waits behind the running change when no other waits, and room is left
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

// The answer to a change that met the database held by another process
// past the wait: nothing of it was written.
inline constexpr const char* BOX_BUSY = "The hotspot is busy just now. Nothing was changed: try again in a moment.";
inline constexpr std::chrono::seconds BOX_BUSY_RETRY_AFTER{5};

// Takes the write lock on conn now (waiting as any write does), for the
// reads that judge a change and its writes.
inline void begin_row_change(db::Connection& conn) { conn.executescript("BEGIN IMMEDIATE"); }

}  // namespace quillet::quillet_portal
