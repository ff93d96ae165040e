/*
 * Decides for each segment's unit whether it may go past the portal. The checks run in a fixed
 * order: an address must be named, the pool must be known, the address must lie outside it, and a
 * login from that address and VLAN must have recorded a MAC. The first check that fails sets the
 * verdict. Login records are read once and shared by all units.
 */
#include "remote_units/unit_passage.h"

#include <cstdint>
#include <stdexcept>

#include "platform/text.h"
#include "remote_units/remote_units.h"
#include "remote_units/unit_logins.h"
#include "settings_store/ipv4.h"

namespace quillet::remote_units {
namespace {

// Throws on text that is no address, so that unit_passages() reports PoolUnknown instead of
// comparing a made-up number.
std::uint32_t address_of(const std::string& text) {
  const auto address = settings_store::ipv4::parse_address(text);
  if (!address) throw std::invalid_argument(text::quote(text) + " does not appear to be an IPv4 address");
  return *address;
}

bool inside_pool(const std::string& ip, const SegmentRecord& unit, const db::Value& vlan) {
  const auto [first, last] = pool_for_vlan(vlan, unit);
  const std::uint32_t address = address_of(ip);
  return address_of(first) <= address && address <= address_of(last);
}

// The MAC the unit at ip on vlan logged in with; empty when no login of it
// is recorded.
std::string login_mac(const std::vector<UnitLogin>& logins, const std::string& ip, std::int64_t vlan) {
  for (const auto& login : logins)
    if (login.ip == ip && login.vlan == vlan) return login.mac;
  return "";
}

}  // namespace

UnitPassages unit_passages() {
  const auto segments = list_all();
  UnitPassages out;
  // No segment: no MAC to match, and no record to read.
  std::optional<std::vector<UnitLogin>> logins;
  if (!segments.empty()) logins = read_logins();
  out.logins_read = logins.has_value();
  const auto known = logins.value_or(std::vector<UnitLogin>{});

  for (const auto& unit : segments) {
    UnitPassage passage;
    const auto vlan = unit.find("vlan");
    passage.vlan = vlan == unit.end() ? db::Value() : vlan->second;
    const auto ip = unit.find("esp_ip");
    passage.ip = text::strip(ip == unit.end() ? "" : ip->second.as_text().value_or(""));
    if (passage.ip.empty()) {
      passage.verdict = UnitPassage::Verdict::NoAddress;
      out.units.push_back(std::move(passage));
      continue;
    }
    bool in_pool = false;
    try {
      in_pool = inside_pool(passage.ip, unit, passage.vlan);
    } catch (const std::exception& e) {
      // A failed check must not pass for "outside the pool", so the unit stops here.
      passage.verdict = UnitPassage::Verdict::PoolUnknown;
      passage.why = e.what();
      out.units.push_back(std::move(passage));
      continue;
    }
    if (in_pool) {
      passage.verdict = UnitPassage::Verdict::InPool;
    } else {
      passage.mac = login_mac(known, passage.ip, passage.vlan.as_int().value_or(0));
      // A recorded login with an empty MAC also ends as NoLogin.
      passage.verdict = passage.mac.empty() ? UnitPassage::Verdict::NoLogin : UnitPassage::Verdict::Through;
    }
    out.units.push_back(std::move(passage));
  }
  return out;
}

}  // namespace quillet::remote_units
