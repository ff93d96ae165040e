#pragma once

// A device's access follows its rows. A change is written first, in a
// short write transaction that is committed before the data plane is
// touched: no transaction is open while nft or tc runs, so no other writer
// waits on them. The session service's passes write only rows still as
// they read them before their presence reading, and put back or take out
// whatever a failed or killed data-plane step left.

#include <chrono>
#include <memory>
#include <string>

#include "platform/db.h"
#include "web/http.h"

namespace quillet::quillet_portal {

// One device's access changes in this process (connect, resume, logout,
// auto-reconnect) run one at a time, each whole, while it lives: a logout
// never cuts in between a connect's commit and its firewall steps. At most
// one change of a device runs and one waits for it, in the order they came;
// the one that waits is parked (web::Request::park), holding no thread, so
// devices made up by the dozen cannot take the threads that everyone
// else's requests need. Any further one is not taken, and its request is
// answered at once. Other devices' changes and every other request go on
// meanwhile, so no handler lock is held around nft or tc.
class DeviceTurn {
 public:
  // Taken only when no change of the device runs or waits.
  explicit DeviceTurn(std::string mac);
  // Taken now when no change of the device runs, or when this request was
  // parked behind it and has been woken to run holding its turn. Else the
  // request is parked when no other change waits and the server has room:
  // not taken now, and whatever its handler answers is never sent.
  DeviceTurn(std::string mac, const web::Request& request);
  ~DeviceTurn();
  DeviceTurn(const DeviceTurn&) = delete;
  DeviceTurn& operator=(const DeviceTurn&) = delete;
  // Whether the turn was taken.
  explicit operator bool() const { return held_ != nullptr; }

  struct Held;

 private:
  std::shared_ptr<Held> held_;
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
