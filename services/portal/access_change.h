#pragma once

// A device's access follows its rows. A change is written first, in a
// short write transaction that is committed before the data plane is
// touched: no transaction is open while nft or tc runs, so no other writer
// waits on them. The session service's passes write only rows still as
// they read them before their presence reading, and put back or take out
// whatever a failed or killed data-plane step left.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/db.h"

namespace quillet::quillet_portal {

// One device's access changes in this process (connect, resume, logout,
// auto-reconnect) run one at a time, each whole, while it lives: a logout
// never cuts in between a connect's commit and its firewall steps. Other
// devices' changes and every other request go on meanwhile, so no handler
// lock is held around nft or tc.
class DeviceTurn {
 public:
  explicit DeviceTurn(std::string mac);
  ~DeviceTurn();
  DeviceTurn(const DeviceTurn&) = delete;
  DeviceTurn& operator=(const DeviceTurn&) = delete;

 private:
  std::string mac_;
  std::shared_ptr<std::mutex> turn_;
};

// Takes the write lock on conn now (waiting as any write does), for the
// reads that judge a change and its writes.
inline void begin_row_change(db::Connection& conn) { conn.executescript("BEGIN IMMEDIATE"); }

// The columns an activation of a voucher writes, as they stand now.
std::optional<db::Row> voucher_before_activation(db::Connection& conn, const std::string& code);

// Puts a voucher back as it stood (prior) when its device could not be let
// through, unless it changed since the activation wrote present_at_ms =
// granted_ms.
void undo_voucher_activation(const std::string& code, const db::Row& prior, std::int64_t granted_ms);

}  // namespace quillet::quillet_portal
