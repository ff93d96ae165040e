// Profile export and import. The import checks the whole file first, then
// writes the settings it accepts in one transaction, then the banner; the
// answer says what was skipped or failed.

#include "admin/customization/profile.h"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "admin/audit.h"
#include "admin/base64.h"
#include "admin/customization/customization.h"
#include "admin/customization/image_header.h"
#include "admin/pages.h"
#include "admin/service.h"
#include "branding/branding.h"
#include "platform/logging.h"
#include "platform/read_file.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

using json = nlohmann::ordered_json;
namespace store = settings_store;

// What counts as empty in a profile: null, false, 0, "", [] and {}.
bool is_empty(const json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  // Every number is compared as a double, so 0, 0.0 and -0.0 are all empty.
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  // In a parsed file just arrays and objects are left at this point. Text needs its own line above
  // because nlohmann's empty() answers false for any string, even "".
  return v.empty();
}

// A value of the file as the settings store's validators take it.
store::RawValue raw_value(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  // An unsigned number above INT64_MAX would wrap when cast: 18446744073709551615 would turn into
  // -1 and could be judged as a small number. Such values fall through to the double branch and
  // keep their size.
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
    return static_cast<long long>(v.get<std::int64_t>());
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  // An array or object is passed on as its JSON text together with whether it was empty, so the
  // validator can refuse it. Null matches no branch and becomes the default RawValue.
  if (v.is_structured()) return store::RawValue::composite(v.dump(), v.empty());
  return {};
}

// The json type keeps insertion order, so the file's layout follows this function and
// _PROFILE_KEYS. Each key is looked up and dereferenced directly, so every name in that list must
// be a setting the store knows.
json build_profile() {
  json settings = json::object();
  for (const char* key : _PROFILE_KEYS) settings[key] = setting_json(*store::get(key));
  json profile = {{"quillet_portal_profile", true}, {"version", 1}, {"settings", std::move(settings)}};
  const auto path = branding::active_banner_path();
  if (!path) return profile;
  try {
    const std::string bytes = read_file(*path);
    // This drops the dot: ".png" becomes "png". For a name without an extension substr throws, and
    // the catch below turns that into an export without a banner.
    const std::string ext = std::filesystem::path(*path).extension().string().substr(1);
    // The limit is the one plan_banner applies on import. A larger banner is left out and the
    // settings are still exported.
    if (bytes.size() <= MAX_BANNER_BYTES) profile["banner"] = {{"ext", ext}, {"data_base64", base64_encode(bytes)}};
  } catch (const std::exception& e) {
    logging::warning("profile export: banner read failed: {}", e.what());
  }
  return profile;
}

void export_route(const web::Request& request, const Fields&, web::Response& response) {
  if (!require_login(request, response)) return;
  // The text is built before the audit entry, so an export that throws is not recorded as done.
  const std::string body = export_profile_text();
  audit_log(request, "customization.profile_export", "settings_store");
  response.status = 200;
  response.set_content(body, "application/json");
  response.set_header("Content-Disposition", std::string("attachment; filename=\"") + PROFILE_FILENAME + "\"");
}

// The parsed file; none (logged) when it is not UTF-8 JSON.
std::optional<json> parse_profile(const std::string& content) {
  try {
    // nlohmann's parser would skip a UTF-8 byte-order mark, so it is refused by hand. Throwing
    // sends it down the same path as a syntax error: one warning and no value.
    if (content.starts_with("\xef\xbb\xbf")) throw std::runtime_error("the file begins with a byte-order mark");
    return json::parse(content);
  } catch (const std::exception& e) {
    logging::warning("profile import: parse failed: {}", e.what());
    return std::nullopt;
  }
}

// The profile's banner checked before anything is written.
struct BannerPlan {
  bool given = false;   // the file carries banner data
  std::string bytes;    // decoded, a PNG or JPEG within the size limit
  std::string ext;      // empty when the banner cannot be applied
};

// The plan has three outcomes: given is false when there is nothing to apply, given with an empty
// ext means a banner that must be reported as failed, and given with an ext means bytes ready to
// apply.
BannerPlan plan_banner(const json& profile) {
  BannerPlan plan;
  const auto it = profile.find("banner");
  if (it == profile.end() || !it->is_object()) return plan;
  const auto data = it->find("data_base64");
  if (data == it->end() || is_empty(*data)) return plan;
  // From here on, an early return leaves ext empty, which import_route reports as a failed banner.
  plan.given = true;
  if (!data->is_string()) {
    logging::warning("profile import: banner failed: {}", "data_base64 is not text");
    return plan;
  }
  const auto bytes = base64_decode(data->get_ref<const std::string&>());
  if (!bytes) {
    logging::warning("profile import: banner failed: {}", "data_base64 is not valid base64");
    return plan;
  }
  // The kind comes from the content; the file's "ext" is never trusted.
  const auto ext = _detect_banner_ext(*bytes);
  // An unknown kind or an oversized picture is reported to the operator but, unlike broken base64,
  // not logged.
  if (!ext || bytes->size() > MAX_BANNER_BYTES) return plan;
  plan.bytes = *bytes;
  plan.ext = *ext;
  return plan;
}

bool apply_banner(const BannerPlan& plan) {
  if (plan.ext.empty()) return false;
  // By now the settings are committed, so an exception becomes false and the answer can still say
  // what was applied.
  try {
    branding::save_staging(plan.bytes, plan.ext);
    branding::confirm_staging();
    return true;
  } catch (const std::exception& e) {
    logging::warning("profile import: banner failed: {}", e.what());
    return false;
  }
}

void import_route(const web::Request& request, const Fields& fields, web::Response& response) {
  if (!require_login(request, response)) return;
  const std::string& content = fields.file("profile").content;
  // The size is checked before parsing; exactly 3145728 bytes still passes.
  if (content.size() > MAX_PROFILE_BYTES) return answer_error(response, CUSTOMIZATION_PAGE, "import_too_large");
  const auto profile = parse_profile(content);
  if (!profile) return answer_error(response, CUSTOMIZATION_PAGE, "import_bad_file");
  const auto marker = profile->is_object() ? profile->find("quillet_portal_profile") : profile->end();
  // The order matters: marker is dereferenced once the file is known to be an object that has it.
  // Any marker that is not empty will do, even [0], and the version is not looked at.
  if (!profile->is_object() || marker == profile->end() || is_empty(*marker))
    return answer_error(response, CUSTOMIZATION_PAGE, "import_bad_file");
  json settings = json::object();
  // Absent or empty settings, such as null or [], count as no settings: the import goes on and
  // applies 0.
  if (const auto it = profile->find("settings"); it != profile->end() && !is_empty(*it)) {
    // Settings that are no object would change nothing: the file is refused.
    if (!it->is_object()) return answer_error(response, CUSTOMIZATION_PAGE, "import_bad_file");
    settings = *it;
  }

  std::vector<std::pair<std::string, store::RawValue>> accepted;
  std::size_t skipped = 0;
  // The loop runs over the known keys, not the file's, so a key outside the list is ignored
  // without being counted as skipped.
  for (const char* key : _PROFILE_KEYS) {
    const auto it = settings.find(key);
    if (it == settings.end()) continue;
    try {
      // The validator is called for its exception. Testing each value alone lets a bad one be
      // skipped with its reason instead of failing the whole save.
      store::SETTINGS_BY_KEY().at(key)->validator(raw_value(*it));
      accepted.emplace_back(key, raw_value(*it));
    } catch (const std::exception& e) {
      logging::warning("profile import: skipping {} ({})", key, e.what());
      ++skipped;
    }
  }
  const BannerPlan banner = plan_banner(*profile);
  try {
    // A failure here returns before the banner is touched and before the audit entry, so a refused
    // save leaves no half-applied profile.
    store::set_values(accepted);
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("profile import: save failed: {}", e.what()), e);
    return answer_error(response, CUSTOMIZATION_PAGE, "server");
  }
  const bool banner_failed = banner.given && !apply_banner(banner);
  audit_log(request, "customization.profile_import", "settings_store", {}, {{"applied", accepted.size()}});
  if (skipped == 0 && !banner_failed) return answer_flash(response, CUSTOMIZATION_PAGE, "profile_loaded");
  // With skipped at 0 the banner must have failed, since the clean case returned above. With
  // skipped at 1, the banner's result picks between the last two keys.
  const std::string key = skipped == 0 ? "import_banner_failed"
                          : banner_failed ? "import_partial_banner_failed"
                                          : "import_partial";
  answer_error(response, CUSTOMIZATION_PAGE, key,
               {{"applied", std::to_string(accepted.size())}, {"skipped", std::to_string(skipped)}});
}

}  // namespace

// dump throws on text that is not valid UTF-8, so this can fail for a stored setting holding such
// bytes.
std::string export_profile_text() { return build_profile().dump(2, ' ', true); }

void register_profile_routes(Admin& admin) {
  admin.routes.add({"GET", "/customization/export", "customization_export", {}, 28, true}, export_route);
  // The field name must match the one import_route passes to fields.file.
  admin.routes.add(
      {"POST", "/customization/import", "customization_import", {{FieldSource::File, "profile"}}, 28}, import_route);
}

}  // namespace quillet::quillet_admin
