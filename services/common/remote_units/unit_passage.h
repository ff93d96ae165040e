#pragma once

// Which remote units go past the portal, and why the others do not: a
// unit's address outside its segment's DHCP pool, from the MAC its last
// router-API login recorded there, and from no other. The session service
// keeps the set vendo_bypass to it, and every load of the rule file puts it
// back in the load's own transaction.

#include <string>
#include <vector>

#include "platform/db.h"

namespace quillet::remote_units {

struct UnitPassage {
  enum class Verdict {
    NoAddress,    // the segment names no unit address
    PoolUnknown,  // the address cannot be shown to lie outside the pool
    InPool,       // a customer could inherit the address
    NoLogin,      // no login from the address is recorded (or readable)
    Through,      // let through: ip from mac
  };
  db::Value vlan;  // as the registry holds it
  std::string ip;  // the unit's address, trimmed
  std::string mac;  // the MAC its login recorded; empty unless Through
  Verdict verdict = Verdict::NoAddress;
  std::string why;  // PoolUnknown: what the pool check said
};

struct UnitPassages {
  std::vector<UnitPassage> units;
  // False when the login records could not be read (then no unit is let
  // through) or, with no segment, were not needed.
  bool logins_read = false;
};

// Each segment's unit, in the registry's order. Throws as list_all() does
// when the registry cannot be read.
UnitPassages unit_passages();

}  // namespace quillet::remote_units
