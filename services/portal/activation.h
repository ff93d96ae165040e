#pragma once

// The one way a code starts running on a device: a typed voucher or grant,
// a waiting code resumed by its row, and the login page's reconnect of a
// code paused for absence all come here.
//
// A device runs one code at a time. Which code starts, what already runs
// on the device and the pause of what runs are all read and written in one
// write transaction (BEGIN IMMEDIATE), so no other change of the device can
// slip in between a judgement and its write. The device is let through
// after the commit; a firewall that refuses it gets every row the
// activation changed put back, the codes it paused included, and the
// device keeps the access it had. What a read alone settles writes
// nothing and never waits for the write lock: a code typed again where it
// already runs while the device is still let through and shaped (answered
// at once, without firewall work), and a visit of the login page with
// nothing paused for absence.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "client_grants/client_grants.h"

namespace quillet::quillet_portal {

struct Device {
  std::string mac;
  // Empty when unknown: the code keeps the address it had.
  std::string ip;
};

// A code the customer named: a voucher of the box's pool, or with a VLAN,
// a grant of that segment's unit.
struct NamedCode {
  std::string code;
  std::optional<std::int64_t> grant_vlan;
};

// The device's own code that the session service paused for absence; only
// when nothing runs on the device and its last pause was not the
// customer's own. Vouchers only where the device may use the box's pool.
struct PausedForAbsence {
  bool central_pool = true;
};

// What a started voucher stands at, for the customer's answer.
struct VoucherFigures {
  std::int64_t minutes_total = 0;
  std::int64_t minutes_used = 0;
  std::int64_t validity_minutes = 0;
  std::int64_t expires_at = 0;
};

struct Activation {
  enum class Outcome {
    STARTED,
    REFUSED,           // status and error say why, in the customer's words
    FIREWALL_REFUSED,  // every row put back; error is the firewall's
    NOTHING_TO_START,  // PausedForAbsence found none (running says why)
  };
  Outcome outcome = Outcome::NOTHING_TO_START;
  int status = 0;
  std::string error;
  // A code already runs on the device (PausedForAbsence only).
  bool running = false;
  std::string code;
  std::optional<VoucherFigures> voucher;
  std::optional<client_grants::GrantRecord> grant;
  // How many codes of the device it paused.
  std::int64_t paused = 0;
  // FIREWALL_REFUSED: the address whose mark rule nft refused; none when
  // it refused the MAC.
  std::optional<std::string> refused_mark_rule_of;
};

// Starts the code on the device. Throws on a database failure before the
// commit (nothing changed then). once_written, when given, is called as soon
// as the code is found and its rows are committed, before the device is let
// through: whatever waits on the code's verdict need not wait for the
// firewall.
Activation activate_code(const Device& device, const std::variant<NamedCode, PausedForAbsence>& which,
                         const std::function<void()>& once_written = {});

}  // namespace quillet::quillet_portal
