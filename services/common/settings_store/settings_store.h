#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillet::settings_store {

// A setting that could not be read (the database cannot be opened, its
// settings table is missing or damaged, a lock outlasts the busy time-out):
// unlike a setting never stored, it has no value at all. what() names the
// key and the database's reason.
class ReadError : public std::runtime_error {
 public:
  ReadError(std::string_view key, const std::string& reason);
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// A value refused by a validator; what() is the operator-facing reason.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// set_value with a key outside the catalogue.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A raw value that is not text and cannot be read as text (a list or an
// object handed to a text-only validator).
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A setting's typed value: text, an integer or a boolean.
class Value {
 public:
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(int v) : v_(static_cast<std::int64_t>(v)) {}
  Value(long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(long long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(bool v) : v_(v) {}

  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  // Each throws std::bad_variant_access when the value is of another type.
  const std::string& text() const { return std::get<std::string>(v_); }
  std::int64_t integer() const { return std::get<std::int64_t>(v_); }
  bool boolean() const { return std::get<bool>(v_); }

  // The stored form: text unchanged, integers in decimal, "True"/"False".
  std::string to_text() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::string, std::int64_t, bool> v_;
};
std::ostream& operator<<(std::ostream& out, const Value& value);

// What a caller hands to set_value or a validator: form text, a flag or a
// number it already read, or a value of an imported JSON document (absent,
// a list or an object included).
class RawValue {
 public:
  enum class Kind { None, Bool, Int, Real, Text, Composite };

  RawValue() = default;
  RawValue(std::nullopt_t) {}
  RawValue(bool v) : kind_(Kind::Bool), int_(v) {}
  RawValue(int v) : kind_(Kind::Int), int_(v) {}
  RawValue(long v) : kind_(Kind::Int), int_(v) {}
  RawValue(long long v) : kind_(Kind::Int), int_(v) {}
  RawValue(double v) : kind_(Kind::Real), real_(v) {}
  RawValue(std::string v) : kind_(Kind::Text), text_(std::move(v)) {}
  RawValue(std::string_view v) : kind_(Kind::Text), text_(v) {}
  RawValue(const char* v) : kind_(Kind::Text), text_(v) {}
  RawValue(const Value& v);
  template <class T>
  RawValue(const std::optional<T>& v) {
    if (v) *this = RawValue(*v);
  }

  // A list or an object: its bracketed text, as refusals show it, and
  // whether it has no members.
  static RawValue composite(std::string bracketed, bool empty);

  Kind kind() const { return kind_; }
  bool boolean() const { return int_ != 0; }
  std::int64_t integer() const { return int_; }
  double real() const { return real_; }
  // Text, or the bracketed text of a composite.
  const std::string& text() const { return text_; }
  // Absent, false, 0, 0.0, empty text, an empty list or object.
  bool is_empty() const;
  // The text form: "True", decimal, the shortest real form ("2.0").
  std::string to_text() const;
  // The quoted form refusals show: text quoted, others plain ("None").
  std::string quoted() const;

 private:
  Kind kind_ = Kind::None;
  std::int64_t int_ = 0;
  double real_ = 0;
  std::string text_;
};

// Turns a raw value into its normal form or throws ValueError.
using Validator = std::function<Value(const RawValue& raw)>;

// One setting's definition. default_value is returned as declared, never
// validated.
struct Setting {
  std::string key;
  std::string label;
  Value default_value;
  Validator validator;
  std::string kind;  // "text", "bool", "int", "color" or "number"
};

// The 40 settings in the admin's order; built on first use, the default of
// device_role taken from the board profile at that moment.
const std::vector<Setting>& SETTINGS();
const std::map<std::string, const Setting*, std::less<>>& SETTINGS_BY_KEY();

// The typed value of a catalogued key: the default when nothing valid is
// stored. Throws ReadError when the setting cannot be read, KeyError for a
// key outside the catalogue. What the renders of the rule file, the dnsmasq
// file and the shaping trees read: a failed read must change nothing there.
Value read(std::string_view key);
// As read, but a setting that cannot be read gives its default (logged);
// no value for a key outside the catalogue. Never throws.
std::optional<Value> get(std::string_view key);
// An integer setting; 0 when it has no integer value.
std::int64_t int_setting(std::string_view key);
// Validates and stores; returns the validated value. Throws KeyError,
// ValueError (nothing written) or db::DbError.
Value set_value(std::string_view key, const RawValue& raw_value);
// Validates every value first (throwing as set_value, nothing written),
// then writes them all in one transaction. The validated values, in order.
std::vector<Value> set_values(const std::vector<std::pair<std::string, RawValue>>& items);

struct LoadedSetting {
  Value value;
  std::string label;
  Value default_value;
  std::string kind;
};
// Every catalogued key, in catalogue order, with its current value.
std::vector<std::pair<std::string, LoadedSetting>> load_all_settings();

// "vendo" or "server"; the board's default role when nothing valid is stored.
std::string device_role();
bool is_server();
bool is_vendo();

// Validators. Each throws ValueError with the operator's text on refusal.
Validator _validate_text(std::size_t max_len);
Validator _validate_int_range(std::int64_t min_v, std::int64_t max_v);
std::string _validate_hex_color(const RawValue& raw);
bool _validate_bool(const RawValue& raw);
std::string _validate_role(const RawValue& raw);
std::string _validate_iface(const RawValue& raw);
std::string _validate_timezone(const RawValue& raw);
std::string _validate_ipv4(const RawValue& raw);
std::string _validate_optional_ipv4(const RawValue& raw);
std::string _validate_lan_subnet(const RawValue& raw);
std::string _validate_walled_garden_domains(const RawValue& raw);
// One walled-garden domain, lower case, without leading "*" or dots: labels
// of a-z, 0-9 and "-" joined by dots, the last of two or more letters; at
// most 253 characters, a label at most 63. Checked without a regex, so a
// value of any length costs only its length.
bool _is_walled_garden_domain(std::string_view domain);
std::string _validate_dns_upstream(const RawValue& raw);

}  // namespace quillet::settings_store
