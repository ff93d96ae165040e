#include "portal/access_change.h"

#include <map>

namespace quillet::quillet_portal {
namespace {

// The turns of the devices that have a change running or waiting.
struct Turns {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::mutex>> by_device;
};

Turns& turns() {
  static Turns all;
  return all;
}

}  // namespace

DeviceTurn::DeviceTurn(std::string mac) : mac_(std::move(mac)) {
  {
    std::lock_guard lock(turns().mutex);
    auto& turn = turns().by_device[mac_];
    if (!turn) turn = std::make_shared<std::mutex>();
    turn_ = turn;
  }
  turn_->lock();
}

DeviceTurn::~DeviceTurn() {
  turn_->unlock();
  std::lock_guard lock(turns().mutex);
  // The last one out forgets the device: copies are made only under the
  // lock, so the count cannot grow meanwhile.
  if (turn_.use_count() == 2) turns().by_device.erase(mac_);
}

std::optional<db::Row> voucher_before_activation(db::Connection& conn, const std::string& code) {
  return conn
      .execute("SELECT status, manual_pause, mac, client_ip, first_used_at, expires_at, minute_began_ms, "
               "minute_served_ms, last_seen_at, present_at_ms FROM vouchers WHERE code=?",
               {code})
      .fetchone();
}

void undo_voucher_activation(const std::string& code, const db::Row& prior, std::int64_t granted_ms) {
  auto conn = db::open_db(false);
  begin_row_change(*conn);
  conn->execute(
      "UPDATE vouchers SET status=?, manual_pause=?, mac=?, client_ip=?, first_used_at=?, expires_at=?, "
      "minute_began_ms=?, minute_served_ms=?, last_seen_at=?, present_at_ms=? "
      "WHERE code=? AND status='active' AND present_at_ms IS ?",
      {prior["status"], prior["manual_pause"], prior["mac"], prior["client_ip"], prior["first_used_at"],
       prior["expires_at"], prior["minute_began_ms"], prior["minute_served_ms"], prior["last_seen_at"],
       prior["present_at_ms"], code, granted_ms});
  conn->commit();
}

}  // namespace quillet::quillet_portal
