#pragma once

#include <string>

#include "state_db/state_db.h"
#include "platform/db.h"

namespace quillet::pppoe_server_conf {

// Stores a raw config row, as the admin or a hand edit would leave it.
inline void put_setting(const std::string& key, const std::string& value) {
  state_db::init_db();
  auto conn = db::open_db(false);
  conn->execute("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES (?, ?, 0)", {key, value});
  conn->commit();
}

}  // namespace quillet::pppoe_server_conf
