// The abuse lockout pages: the locked list, the running counters and the
// log, and the operator's unlock, reset and manual lock. Every read and
// change goes through the abuse library.

#include <regex>

#include "abuse/abuse.h"
#include "admin/audit.h"
#include "admin/filters.h"
#include "admin/customization/customization.h"
#include "admin/pages.h"
#include "admin/service.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "settings_store/ipv4.h"

namespace quillet::quillet_admin {
namespace {

using json = nlohmann::ordered_json;

// The first table holds the codes that the handlers below pass to answer_flash, the second those
// for answer_error. A new code needs its entry here as well.
const MessageTables ABUSE_MESSAGES = {
    {{"unlocked", "Customer unlocked."}, {"reset", "Counter reset."}, {"manual_lock", "Manual lock applied."}},
    {{"no_target", "No identifier supplied."},
     {"bad_identifier", "Identifier must be a MAC (aa:bb:cc:dd:ee:ff) or IPv4 (10.0.10.x)."},
     {"bad_duration", "Duration must be between 1 and 1440 minutes."},
     {"server", "Server error. Try again."}},
};

// Both bounds are allowed values, from one minute to a full day (24 * 60 = 1440). The bad_duration
// message repeats them as text, so change them together.
constexpr std::int64_t MIN_LOCK_MINUTES = 1;
constexpr std::int64_t MAX_LOCK_MINUTES = 1440;

// A whole number (blanks, a sign allowed; one past the 64-bit range is
// clamped, which only pages past the end); 0 for anything else.
std::int64_t whole_number_or_zero(const std::string& raw) {
  // Zero suits both callers: as an offset it is the first page, and as a lock duration it lies
  // below MIN_LOCK_MINUTES and is refused.
  const auto n = text::read_int(raw);
  return n ? n->value : 0;
}

// An absent number becomes null and not 0, so the two remain distinguishable in the page data.
json optional_int(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// A lock's time left in whole minutes, rounded up so a running lock never
// reads "0m".
std::string time_left(std::int64_t seconds) { return format_duration((seconds + 59) / 60); }

// The customer a throttle key names, as the operator knows it: the MAC or
// the address without the key's "mac:"/"ip:" kind.
std::string customer(const std::string& key) {
  for (const char* kind : {"mac:", "ip:"})
    if (key.starts_with(kind)) return key.substr(std::string(kind).size());
  return key;
}

// A log row's event and actor in words.
std::string event_words(const std::string& event) {
  // An event without a wording here is shown under its raw name, so a new kind still appears in
  // the log.
  if (event == "locked") return "Locked";
  if (event == "unlocked") return "Unlocked";
  if (event == "manual_lock") return "Locked by hand";
  return event;
}
// "owner" is the actor that the handlers below hand to the library; an unknown actor is shown as
// it is.
std::string actor_words(const std::string& actor) {
  if (actor == "system") return "The box";
  if (actor == "owner") return "Operator";
  return actor;
}

// A paging link's target, or null when there is no page that way; null
// rather than a number, since every number opens a template section.
json page_link(bool exists, std::int64_t offset) { return exists ? json{{"offset", offset}} : json(nullptr); }

// Builds the page from three separate library reads: current locks, running counters and one page
// of the log. Raw values are passed along with their readable forms.
void abuse_page(const Admin& admin, const web::Request& request, web::Response& response) {
  // A missing, unreadable or negative offset starts at the newest page: both "abc" and "-5" give
  // 0.
  const std::int64_t offset = std::max<std::int64_t>(0, whole_number_or_zero(web::query_field(request, "offset").value_or("")));
  json locked = json::array();
  // With 61 seconds remaining, time_left works with (61 + 59) / 60 = 2 minutes, while
  // seconds_remaining keeps the exact figure.
  for (const auto& r : abuse::list_locked())
    locked.push_back({{"key", r.key},
                      {"customer", customer(r.key)},
                      {"fail_count", r.fail_count},
                      {"last_attempt_at", r.last_attempt_at},
                      {"locked_until_unix", r.locked_until_unix},
                      {"seconds_remaining", r.seconds_remaining},
                      {"locked_until", _format_localtime(r.locked_until_unix)},
                      {"time_left", time_left(r.seconds_remaining)},
                      {"consecutive_locks", r.consecutive_locks}});
  json counters = json::array();
  for (const auto& r : abuse::list_active_counters())
    counters.push_back({{"key", r.key},
                        {"customer", customer(r.key)},
                        {"fail_count", r.fail_count},
                        {"last_attempt_at", r.last_attempt_at},
                        {"consecutive_locks", r.consecutive_locks}});
  // Only this slice of the log is fetched; page.total is compared with the offset further down to
  // decide whether older entries exist.
  const auto page = abuse::list_log(ABUSE_PAGE_SIZE, offset);
  json rows = json::array();
  for (const auto& r : page.records)
    rows.push_back({{"id", r.id},
                    {"ts_unix", r.ts_unix},
                    {"key", r.key},
                    {"event", r.event},
                    {"fail_count", optional_int(r.fail_count)},
                    {"locked_until_unix", optional_int(r.locked_until_unix)},
                    {"actor", r.actor},
                    {"customer", customer(r.key)},
                    {"event_words", event_words(r.event)},
                    {"actor_words", actor_words(r.actor)},
                    {"time", _format_localtime(r.ts_unix)},
                    {"locked_until", _format_localtime(optional_int(r.locked_until_unix))}});
  json context = {{"title", page_title("Abuse")},
                  {"current_page", "abuse"},
                  {"locked", std::move(locked)},
                  {"counters", std::move(counters)},
                  {"log_rows", std::move(rows)},
                  {"log_total", page.total},
                  {"log_offset", offset},
                  {"log_page_size", ABUSE_PAGE_SIZE}};
  // update overwrites members of the same name, so a message key must not coincide with one of the
  // page's own keys above.
  context.update(page_messages(request, ABUSE_MESSAGES));
  context["log_count"] = page.total == 1 ? "1 entry" : std::to_string(page.total) + " entries";
  // Paging links, worked out here since the template has no arithmetic.
  context["log_newer"] = page_link(offset > 0, std::max<std::int64_t>(0, offset - ABUSE_PAGE_SIZE));
  // If the page size were 50 with 120 entries, offset 50 would link to 0 and 100; at offset 100
  // the test 150 < 120 fails and the older link is null.
  context["log_older"] = page_link(offset + ABUSE_PAGE_SIZE < page.total, offset + ABUSE_PAGE_SIZE);
  render_page(admin, response, "abuse.html", std::move(context));
}

// Unlock and reset: one library call, told apart in the audit log.
void remove_throttle(const web::Request& request, const Fields& fields, web::Response& response,
                     const std::string& action, const std::string& flash) {
  if (!require_login(request, response)) return;
  const std::string key = text::strip(fields.text("key"));
  if (key.empty()) return answer_error(response, "/abuse", "no_target");
  bool found = false;
  try {
    // A key that is not found is no error: the operator still gets the success message, and only
    // the audit row tells the difference.
    found = abuse::admin_unlock(key, "owner");
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("{} failed for {}: {}", action, key, e.what()), e);
    // Returns before the audit call, so a failed change leaves a log entry but no audit row.
    return answer_error(response, "/abuse", "server");
  }
  // found is recorded as the number 1 or 0, not as true or false.
  audit_log(request, action, "abuse", key, {{"found", found ? 1 : 0}});
  answer_flash(response, "/abuse", flash);
}

void manual_lock(const web::Request& request, const Fields& fields, web::Response& response) {
  if (!require_login(request, response)) return;
  // From here on the normalized key is used for the lock, the log and the audit row, so all three
  // name the customer alike.
  const auto key = _normalize_abuse_key(fields.text("identifier"));
  if (!key) return answer_error(response, "/abuse", "bad_identifier");
  const std::int64_t minutes = whole_number_or_zero(fields.text("lock_minutes"));
  // Text that is no number arrives here as 0 and is refused along with durations out of range. The
  // identifier was checked first, so its error is the one shown when both are wrong.
  if (minutes < MIN_LOCK_MINUTES || minutes > MAX_LOCK_MINUTES) return answer_error(response, "/abuse", "bad_duration");
  std::int64_t until = 0;
  try {
    // The library returns the end of the lock, which is recorded next to the requested minutes.
    until = abuse::manual_lock(*key, minutes, "owner");
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("abuse.manual_lock failed for {}: {}", *key, e.what()), e);
    return answer_error(response, "/abuse", "server");
  }
  audit_log(request, "abuse.manual_lock", "abuse", *key, {{"lock_minutes", minutes}, {"locked_until_unix", until}});
  answer_flash(response, "/abuse", "manual_lock");
}

}  // namespace

// Turns what the operator typed into the key form used for throttles, "mac:" or "ip:" plus the
// address. No value means that it is neither.
std::optional<std::string> _normalize_abuse_key(const std::string& raw) {
  // Static, so each pattern is compiled once, on the first call, and then reused.
  static const std::regex mac("^[0-9a-fA-F]{2}(:[0-9a-fA-F]{2}){5}$");
  static const std::regex dotted(R"(^\d{1,3}(\.\d{1,3}){3}$)");
  const std::string value = text::strip(raw);
  // Neither form is longer than a MAC address.
  if (value.empty() || value.size() > 17) return std::nullopt;
  // Lower-casing gives one key per device: " AA:BB:CC:DD:EE:0F " becomes "mac:aa:bb:cc:dd:ee:0f".
  if (std::regex_match(value, mac)) return "mac:" + text::to_lower(value);
  if (std::regex_match(value, dotted) && settings_store::ipv4::parse_address(value)) return "ip:" + value;
  return std::nullopt;
}

void register_abuse_routes(Admin& admin) {
  // Shared by the unlock and reset routes, which both read the key from the form.
  const Field key{FieldSource::Form, "key", FieldType::Text, false, ""};
  RouteTable& routes = admin.routes;
  // The page handler refers to admin, which must stay alive as long as the route can be called;
  // the POST handlers below do not use it.
  routes.add({"GET", "/abuse", "abuse_page", {}, 28},
             [&admin](const web::Request& request, const Fields&, web::Response& response) {
               if (require_login(request, response)) abuse_page(admin, request, response);
             });
  // This route and the reset route run the same code and differ only in the audit action and the
  // message shown.
  routes.add({"POST", "/abuse/unlock", "abuse_unlock", {key}, 28},
             [](const web::Request& request, const Fields& fields, web::Response& response) {
               remove_throttle(request, fields, response, "abuse.unlock", "unlocked");
             });
  routes.add({"POST", "/abuse/reset", "abuse_reset", {key}, 28},
             [](const web::Request& request, const Fields& fields, web::Response& response) {
               remove_throttle(request, fields, response, "abuse.reset", "reset");
             });
  // The minutes are declared as text, so manual_lock does the parsing itself and can answer "abc"
  // with its own bad_duration message.
  routes.add({"POST", "/abuse/manual-lock", "abuse_manual_lock",
              {{FieldSource::Form, "identifier", FieldType::Text, false, ""},
               {FieldSource::Form, "lock_minutes", FieldType::Text, false, ""}},
              28},
             manual_lock);
}

}  // namespace quillet::quillet_admin
