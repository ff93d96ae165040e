// The forms that change what dnsmasq serves the customer LAN: DNS upstream,
// walled garden, DHCP pool, static leases and the release of a lease; and
// the router-API credentials the remote units log in with.
#include "admin/audit.h"
#include "admin/network/forms.h"
#include "device_census/device_census.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fw_rules/fw_rules.h"
#include "lan_settings/lan_settings.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "settings_store/ipv4.h"
#include "settings_store/settings_store.h"
#include "static_leases/static_leases.h"

namespace quillet::quillet_admin {
namespace ipv4 = settings_store::ipv4;
namespace {

// Counted in characters, not bytes: 64 two-byte letters fill 128 bytes and are still accepted.
constexpr std::size_t API_CREDENTIAL_MAX_CHARS = 64;

// Reads the stored setting, not the form. A missing value or one that is not a boolean counts as
// off.
bool walled_garden_on() {
  const auto value = settings_store::get("walled_garden_enabled");
  return value && value->is_bool() && value->boolean();
}

// Turns the exception of normalise_mac into a yes or no. Exceptions of other types pass through to
// the caller.
bool valid_mac(const std::string& raw) {
  try {
    static_leases::normalise_mac(raw);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

enum class ResKind { Add, Pin, Edit };

// Add, pin and edit share their steps; they differ in the pool rule, the
// store call and the words they log and audit.
void store_reservation(ResKind kind, const web::Request& req, const Fields& fields, web::Response& res) {
  // On false the handler leaves at once and adds nothing to the response.
  if (!require_login(req, res)) return;
  const std::string& mac = fields.text("mac");
  if (!valid_mac(mac)) return answer_error(res, NETWORK_PAGE, "res_invalid_mac");
  const std::string ip = text::strip(fields.text("ip"));
  // On refusal the second member is already a message key, so it goes into the answer unmapped.
  const auto [accepted, key] = device_census::validate_reservation_ip(ip, kind == ResKind::Pin);
  if (!accepted) return answer_error(res, NETWORK_PAGE, key);
  const std::string& label = fields.text("label");
  std::int64_t id = 0;
  try {
    if (kind == ResKind::Edit) {
      // Only an edit reads res_id; for add and pin the store hands out the id that the audit entry
      // uses.
      id = fields.integer("res_id");
      static_leases::update(id, mac, ip, label);
    } else {
      id = static_leases::add(mac, ip, label);
    }
  } catch (const static_leases::ReservationError& e) {
    // Only ReservationError is turned into a message here. An exception of another type leaves the
    // handler.
    return answer_error(res, NETWORK_PAGE, _map_reservation_error(e.reason()));
  }
  const char* word = kind == ResKind::Add ? "add" : kind == ResKind::Pin ? "pin" : "edit";
  // The reservation is already stored at this point. A failed reload is reported but does not undo
  // it, and the return keeps it out of the audit log.
  if (const OpResult applied = dnsmasq_writer::write_and_reload(); !applied.ok) {
    logging::error("dnsmasq reload after reservation {} failed: {}", word, applied.error);
    return answer_error(res, NETWORK_PAGE, "res_apply_failed");
  }
  // Written only once dnsmasq has reloaded. The MAC is normalised, and the label stripped and cut
  // to the limit, so the entry does not show the raw form text.
  audit_log(req, std::string("system.dhcp-reservation.") + word, "reservation", std::to_string(id),
            {{"mac", static_leases::normalise_mac(mac)},
             {"ip", ip},
             {"label", text::first_chars(text::strip(label), static_leases::LABEL_MAX_CHARS)}});
  answer_flash(res, NETWORK_PAGE,
               kind == ResKind::Add   ? "res_added"
               : kind == ResKind::Pin ? "res_pinned"
                                      : "res_updated");
}

}  // namespace

// Ignores case but not blanks: "MAC_Taken" gives res_mac_taken, while " not_found" with its
// leading space falls through to res_apply_failed, as does an unknown or empty reason.
std::string _map_reservation_error(const std::string& reason) {
  const std::string lowered = text::to_lower(reason);
  if (lowered == "mac_taken") return "res_mac_taken";
  if (lowered == "ip_taken") return "res_ip_taken";
  if (lowered == "not_found") return "res_not_found";
  return "res_apply_failed";
}

void system_dns(const web::Request& req, const Fields& fields, web::Response& res) {
  if (!require_login(req, res)) return;
  // An empty field means the default; blanks are a preset of no name.
  const std::string& raw = fields.text("preset");
  // Emptiness is tested before stripping. An empty field becomes google, " CUSTOM " becomes
  // custom, and a field of blanks becomes an empty name that ends in dns_invalid_preset.
  const std::string preset = raw.empty() ? "google" : text::to_lower(text::strip(raw));
  std::string value;
  if (preset == "google") {
    // Takes the first preset by position, so the order of dns_presets matters here.
    value = dns_presets().front().second;
  } else if (preset == "custom") {
    value = text::strip(fields.text("custom_ips"));
    // Refused before set_value runs, so the stored upstream stays as it was.
    if (value.empty()) return answer_error(res, NETWORK_PAGE, "dns_invalid_ips");
  } else {
    return answer_error(res, NETWORK_PAGE, "dns_invalid_preset");
  }
  std::string cleaned;
  try {
    cleaned = settings_store::set_value("lan_dns_upstream", value).to_text();
  } catch (const settings_store::ValueError& e) {
    // A refused value is the user's input, so it is logged as information. The broader catch below
    // must stay second, or it would take these too and report them as a failed save.
    logging::info("DNS upstream save rejected: {}", e.what());
    return answer_error(res, NETWORK_PAGE, "dns_invalid_ips");
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("DNS upstream save failed: {}", e.what()), e);
    return answer_error(res, NETWORK_PAGE, "dns_apply_failed");
  }
  // The new upstream is already stored and stays stored if this fails; only the audit entry and
  // the success answer are withheld.
  if (const OpResult applied = dnsmasq_writer::write_and_reload(); !applied.ok) {
    logging::error("dnsmasq config rewrite/reload failed: {}", applied.error);
    return answer_error(res, NETWORK_PAGE, "dns_apply_failed");
  }
  audit_log(req, "system.dns-upstream", "network", {}, {{"preset", preset}, {"value", cleaned}});
  answer_flash(res, NETWORK_PAGE, "dns_applied");
}

void network_api_credentials(const web::Request& req, const Fields& fields, web::Response& res) {
  if (!require_login(req, res)) return;
  // Only the outer blanks go: " top secret " is kept as "top secret". Stripping first also makes a
  // field of blanks count as empty below.
  const std::string user = text::strip(fields.text("api_user"));
  const std::string pass = text::strip(fields.text("api_pass"));
  if (user.empty() || pass.empty() || text::char_count(user) > API_CREDENTIAL_MAX_CHARS ||
      text::char_count(pass) > API_CREDENTIAL_MAX_CHARS)
    return answer_error(res, NETWORK_PAGE, "api_creds_invalid");
  try {
    settings_store::set_value("rosapi_user", user);
    settings_store::set_value("rosapi_pass", pass);
  } catch (const settings_store::ValueError&) {
    return answer_error(res, NETWORK_PAGE, "api_creds_invalid");
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("API credential save failed: {}", e.what()), e);
    return answer_error(res, NETWORK_PAGE, "api_creds_save_failed");
  }
  // Neither the audit entry nor the log line carries the password; keep it that way when adding
  // fields.
  audit_log(req, "network.api-credentials", "network", {}, {{"user", user}});
  logging::info("API credentials updated (user={}) from {}", user, client_host(req));
  answer_flash(res, NETWORK_PAGE, "api_creds_saved");
}

void network_walled_garden(const web::Request& req, const Fields& fields, web::Response& res) {
  if (!require_login(req, res)) return;
  // Kept as typed, because the audit entry below records this text and not the cleaned list that
  // is stored.
  const std::string& domains = fields.text("walled_garden_domains");
  try {
    // The flag is stored before the domains. When the domain list is then refused, the new flag
    // stays in force in the settings and the old list is kept.
    settings_store::set_value("walled_garden_enabled", fields.text("walled_garden_enabled"));
    settings_store::set_value("walled_garden_domains", domains);
  } catch (const settings_store::ValueError&) {
    return answer_error(res, NETWORK_PAGE, "walled_garden_invalid");
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("walled garden save failed: {}", e.what()), e);
    return answer_error(res, NETWORK_PAGE, "walled_garden_save_failed");
  }
  // Runs whether the garden is on or off, since switching it off must also take the domains out of
  // dnsmasq's file.
  if (const OpResult applied = dnsmasq_writer::write_and_reload(); !applied.ok) {
    logging::error("walled garden: dnsmasq reload failed: {}", applied.error);
    return answer_error(res, NETWORK_PAGE, "walled_garden_save_failed");
  }
  // Reads the stored flag back, so the many spellings a form may send need no second parsing here.
  // The flush comes after the reload, when dnsmasq has already been given the configuration
  // without the domains.
  if (!walled_garden_on()) fw_rules::flush_walled_garden();
  audit_log(req, "network.walled-garden", "network", {},
            {{"enabled", walled_garden_on()}, {"domains", text::strip(domains)}});
  answer_flash(res, NETWORK_PAGE, "walled_garden_saved");
}

void system_dhcp_pool(const web::Request& req, const Fields& fields, web::Response& res) {
  if (!require_login(req, res)) return;
  const std::string start_text = text::strip(fields.text("pool_start"));
  const std::string end_text = text::strip(fields.text("pool_end"));
  // Taken once, so both ends are checked against the same network.
  const auto lan = lan_settings::network();
  std::string reason;
  const auto start = ipv4::parse_address(start_text, &reason);
  // The end is parsed only when the start was good, so reason describes the first address that
  // failed.
  const auto end = start ? ipv4::parse_address(end_text, &reason) : std::nullopt;
  if (!start || !end) {
    logging::info("DHCP pool save rejected (syntax): {}", reason);
    return answer_error(res, NETWORK_PAGE, "dhcp_pool_invalid");
  }
  if (!lan.contains(*start) || !lan.contains(*end)) return answer_error(res, NETWORK_PAGE, "dhcp_pool_invalid");
  // Equal ends pass and make a pool of one address.
  if (*end < *start) return answer_error(res, NETWORK_PAGE, "dhcp_pool_reversed");
  const auto sbc = ipv4::parse_address(lan_settings::sbc_ip());
  if (sbc && *start <= *sbc && *sbc <= *end) return answer_error(res, NETWORK_PAGE, "dhcp_pool_includes_sbc");
  // The lease time is checked before anything is stored, so a refused form
  // changes nothing.
  const std::string hours_text = text::strip(fields.text("lease_hours"));
  try {
    // Calls the setting's own validator without storing, so the rule is the same one set_value
    // applies further down.
    settings_store::SETTINGS_BY_KEY().at("lan_dhcp_lease_hours")->validator(hours_text);
  } catch (const settings_store::ValueError&) {
    return answer_error(res, NETWORK_PAGE, "dhcp_lease_invalid");
  }
  // What the save changes, for the answer to say.
  const auto setting_text = [](const char* key) {
    // A setting with no value reads as empty text, which never equals a formatted address, so a
    // first save counts as a pool change.
    const auto value = settings_store::get(key);
    return value ? value->to_text() : std::string();
  };
  // Must be read before the stores below; afterwards old and new would always match. Formatting
  // the parsed addresses keeps differences in spacing from counting as a change.
  const bool pool_kept = setting_text("lan_dhcp_pool_start") == ipv4::format_address(*start) &&
                         setting_text("lan_dhcp_pool_end") == ipv4::format_address(*end);
  const std::string hours_before = setting_text("lan_dhcp_lease_hours");
  std::string stored_start, stored_end;
  try {
    stored_start = settings_store::set_value("lan_dhcp_pool_start", ipv4::format_address(*start)).to_text();
    stored_end = settings_store::set_value("lan_dhcp_pool_end", ipv4::format_address(*end)).to_text();
  } catch (const settings_store::ValueError&) {
    return answer_error(res, NETWORK_PAGE, "dhcp_pool_invalid");
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("DHCP pool save failed: {}", e.what()), e);
    return answer_error(res, NETWORK_PAGE, "dhcp_pool_apply_failed");
  }
  // Declared outside the try because the audit entry and the answer need it. The zero is never
  // used, as a refused value returns first.
  settings_store::Value hours = std::int64_t{0};
  try {
    hours = settings_store::set_value("lan_dhcp_lease_hours", hours_text);
  } catch (const settings_store::ValueError&) {
    return answer_error(res, NETWORK_PAGE, "dhcp_lease_invalid");
  }
  // One reload covers all three settings, which are stored by now and remain so if it fails.
  if (const OpResult applied = dnsmasq_writer::write_and_reload(); !applied.ok) {
    logging::error("dnsmasq rewrite/reload after DHCP pool change failed: {}", applied.error);
    return answer_error(res, NETWORK_PAGE, "dhcp_pool_apply_failed");
  }
  audit_log(req, "system.dhcp-pool", "network", {},
            {{"pool_start", stored_start},
             {"pool_end", stored_end},
             {"size", static_cast<std::int64_t>(*end) - static_cast<std::int64_t>(*start) + 1},
             {"lease_hours", hours.is_int() ? nlohmann::ordered_json(hours.integer()) : nlohmann::ordered_json(hours.to_text())}});
  // The lease message needs both an unchanged pool and a changed lease time. A form saved with
  // nothing changed gets the pool message.
  answer_flash(res, NETWORK_PAGE,
               pool_kept && hours.to_text() != hours_before ? "dhcp_lease_applied" : "dhcp_pool_applied");
}

void network_res_add(const web::Request& req, const Fields& fields, web::Response& res) {
  store_reservation(ResKind::Add, req, fields, res);
}

void network_res_pin(const web::Request& req, const Fields& fields, web::Response& res) {
  store_reservation(ResKind::Pin, req, fields, res);
}

void network_res_edit(const web::Request& req, const Fields& fields, web::Response& res) {
  store_reservation(ResKind::Edit, req, fields, res);
}

void network_res_delete(const web::Request& req, const Fields& fields, web::Response& res) {
  if (!require_login(req, res)) return;
  const std::int64_t id = fields.integer("res_id");
  // Read before the delete, because the audit entry needs the MAC, address and label after the row
  // is gone.
  const auto lease = static_leases::get(id);
  // The second test also covers a row that disappears between the two calls.
  if (!lease || !static_leases::delete_(id)) return answer_error(res, NETWORK_PAGE, "res_not_found");
  if (const OpResult applied = dnsmasq_writer::write_and_reload(); !applied.ok) {
    logging::error("dnsmasq reload after reservation delete failed: {}", applied.error);
    return answer_error(res, NETWORK_PAGE, "res_apply_failed");
  }
  audit_log(req, "system.dhcp-reservation.delete", "reservation", std::to_string(id),
            {{"mac", lease->mac}, {"ip", lease->ip}, {"label", lease->label}});
  answer_flash(res, NETWORK_PAGE, "res_deleted");
}

void network_lease_release(const web::Request& req, const Fields& fields, web::Response& res) {
  if (!require_login(req, res)) return;
  std::string mac;
  try {
    // Brings the MAC to one spelling, so 02-00-00-00-00-0A finds the lease written as
    // 02:00:00:00:00:0a.
    mac = static_leases::normalise_mac(fields.text("mac"));
  } catch (const std::invalid_argument&) {
    return answer_error(res, NETWORK_PAGE, "lease_invalid_mac");
  }
  const OpResult released = dnsmasq_writer::release_lease(mac);
  if (!released.ok) {
    logging::error("lease release for {} failed: {}", mac, released.error);
    return answer_error(res, NETWORK_PAGE, "lease_release_failed");
  }
  // Here error carries a result although ok is true: "none" means the device held no lease.
  // Nothing changed, so nothing is audited.
  if (released.error == "none") return answer_flash(res, NETWORK_PAGE, "lease_none");
  audit_log(req, "system.dhcp-lease.release", "lease", mac, {{"mac", mac}});
  answer_flash(res, NETWORK_PAGE, "lease_released");
}

}  // namespace quillet::quillet_admin
