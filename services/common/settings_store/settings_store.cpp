/*
 * Holds the catalogue of settings and moves their values between typed form and the text column of
 * the config table. A lookup goes from key to catalogue row to stored text, and the row's
 * validator turns that text into a typed value; a write runs the same validator first and stores
 * the text form of its result. Because stored text passes the validator again on the way out, a
 * row edited by other means is normalised or replaced by the default. read tells a failed database
 * from an absent row, while get, int_setting and device_role build on it and fall back to a value.
 */
#include "settings_store/settings_store.h"

#include <fmt/format.h>

#include "hardware/hardware.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::settings_store {
namespace {

const logging::Logger log("common.settings_store");

// Python-style shortest form of a real: always with a point or an exponent.
std::string real_text(double r) {
  // fmt prints 2.0 as "2", which would look like an integer, so ".0" is added. The searched
  // letters cover exponents ("1e+16") as well as "inf" and "nan", which must stay as they are.
  std::string s = fmt::format("{}", r);
  if (s.find_first_of(".eni") == std::string::npos) s += ".0";
  return s;
}

// Row order here is the order of load_all_settings. The type of each default literal picks the
// Value type, so 60 is an integer and "12" is text, and validators returning std::string or bool
// are wrapped into a Value by the Validator signature. A changed key, label, limit or default must
// also be changed in the expected rows of the tests.
std::vector<Setting> build_catalogue() {
  const std::string role = hardware::default_role();
  auto text = _validate_text;
  auto range = _validate_int_range;
  return {
      {"device_role", "Device role (vendo = coin slot; server = router/API only)", role, _validate_role, "text"},
      {"lan_iface", "Primary LAN interface (eth1, or eth0.<vlan> for a single-NIC server)", "eth1", _validate_iface,
       "text"},
      {"system_timezone", "System timezone (IANA name, e.g. Asia/Manila)", "Asia/Manila", _validate_timezone, "text"},
      {"wan_admin_enabled", "Allow admin access from the WAN network (private WAN only)", false, _validate_bool,
       "bool"},
      {"sub_vendo_admin_access", "Allow sub-vendo / PPPoE customers to reach the admin (default off)", false,
       _validate_bool, "bool"},
      {"vend_voucher_shelf_life_minutes", "Vend voucher shelf life (minutes to first connect)", 60, range(1, 10080),
       "int"},
      {"portal_coin_countdown_secs", "Coin slot countdown (seconds)", 30, range(10, 300), "int"},
      {"portal_welcome_message", "Welcome message (above Insert Coin)", "Insert coin or enter voucher code",
       text(120), "text"},
      {"portal_business_name", "Business name (portal title \u2014 replaces 'Quillet WiFi')", "Quillet WiFi", text(40),
       "text"},
      {"portal_theme_color", "Theme accent color (h1, section heads, links)", "#38bdf8", _validate_hex_color, "color"},
      {"portal_bg_color", "Page background color", "#0a0f1c", _validate_hex_color, "color"},
      {"portal_card_color", "Card surface color", "#111827", _validate_hex_color, "color"},
      {"portal_text_color", "Main text color", "#e2e8f0", _validate_hex_color, "color"},
      {"portal_card_border_color", "Card border color", "#1e2d4a", _validate_hex_color, "color"},
      {"portal_insert_coin_label", "Insert-coin button label", "Insert Coin", text(20), "text"},
      {"portal_mac_auto_reconnect", "Auto-reconnect returning customers (skip voucher re-entry on same device)", true,
       _validate_bool, "bool"},
      {"portal_bandwidth_per_client_down_kbps", "Per-client download cap", 5000, range(64, 10000000), "int"},
      {"portal_bandwidth_per_client_up_kbps", "Per-client upload cap", 2000, range(64, 10000000), "int"},
      {"portal_bandwidth_total_wan_down_kbps", "Total WAN download cap (shared by all customers)", 50000,
       range(64, 10000000), "int"},
      {"portal_bandwidth_total_wan_up_kbps", "Total WAN upload cap (shared by all customers)", 20000,
       range(64, 10000000), "int"},
      {"portal_abuse_max_no_coin_attempts", "Max no-coin attempts before lockout", 10, range(1, 100), "int"},
      {"portal_abuse_lock_duration_minutes", "Lock duration (minutes)", 5, range(1, 1440), "int"},
      {"portal_abuse_decay_window_minutes", "Counter decay window (minutes)", 30, range(1, 1440), "int"},
      {"portal_abuse_lock_max_minutes", "Max lock duration after repeated offenses (minutes)", 240, range(1, 1440),
       "int"},
      {"pulse_line", "GPIO line \u2014 coin pulse input", 12, range(0, 223), "int"},
      {"slot_power_line", "GPIO line \u2014 coin slot power output", 11, range(0, 223), "int"},
      {"lan_subnet",
       "LAN subnet (/24) \u2014 SBC takes the first host (e.g. 192.168.50.0/24 \u2192 SBC at .1)", "10.0.10.0/24",
       _validate_lan_subnet, "text"},
      {"lan_dns_upstream", "Customer DNS upstream servers (comma-separated, max 3)", "8.8.8.8, 8.8.4.4",
       _validate_dns_upstream, "text"},
      {"lan_dhcp_pool_start", "Customer DHCP pool \u2014 first usable IP", "10.0.10.100", _validate_ipv4, "text"},
      {"lan_dhcp_pool_end", "Customer DHCP pool \u2014 last usable IP", "10.0.10.250", _validate_ipv4, "text"},
      {"lan_dhcp_lease_hours", "DHCP lease time (hours)", "12", range(1, 168), "number"},
      {"rosapi_user", "RouterOS-API emulator username (ESP firmware login)", "quillet", text(64), "text"},
      {"rosapi_pass", "RouterOS-API emulator password (ESP firmware login)", "k7m9p2r5", text(64), "text"},
      {"walled_garden_enabled", "Walled garden: let customers reach the listed domains without a voucher", true,
       _validate_bool, "bool"},
      {"walled_garden_domains", "Walled-garden domains (comma/space-separated; subdomains included)", "gcash.com",
       _validate_walled_garden_domains, "text"},
      {"pppoe_enabled", "Enable the PPPoE subscriber server (mini-ISP fixed-line accounts)", false, _validate_bool,
       "bool"},
      {"pppoe_vlan_id", "PPPoE VLAN id (tagged on the WAN trunk eth0, e.g. 100 \u2192 eth0.100)", 100,
       range(2, 4094), "int"},
      {"pppoe_subnet", "PPPoE segment subnet (/24) \u2014 server takes .1, client pool runs from .10",
       "10.0.100.0/24", _validate_lan_subnet, "text"},
      {"pppoe_max_sessions", "Max concurrent PPPoE sessions (-N; hardware-scaled ceiling, ROV-0018 #5)", 30,
       range(1, 512), "int"},
      {"pppoe_dns", "DNS servers handed to PPPoE clients (comma-separated, max 3)", "8.8.8.8, 1.1.1.1",
       _validate_dns_upstream, "text"},
  };
}

// Returns null for an unknown key, which callers must check. The map's transparent comparator lets
// a string_view be looked up without building a string, and the pointer stays valid because the
// catalogue is never changed after it is built.
const Setting* find_setting(std::string_view key) {
  const auto& by_key = SETTINGS_BY_KEY();
  const auto it = by_key.find(key);
  return it == by_key.end() ? nullptr : it->second;
}

}  // namespace

// The validators must accept these words and digits back, since read passes the stored text
// through them: true is stored as "True" and has to be read as true again.
std::string Value::to_text() const {
  if (is_bool()) return boolean() ? "True" : "False";
  if (is_int()) return std::to_string(integer());
  return text();
}

// Text is quoted so that the text "12" and the integer 12 can be told apart in printed output.
std::ostream& operator<<(std::ostream& out, const Value& value) {
  return out << (value.is_text() ? text::quote(value.text()) : value.to_text());
}

// Keeps the type, so a boolean stays a flag rather than turning into the text "True". The cast
// names one integer constructor whatever type std::int64_t stands for on the platform.
RawValue::RawValue(const Value& v) {
  if (v.is_bool())
    *this = RawValue(v.boolean());
  else if (v.is_int())
    *this = RawValue(static_cast<long long>(v.integer()));
  else
    *this = RawValue(v.text());
}

// int_ carries the emptiness flag, 0 for no members and 1 otherwise, so that is_empty can treat a
// composite like a number. The text is kept just for display and is never parsed.
RawValue RawValue::composite(std::string bracketed, bool empty) {
  RawValue r;
  r.kind_ = Kind::Composite;
  r.text_ = std::move(bracketed);
  r.int_ = empty ? 0 : 1;
  return r;
}

bool RawValue::is_empty() const {
  switch (kind_) {
    case Kind::None:
      return true;
    case Kind::Real:
      return real_ == 0;
    case Kind::Text:
      return text_.empty();
    // Bool, Int and Composite share int_, so one test serves the three: false, 0 and an empty list
    // each hold 0 there.
    default:
      return int_ == 0;
  }
}

std::string RawValue::to_text() const {
  switch (kind_) {
    case Kind::None:
      return "None";
    case Kind::Bool:
      return int_ ? "True" : "False";
    case Kind::Int:
      return std::to_string(int_);
    case Kind::Real:
      return real_text(real_);
    // Text and Composite both keep their printable form in text_.
    default:
      return text_;
  }
}

// Absent prints as None and the text "None" prints in quotes, so a refusal shows which of them was
// given.
std::string RawValue::quoted() const { return kind_ == Kind::Text ? text::quote(text_) : to_text(); }

const std::vector<Setting>& SETTINGS() {
  static const std::vector<Setting> settings = build_catalogue();
  return settings;
}

// The map points into the vector held by SETTINGS, which is finished before this map is and
// therefore destroyed after it. Were two rows to share a key, the later one would win here.
const std::map<std::string, const Setting*, std::less<>>& SETTINGS_BY_KEY() {
  static const auto by_key = [] {
    std::map<std::string, const Setting*, std::less<>> m;
    for (const Setting& s : SETTINGS()) m[s.key] = &s;
    return m;
  }();
  return by_key;
}

// The bare reason is kept beside the full message so that get can log it without naming the key
// twice.
ReadError::ReadError(std::string_view key, const std::string& reason)
    : std::runtime_error("the setting " + std::string(key) + " could not be read: " + reason), reason_(reason) {}

Value read(std::string_view key) {
  const Setting* setting = find_setting(key);
  if (!setting) throw KeyError("unknown settings store key: " + std::string(key));
  // No value means no row. An empty stored text is different: it goes to the validator, and some
  // settings accept it.
  std::optional<std::string> stored;
  try {
    auto conn = db::open_db(true);
    const auto row = conn->execute("SELECT value FROM config WHERE key = ?", {std::string(key)}).fetchone();
    if (row) stored = (*row)[0].as_text();
    conn->close();
  } catch (const std::exception& e) {
    // Opening, querying and converting the column all sit in this block, so a failure in any of
    // them becomes a ReadError. The validator runs outside it, because its refusal has to lead to
    // the default instead.
    throw ReadError(key, e.what());
  }
  if (!stored) return setting->default_value;
  try {
    // The stored text reaches the validator as a Text value, whatever type the setting has.
    return setting->validator(*stored);
  } catch (const ValueError& e) {
    log.warning("settings_store.get {}: stored value invalid ({}); using default", key, e.what());
    return setting->default_value;
  } catch (const std::exception& e) {
    // Must follow the ValueError handler, which is the narrower type. Other exceptions from a
    // validator end here, so get has just one type to catch.
    throw ReadError(key, e.what());
  }
}

std::optional<Value> get(std::string_view key) {
  const Setting* setting = find_setting(key);
  if (!setting) {
    log.warning("settings_store.get: unknown key {}", text::quote(key));
    return std::nullopt;
  }
  // The key is known by now, so read cannot throw KeyError here.
  try {
    return read(key);
  } catch (const ReadError& e) {
    log.warning("settings_store.get {}: db read failed: {}", key, e.reason());
    return setting->default_value;
  }
}

std::int64_t int_setting(std::string_view key) {
  const auto value = get(key);
  return value && value->is_int() ? value->integer() : 0;
}

Value set_value(std::string_view key, const RawValue& raw_value) {
  // One item yields either one value or an exception, so front() has an element to return.
  return set_values({{std::string(key), raw_value}}).front();
}

std::vector<Value> set_values(const std::vector<std::pair<std::string, RawValue>>& items) {
  std::vector<Value> values;
  for (const auto& [key, raw_value] : items) {
    const Setting* setting = find_setting(key);
    if (!setting) throw KeyError("unknown settings store key: " + key);
    // values[i] belongs to items[i]; the write loop relies on this pairing.
    values.push_back(setting->validator(raw_value));
  }
  auto conn = db::open_db(false);
  // Taken once, so the whole batch carries the same updated_at.
  const auto now = static_cast<long long>(clock::now());
  for (std::size_t i = 0; i < items.size(); ++i)
    conn->execute(
        "INSERT INTO config(key, value, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        {items[i].first, values[i].to_text(), now});
  // An exception in the loop leaves before this line, so no part of the batch is committed. If a
  // key occurs twice, the later item overwrites the earlier one.
  conn->commit();
  conn->close();
  return values;
}

std::vector<std::pair<std::string, LoadedSetting>> load_all_settings() {
  std::vector<std::pair<std::string, LoadedSetting>> out;
  // The dereference holds because get gives no value just for keys outside the catalogue. Each get
  // opens its own connection, so the list is not a single snapshot.
  for (const Setting& s : SETTINGS())
    out.emplace_back(s.key, LoadedSetting{*get(s.key), s.label, s.default_value, s.kind});
  return out;
}

std::string device_role() {
  const auto role = get("device_role");
  if (role && role->is_text() && (role->text() == "vendo" || role->text() == "server")) return role->text();
  // Reached when the board's default is neither word, since a default is returned unvalidated.
  return "vendo";
}

// device_role returns one of two words, so for the same stored state exactly one of these is true.
// Each call reads the database again.
bool is_server() { return device_role() == "server"; }
bool is_vendo() { return device_role() == "vendo"; }

}  // namespace quillet::settings_store
