// The remote-unit segment forms: create, delete, DHCP pool, bandwidth caps
// and voucher centralization.
#include "admin/audit.h"
#include "admin/network/forms.h"
#include "admin/pppoe_sales/pppoe.h"
#include "lan_settings/lan_settings.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"
#include "remote_units_rebuild/remote_units_rebuild.h"
#include "settings_store/ipv4.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace ipv4 = settings_store::ipv4;
namespace {

// A base-10 whole number: an optional sign, then digits.
std::optional<std::int64_t> decimal(const std::string& raw) {
  // Surrounding blanks are accepted, so " 120 " gives 120, but a point or a letter anywhere
  // refuses the text: "1.5" has no value.
  const std::string t = text::strip(raw);
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  // A lone sign or an empty text has no digits. The limit of 18 digits keeps the number inside 64
  // bits, whose maximum has 19, so stoll below cannot throw out_of_range.
  if (i == t.size() || t.size() - i > 18) return std::nullopt;
  for (std::size_t j = i; j < t.size(); ++j)
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
  return std::stoll(t);
}

bool overlaps_lan(std::int64_t vlan) {
  try {
    const auto segment = ipv4::parse_network(remote_units::subnet_for_vlan(vlan));
    if (!segment) return false;
    const auto lan = lan_settings::network();
    // Two CIDR blocks are either disjoint or one lies inside the other, so testing each network
    // address against the other block covers every overlap, whichever of the two is larger.
    return lan.contains(segment->address) || segment->contains(lan.address);
  } catch (const std::exception&) {
    // A LAN network that cannot be read counts as no overlap, so it does not stop the form.
    return false;
  }
}

// The segment's stored reason in lower case.
std::string reason_of(const remote_units::SubVendoError& e) { return text::to_lower(e.reason()); }

// After the registry changed: the rebuild and the portal restart, whatever
// either reports but a warning.
void rebuild_and_restart(const char* what, std::int64_t vlan) {
  // The registry row is already stored at this point, so a failed rebuild is logged and the
  // request carries on. The portal is restarted even then, and that result is dropped.
  if (const OpResult rebuilt = remote_units::rebuild_all(); !rebuilt.ok)
    logging::warning("{}: VLAN {} rebuild_all failed: {}", what, vlan, rebuilt.error);
  _restart_portal_after_rebuild();
}

}  // namespace

OpResult _restart_portal_after_rebuild() {
  // Each way the command can end maps to one result: a timeout and a failed start get their own
  // error, and only exit status 0 counts as success.
  const auto result = command::run({"systemctl", "restart", "quillet-portal"}, std::chrono::seconds(20));
  if (result.outcome == command::Outcome::TimedOut) return OpResult::failure("timed out after 20 s");
  if (result.outcome != command::Outcome::Exited) return OpResult::failure(result.error);
  if (result.exit_code == 0) return OpResult::success();
  // The choice is made on the raw stderr, before stripping. A stderr of only blanks is therefore
  // still chosen and yields an empty error, so callers must test ok rather than the text.
  return OpResult::failure(text::strip(!result.err.empty() ? result.err : result.out));
}

// Both members empty means "no cap of its own", so callers have to look at the error first. "5"
// with "mbps" gives 5000, and "5" with "kbps" falls below the minimum and gives seg_bw_range.
std::pair<std::optional<std::int64_t>, std::optional<std::string>> _parse_cap(const std::string& value,
                                                                             const std::string& unit) {
  const std::string trimmed = text::strip(value);
  if (trimmed.empty()) return {std::nullopt, std::nullopt};
  auto number = decimal(trimmed);
  if (!number) return {std::nullopt, "seg_bw_invalid"};
  // Zero is treated like a blank field and clears the cap, before the range check could refuse it
  // as too small.
  if (*number == 0) return {std::nullopt, std::nullopt};
  std::int64_t kbps = *number;
  // The unit's case is ignored but its blanks are kept, and whatever is not exactly "mbps" counts
  // as kbps.
  if (text::to_lower(unit) == "mbps") {
    // This bound is checked before multiplying, because an 18-digit number times 1000 would
    // overflow 64 bits. Values that pass are checked again in kbps below: 10001 mbps passes here
    // but is refused as 10001000 kbps.
    if (kbps > remote_units::BW_MAX_KBPS || kbps < -remote_units::BW_MAX_KBPS) return {std::nullopt, "seg_bw_range"};
    kbps *= 1000;
  }
  if (kbps < remote_units::BW_MIN_KBPS || kbps > remote_units::BW_MAX_KBPS) return {std::nullopt, "seg_bw_range"};
  return {kbps, std::nullopt};
}

void network_segment_add(const web::Request& req, const Fields& fields, web::Response& res) {
  if (!require_login(req, res)) return;
  int vlan = 0;
  try {
    // The VLAN arrives as raw text, and the reason carried by the exception separates a number
    // outside the range from text that is no whole number.
    vlan = remote_units::validate_vlan(fields.text("vlan_id"));
  } catch (const remote_units::SubVendoError& e) {
    return answer_error(res, NETWORK_PAGE, reason_of(e) == "vlan_out_of_range" ? "seg_vlan_range" : "seg_vlan_invalid");
  }
  // The conflict check precedes the overlap check, so a LAN that itself rides eth0.20 is reported
  // as a VLAN conflict and not as a subnet overlap.
  if (_vlan_conflict_label(vlan, false, true)) return answer_error(res, NETWORK_PAGE, "seg_vlan_conflict");
  if (overlaps_lan(vlan)) return answer_error(res, NETWORK_PAGE, "seg_overlap");
  OpResult up;
  try {
    // An exception means the segment was not created. A returned failure means the row was stored
    // but its interface did not come up, which is held back until the files are rebuilt.
    up = remote_units::create_sub(vlan);
  } catch (const remote_units::SubVendoError& e) {
    return answer_error(res, NETWORK_PAGE, reason_of(e) == "vlan_taken" ? "seg_vlan_taken" : "seg_create_failed");
  }
  // Runs whether or not the interface came up, since the new row already belongs in the generated
  // files.
  rebuild_and_restart("segment add", vlan);
  audit_log(req, "network.segment.add", "segment", std::to_string(vlan),
            {{"subnet", remote_units::subnet_for_vlan(vlan)}, {"iface", remote_units::vlan_iface(vlan)}});
  // The segment is kept and audited in this case too; only the log line and the flash message
  // differ from a full success.
  if (!up.ok) {
    logging::warning("segment add: VLAN {} row persisted but iface-up failed: {}", vlan, up.error);
    return answer_flash(res, NETWORK_PAGE, "seg_added_iface_down");
  }
  answer_flash(res, NETWORK_PAGE, "seg_added");
}

void network_segment_delete(const web::Request& req, const Fields& fields, web::Response& res) {
  if (!require_login(req, res)) return;
  const std::int64_t vlan = fields.integer("vlan_id");
  // The record is read before the delete because the audit entry needs its stored subnet, which is
  // gone afterwards.
  const auto record = remote_units::get(vlan);
  if (!record) return answer_error(res, NETWORK_PAGE, "seg_not_found");
  try {
    remote_units::delete_sub(vlan);
  } catch (const remote_units::SubVendoError&) {
    return answer_error(res, NETWORK_PAGE, "seg_delete_failed");
  }
  rebuild_and_restart("segment delete", vlan);
  const auto subnet = record->find("subnet");
  // The audit names the subnet that was stored with the segment, and falls back to the one derived
  // from the VLAN when the column is missing or not text.
  audit_log(req, "network.segment.delete", "segment", std::to_string(vlan),
            {{"subnet", subnet != record->end() && subnet->second.as_text() ? *subnet->second.as_text()
                                                                             : remote_units::subnet_for_vlan(vlan)},
             {"iface", remote_units::vlan_iface(vlan)}});
  answer_flash(res, NETWORK_PAGE, "seg_deleted");
}

void network_segment_pool(const web::Request& req, const Fields& fields, web::Response& res) {
  if (!require_login(req, res)) return;
  const std::int64_t vlan = fields.integer("vlan_id");
  // Existence is checked before the octets, so an unknown segment answers seg_not_found even when
  // the octets are nonsense.
  if (!remote_units::get(vlan)) return answer_error(res, NETWORK_PAGE, "seg_not_found");
  const auto first = decimal(fields.text("pool_start_octet"));
  const auto last = decimal(fields.text("pool_end_octet"));
  if (!first || !last) return answer_error(res, NETWORK_PAGE, "seg_pool_invalid");
  const auto in_range = [](std::int64_t o) {
    return o >= remote_units::POOL_MIN_OCTET && o <= remote_units::POOL_MAX_OCTET;
  };
  // Range comes before order: 300 to 5 is reported as out of range, not as reversed.
  if (!in_range(*first) || !in_range(*last)) return answer_error(res, NETWORK_PAGE, "seg_pool_range");
  // Equal ends pass and make a pool of one address.
  if (*last < *first) return answer_error(res, NETWORK_PAGE, "seg_pool_reversed");
  try {
    remote_units::set_pool(vlan, *first, *last);
  } catch (const remote_units::SubVendoError& e) {
    // The segment can disappear between the lookup above and this write, so that reason gets the
    // same answer as a failed lookup.
    return answer_error(res, NETWORK_PAGE,
                        reason_of(e) == "vlan_not_found" ? "seg_not_found" : "seg_pool_apply_failed");
  }
  rebuild_and_restart("segment pool", vlan);
  const auto [pool_start, pool_end] = remote_units::pool_for_vlan(vlan);
  // Both ends belong to the pool, hence the added one: 120 to 180 holds 61 addresses.
  audit_log(req, "network.segment.pool", "segment", std::to_string(vlan),
            {{"pool_start", pool_start}, {"pool_end", pool_end}, {"size", *last - *first + 1}});
  answer_flash(res, NETWORK_PAGE, "seg_pool_applied");
}

void network_segment_bandwidth(const web::Request& req, const Fields& fields, web::Response& res) {
  if (!require_login(req, res)) return;
  const std::int64_t vlan = fields.integer("vlan_id");
  if (!remote_units::get(vlan)) return answer_error(res, NETWORK_PAGE, "seg_not_found");
  // The order is binding: caps[0] to caps[3] go to set_bandwidth by position, and the audit loop
  // pairs the same indexes with BW_KEYS.
  const char* const PAIRS[] = {"per_client_down", "per_client_up", "total_down", "total_up"};
  std::vector<std::optional<std::int64_t>> caps;
  for (const std::string pair : PAIRS) {
    const auto [kbps, error] = _parse_cap(fields.text(pair + "_value"), fields.text(pair + "_unit"));
    // The first bad pair ends the request before anything is stored, so the four caps change
    // together or not at all.
    if (error) return answer_error(res, NETWORK_PAGE, *error);
    caps.push_back(kbps);
  }
  try {
    remote_units::set_bandwidth(vlan, caps[0], caps[1], caps[2], caps[3]);
  } catch (const remote_units::SubVendoError& e) {
    return answer_error(res, NETWORK_PAGE, reason_of(e) == "vlan_not_found" ? "seg_not_found" : "seg_bw_apply_failed");
  }
  rebuild_and_restart("segment bandwidth", vlan);
  nlohmann::ordered_json details;
  bool all_cleared = true;
  for (std::size_t i = 0; i < caps.size(); ++i) {
    // A cleared cap is written to the audit as null, so each entry shows all four caps and not
    // just the changed ones.
    details[std::string(remote_units::BW_KEYS[i])] = caps[i] ? nlohmann::ordered_json(*caps[i]) : nullptr;
    all_cleared = all_cleared && !caps[i];
  }
  audit_log(req, "network.segment.bandwidth", "segment", std::to_string(vlan), details);
  // The reset message needs all four caps cleared; a single remaining cap makes it "applied".
  answer_flash(res, NETWORK_PAGE, all_cleared ? "seg_bw_reset" : "seg_bw_applied");
}

void network_segment_centralize(const web::Request& req, const Fields& fields, web::Response& res) {
  if (!require_login(req, res)) return;
  const std::int64_t vlan = fields.integer("vlan_id");
  if (!remote_units::get(vlan)) return answer_error(res, NETWORK_PAGE, "seg_not_found");
  // An unticked box arrives as an empty text and reads as off, while "on", "1" and " YES " read as
  // on.
  const bool on = settings_store::_validate_bool(fields.text("enabled"));
  try {
    remote_units::set_centralize_vouchers(vlan, on);
  } catch (const remote_units::SubVendoError& e) {
    return answer_error(res, NETWORK_PAGE, reason_of(e) == "not_found" ? "seg_not_found" : "seg_centralize_failed");
  }
  // No rebuild or portal restart follows the stored flag, unlike in the other segment forms.
  audit_log(req, "network.segment.centralize", "segment", std::to_string(vlan), {{"enabled", on}});
  answer_flash(res, NETWORK_PAGE, on ? "seg_centralize_on" : "seg_centralize_off");
}

}  // namespace quillet::quillet_admin
