// The customization page and its settings save: one section of portal
// settings checked whole, then written, then the banner and the portal's
// shaping brought in line.

#include <chrono>

#include "admin/audit.h"
#include "admin/customization/customization.h"
#include "admin/pages.h"
#include "admin/service.h"
#include "branding/branding.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Each key must end in "_kbps", because bandwidth_stem cuts that many characters without looking
// at them, and must exist in SETTINGS_BY_KEY, or save_section refuses the whole section. The order
// here is also the order of the rows on the page.
const char* const BANDWIDTH_KEYS[] = {"portal_bandwidth_per_client_down_kbps", "portal_bandwidth_per_client_up_kbps",
                                      "portal_bandwidth_total_wan_down_kbps", "portal_bandwidth_total_wan_up_kbps"};
// These setting keys double as form field names: register_portal_settings_route declares a field
// for each and pending_values reads it under the same name, so a key added here reaches both.
const char* const PORTAL_KEYS[] = {"portal_coin_countdown_secs", "portal_welcome_message",   "portal_business_name",
                                   "portal_theme_color",         "portal_bg_color",          "portal_card_color",
                                   "portal_text_color",          "portal_card_border_color", "portal_insert_coin_label"};
// Used in the same double role as PORTAL_KEYS, for the "abuse" section.
const char* const ABUSE_KEYS[] = {"portal_abuse_max_no_coin_attempts", "portal_abuse_lock_duration_minutes",
                                  "portal_abuse_decay_window_minutes", "portal_abuse_lock_max_minutes"};

// "portal_bandwidth_per_client_down_kbps" → its form fields' stem.
std::string bandwidth_stem(const std::string& key) { return key.substr(0, key.size() - std::string("_kbps").size()); }

// The section's keys with the texts they are checked and stored from.
std::vector<std::pair<std::string, std::string>> pending_values(const std::string& section, const Fields& fields) {
  std::vector<std::pair<std::string, std::string>> out;
  if (section == "bandwidth") {
    // Two form fields make one stored value: "5" in the _value field with "mbps" in the _unit
    // field becomes "5000". Text that is not a number arrives at the validator as "0".
    for (const std::string key : BANDWIDTH_KEYS)
      out.emplace_back(key, _to_kbps(fields.text(bandwidth_stem(key) + "_value"), fields.text(bandwidth_stem(key) + "_unit")));
  } else if (section == "abuse") {
    for (const std::string key : ABUSE_KEYS) out.emplace_back(key, fields.text(key));
  } else if (section == "autoreconnect") {
    out.emplace_back("portal_mac_auto_reconnect", fields.text("portal_mac_auto_reconnect"));
  } else {
    // A section name that matches none of the above is read as the portal's texts too, while
    // save_section touches the banner only when the name is exactly "portal".
    for (const std::string key : PORTAL_KEYS) out.emplace_back(key, fields.text(key));
  }
  return out;
}

// Removes or confirms the banner; false when that failed (logged).
bool banner_action(bool remove) {
  // The settings are already stored when this runs, so an exception is turned into false and the
  // caller can still report the save along with the banner's failure.
  try {
    if (remove) {
      // The staged picture goes as well as the live one. If the first call throws, the second is
      // skipped and staging is left alone.
      branding::delete_active_banner();
      branding::delete_staging();
    } else {
      // Reached on each portal save that does not ask for removal, whether or not a picture is
      // staged.
      branding::confirm_staging();
    }
    return true;
  } catch (const std::exception& e) {
    logging::warning("banner save action failed: {}", e.what());
    return false;
  }
}

// Tells the portal service about new bandwidth caps. The call waits at most three seconds and a
// failure is only logged, so the operator's save is still answered as saved.
void signal_portal() {
  const auto result = command::run({"systemctl", "kill", "--signal=SIGHUP", "quillet-portal"}, 3s);
  if (result.outcome == command::Outcome::Exited) return;
  logging::warning("bandwidth SIGHUP to quillet-portal failed: {}",
                   result.outcome == command::Outcome::TimedOut ? "timed out" : result.error);
}

// What an import that did not apply everything reports beside its message.
json import_counts(const web::Request& request) {
  const auto error = web::query_field(request, "error").value_or("");
  // The prefix covers both "import_partial" and "import_partial_banner_failed"; the other code has
  // to match whole. Returning nullptr gives a JSON null, which the page context carries when there
  // are no counts to show.
  if (!error.starts_with("import_partial") && error != "import_banner_failed") return nullptr;
  // The counts come from the address, so they can be absent, not numeric or too large for the
  // integer type. One bad count drops both, so the page gets a full pair or none.
  const auto applied = text::read_int(web::query_field(request, "applied").value_or(""));
  const auto skipped = text::read_int(web::query_field(request, "skipped").value_or(""));
  if (!applied || !skipped || !applied->fits || !skipped->fits) return nullptr;
  return {{"applied", applied->value}, {"skipped", skipped->value}};
}

void customization_page(const Admin& admin, const web::Request& request, web::Response& response) {
  // Must be filled before the bandwidth loop, which reads its values and labels from here, and is
  // moved into the context only after that.
  json settings = json::object();
  for (const auto& [key, s] : settings_store::load_all_settings())
    settings[key] = {{"key", key},
                     {"value", setting_json(s.value)},
                     {"label", s.label},
                     {"default", setting_json(s.default_value)},
                     {"kind", s.kind}};
  // Holds the caps by setting key, split into a number and a unit, while bw_rows carries them
  // under the stem that the form's field names are built from.
  json bw = json::object();
  json bw_rows = json::array();  // the same caps as a list for the form
  for (const std::string key : BANDWIDTH_KEYS) {
    // Indexing a JSON object with a missing key adds a null entry, so a cap that was not loaded
    // would be displayed as 0 kbps.
    const auto d = _kbps_display(settings[key]["value"]);
    bw[key] = {{"value", d.value}, {"unit", d.unit}};
    bw_rows.push_back({{"stem", bandwidth_stem(key)},
                       {"label", settings[key]["label"]},
                       {"value", d.value},
                       {"is_mbps", d.unit == "mbps"}});
  }
  const auto active_ext = branding::active_banner_ext();
  const auto staged_ext = branding::active_staging_ext();
  json context = {{"title", page_title("Customization")},
                  {"current_page", "customization"},
                  {"settings", std::move(settings)},
                  {"bw_display", std::move(bw)},
                  {"bw_rows", std::move(bw_rows)},
                  {"banner_active", branding::has_active_banner()},
                  {"banner_active_ext", active_ext ? json(*active_ext) : json(nullptr)},
                  {"banner_staged", branding::has_staged_banner()},
                  {"banner_staged_ext", staged_ext ? json(*staged_ext) : json(nullptr)},
                  {"max_banner_kb", MAX_BANNER_BYTES / 1024}};
  // Merged after the context is built, so a message key with the same name as one above would
  // replace it.
  context.update(page_messages(request, CUSTOMIZATION_MESSAGES()));
  context["import_counts"] = import_counts(request);
  render_page(admin, response, "customization.html", std::move(context));
}

// Runs in a fixed order: login, check of the whole section, writes, banner or signal, audit entry,
// answer. Each early return has already put its answer in the response or, for the login, left
// that to require_login.
void save_section(const web::Request& request, const Fields& fields, web::Response& response) {
  if (!require_login(request, response)) return;
  const std::string raw_section = fields.text("section");
  // Case and surrounding blanks do not matter, so " Bandwidth " selects "bandwidth". An empty
  // field counts as "portal".
  const std::string section = text::to_lower(text::strip(raw_section.empty() ? "portal" : raw_section));
  // Both loops below walk this one list, so the texts that get stored are exactly the texts that
  // were checked.
  const auto pending = pending_values(section, fields);
  // Validators report a bad value by throwing, and at() throws for an unknown key, so both end in
  // the same answer. Nothing has been written at this point; merging this loop with the next would
  // let a late bad value leave earlier ones stored.
  for (const auto& [key, value] : pending) {
    try {
      settings_store::SETTINGS_BY_KEY().at(key)->validator(value);
    } catch (const std::exception& e) {
      logging::warning("portal-settings validation: {}", e.what());
      return answer_error(response, "/customization", "invalid_setting");
    }
  }
  // Collects what set_value returns rather than the submitted text, so the audit entry shows the
  // values in their stored types.
  json written = json::object();
  // An exception here ends the request before the banner, the signal and the audit entry are
  // reached.
  for (const auto& [key, value] : pending) {
    try {
      written[key] = setting_json(settings_store::set_value(key, value));
    } catch (const std::exception& e) {
      logging::error_with_trace(fmt::format("portal-settings save failed: {}", e.what()), e);
      return answer_error(response, "/customization", "server");
    }
  }
  // Starts as true so that sections without a banner step get the plain success answer.
  bool banner_ok = true;
  if (section == "portal") banner_ok = banner_action(fields.text("banner_remove") == "1");
  // Sent only after the writes, so the new caps are already stored when the portal gets the
  // signal.
  if (section == "bandwidth") signal_portal();
  audit_log(request, "customization.portal_settings", "settings_store", {}, written);
  // A banner left as it was is reported beside the saved settings.
  if (!banner_ok) return answer_flash(response, "/customization", "settings_saved", {{"error", "banner_not_updated"}});
  answer_flash(response, "/customization", "settings_saved");
}

}  // namespace

// Integers and booleans keep their JSON type instead of becoming text, both for the page's
// settings and for the audit entry. Whatever is neither is read as text.
json setting_json(const settings_store::Value& value) {
  if (value.is_int()) return value.integer();
  if (value.is_bool()) return value.boolean();
  return value.text();
}

// Built once, on the first call, and shared by later ones. The first table holds confirmations and
// the second failures, keyed by the codes that save_section passes on, such as "settings_saved"
// and "invalid_setting"; a new code needs its text here.
const MessageTables& CUSTOMIZATION_MESSAGES() {
  static const MessageTables tables = {
      {{"banner_uploaded", "Banner uploaded. Preview below — confirm to apply or cancel to discard."},
       {"banner_applied", "Banner is now live on the captive portal."},
       {"banner_cancelled", "Staged banner discarded."},
       {"banner_deleted", "Banner removed — portal falls back to the Quillet logo."},
       {"settings_saved", "Portal settings saved."},
       {"profile_loaded", "Profile loaded — colors, text, and logo applied to this vendo."}},
      {{"no_file", "Please choose a file to upload."},
       {"too_large", "File is too large (max " + std::to_string(MAX_BANNER_BYTES / 1024) + " KB)."},
       {"bad_format", "Banner must be PNG or JPG (other formats not supported)."},
       {"bad_content", "File doesn't look like a real PNG/JPG image — refusing to save."},
       {"nothing_staged", "No staged banner to confirm."},
       {"invalid_setting", "One or more settings failed validation — none were saved."},
       {"server", "Server error. Try again."},
       {"import_bad_file", "That file isn't a valid Quillet customization profile."},
       {"import_too_large", "Settings file is too large."},
       {"banner_not_updated", "The settings were saved, but the banner could not be updated."},
       {"import_partial", "Profile loaded in part: settings the file got wrong kept their old values."},
       {"import_banner_failed", "Profile settings loaded, but its banner could not be applied."},
       {"import_partial_banner_failed",
        "Profile loaded in part: settings the file got wrong kept their old values, and its banner could not be "
        "applied."}},
  };
  return tables;
}

// Works on the decimal digits instead of a machine integer, so multiplying by 1000 cannot overflow
// and a huge number reaches the validator with its digits intact.
std::string _to_kbps(const std::string& value, const std::string& unit) {
  const auto n = text::read_int(value);
  std::string decimal = n ? n->decimal : "0";
  // Zero is exempt because appending would turn "0" into "0000". A unit other than "mbps",
  // including an empty one, leaves the number as kbps.
  if (text::to_lower(text::strip(unit)) == "mbps" && decimal != "0") decimal += "000";
  return decimal;
}

// The reverse of _to_kbps, for showing a stored cap. It accepts a JSON integer or numeric text;
// null, other types, unreadable text and numbers that do not fit are shown as 0 kbps.
KbpsDisplay _kbps_display(const nlohmann::ordered_json& kbps) {
  std::int64_t n = 0;
  if (kbps.is_number_integer()) {
    n = kbps.get<std::int64_t>();
  } else if (kbps.is_string()) {
    const auto parsed = text::read_int(kbps.get<std::string>());
    if (parsed && parsed->fits) n = parsed->value;
  }
  // Only whole multiples change unit, so saving the displayed pair gives the same cap again: 5000
  // shows as 5 mbps, while 1500 stays 1500 kbps. The lower bound keeps 0 in kbps.
  if (n >= 1000 && n % 1000 == 0) return {n / 1000, "mbps"};
  return {n, "kbps"};
}

void register_customization_page(Admin& admin) {
  admin.routes.add({"GET", "/customization", "customization_page", {}, 28},
                   [&admin](const web::Request& request, const Fields&, web::Response& response) {
                     if (require_login(request, response)) customization_page(admin, request, response);
                   });
}

void register_portal_settings_route(Admin& admin) {
  // One route serves all the sections, so the fields of each are declared together and
  // pending_values picks out those of the section that was posted.
  std::vector<Field> fields;
  auto text_field = [&fields](const std::string& name, const std::string& fallback = "") {
    fields.push_back({FieldSource::Form, name, FieldType::Text, false, fallback});
  };
  text_field("section", "portal");
  text_field("banner_remove");
  for (const std::string key : PORTAL_KEYS) text_field(key);
  text_field("portal_mac_auto_reconnect");
  for (const std::string key : ABUSE_KEYS) text_field(key);
  // These names must match what pending_values looks up, the stem plus "_value" or "_unit", and
  // not the setting key itself.
  for (const std::string key : BANDWIDTH_KEYS) text_field(bandwidth_stem(key) + "_value", "0");
  for (const std::string key : BANDWIDTH_KEYS) text_field(bandwidth_stem(key) + "_unit", "kbps");
  admin.routes.add({"POST", "/customization/portal-settings", "customization_portal_settings", fields, 28},
                   save_section);
}

}  // namespace quillet::quillet_admin
