/*
 * Turns raw setting values into one normalised form, or refuses them with an exception whose text
 * says what was expected. Text settings are first reduced to trimmed text, then checked, and what
 * comes back is the cleaned value: lower case, an address rebuilt from its parsed number, or a
 * list joined again with ", ". Integers go through their own reader, which keeps "not an integer"
 * apart from "out of range". The two bounded validators are built by factories and carry their
 * limits with them. Apart from constants no state is kept between calls, and only the timezone
 * check looks beyond its argument, at the file system.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <set>
#include <system_error>
#include <vector>

#include "platform/text.h"
#include "settings_store/ipv4.h"
#include "settings_store/settings_store.h"
#include "settings_store/unicode_classes.h"

namespace quillet::settings_store {
namespace {

const char* const ZONE_DIR = "/usr/share/zoneinfo";
// Compared with a count of code points, not bytes, so 15 two-byte letters (30 bytes) pass.
constexpr std::size_t MAX_IFACE_LEN = 15;

// The characters of UTF-8 text with their bytes; a malformed byte comes out
// alone as a code point no classifier accepts.
std::vector<std::pair<char32_t, std::string_view>> code_points(std::string_view s) {
  // The views point into s, so the caller must keep that text alive while it uses the result.
  std::vector<std::pair<char32_t, std::string_view>> out;
  // The step is the decoded length, so the loop ends only if decode_utf8 reports at least one byte
  // even for a malformed one.
  for (std::size_t i = 0; i < s.size();) {
    const text::Utf8Char c = text::decode_utf8(s, i);
    out.emplace_back(c.valid ? c.code_point : 0xFFFFFFFF, s.substr(i, c.length));
    i += c.length;
  }
  return out;
}


// The text preparation: empty values become empty text, other values their
// text form, then trimmed.
std::string prepare_text(const RawValue& raw) {
  if (raw.is_empty()) return {};
  return text::strip(raw.kind() == RawValue::Kind::Text ? raw.text() : raw.to_text());
}

// The text-only preparation: values that are not text are refused.
std::string prepare_text_only(const RawValue& raw) {
  if (raw.is_empty()) return {};
  // Emptiness is tested first, so false or an empty list counts as blank text, while true or 5
  // ends here.
  if (raw.kind() != RawValue::Kind::Text) throw TypeError("expected text, got " + raw.quoted());
  return text::strip(raw.text());
}

std::string ascii_lower(std::string_view s) { return text::to_lower(s); }

// Quotes the raw value untrimmed, so " 1.5 " is reported with its spaces.
[[noreturn]] void refuse_int(const RawValue& raw) {
  throw ValueError("must be an integer, got " + raw.quoted());
}

// The integer the raw value stands for; no value when it lies outside the
// machine word (and so outside any bound).
std::optional<std::int64_t> read_integer(const RawValue& raw) {
  switch (raw.kind()) {
    case RawValue::Kind::Int:
    case RawValue::Kind::Bool:
      return raw.integer();
    case RawValue::Kind::Real: {
      const double r = raw.real();
      if (!std::isfinite(r)) refuse_int(raw);
      const double t = std::trunc(r);
      // Converting a double outside the 64-bit range is undefined, so the cut lies a little inside
      // the limit of about 9.22e18. 1e30 therefore gives no value and is reported as out of range,
      // not as a non-integer.
      if (t < -9.2e18 || t > 9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(t);
    }
    case RawValue::Kind::Text: {
      const auto n = text::read_int(raw.text());
      if (!n) refuse_int(raw);
      // A well-formed number too long for 64 bits is an integer all the same, so the caller
      // answers with its bounds message.
      if (!n->fits) return std::nullopt;
      return n->value;
    }
    default:
      refuse_int(raw);
  }
}

// Leaves the decision to strip, so the characters that separate list entries are the same ones
// that get trimmed, U+3000 included.
bool is_space_char(std::string_view one_char) { return text::strip(one_char).empty(); }

}  // namespace

Validator _validate_text(std::size_t max_len) {
  return [max_len](const RawValue& raw) -> Value {
    std::string s = prepare_text_only(raw);
    if (text::char_count(s) > max_len) throw ValueError(fmt::format("must be {} characters or fewer", max_len));
    return s;
  };
}

Validator _validate_int_range(std::int64_t min_v, std::int64_t max_v) {
  return [min_v, max_v](const RawValue& raw) -> Value {
    const auto n = read_integer(raw);
    // The test for no value must come first, since *n may not be read without one. Both bounds are
    // inclusive.
    if (!n || *n < min_v || *n > max_v) throw ValueError(fmt::format("must be between {} and {}", min_v, max_v));
    return *n;
  };
}

std::string _validate_hex_color(const RawValue& raw) {
  static const std::regex HEX_COLOR_RE("^#[0-9a-fA-F]{6}$");
  std::string s = ascii_lower(prepare_text_only(raw));
  // The length test short-circuits, so the regex is never run on text of another size.
  if (s.size() != 7 || !std::regex_match(s, HEX_COLOR_RE)) throw ValueError("must be a 6-digit hex color like #38bdf8");
  return s;
}

// Never refuses a value for its wording: whatever is not one of the four words is false, so
// "enabled" and 2 both give false.
bool _validate_bool(const RawValue& raw) {
  static const std::set<std::string> TRUE_WORDS = {"1", "true", "yes", "on"};
  return TRUE_WORDS.count(ascii_lower(prepare_text(raw))) > 0;
}

std::string _validate_role(const RawValue& raw) {
  std::string s = ascii_lower(prepare_text(raw));
  if (s != "vendo" && s != "server") throw ValueError("must be 'vendo' or 'server'");
  return s;
}

std::string _validate_iface(const RawValue& raw) {
  std::string s = prepare_text(raw);
  const auto chars = code_points(s);
  // The empty test guards front(). A malformed byte fails here or in the loop, as its code point
  // is neither letter nor numeric.
  bool ok = !chars.empty() && chars.size() <= MAX_IFACE_LEN && unicode::is_letter(chars.front().first);
  for (const auto& [c, bytes] : chars) {
    if (!ok) break;
    ok = unicode::is_letter(c) || unicode::is_numeric(c) || c == '-' || c == '.' || c == '@' || c == '_';
  }
  if (!ok) throw ValueError("invalid interface name");
  return s;
}

std::string _validate_timezone(const RawValue& raw) {
  std::string s = prepare_text(raw);
  if (s.empty()) throw ValueError("must be an IANA timezone name like Asia/Manila");
  for (unsigned char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '_' || c == '-' || c == '+' || c == '.';
    if (!ok) throw ValueError("invalid timezone name (only A-Z, a-z, 0-9, /, _, -, +, . allowed)");
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = s.find('/', start);
    // Whole pieces between slashes are compared, so "Asia/../UTC" is refused while a piece such as
    // "a..b" passes. This must precede the lookup, or the path could leave the zone directory.
    if (s.substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..")
      throw ValueError("invalid timezone name");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::error_code ec;
  // With an error code the test gives false instead of throwing. Without a zone directory the name
  // is accepted on its form alone.
  if (std::filesystem::is_directory(ZONE_DIR, ec)) {
    const std::string path = std::string(ZONE_DIR) + "/" + s;
    std::error_code fec;
    if (!std::filesystem::is_regular_file(path, fec))
      throw ValueError("unknown timezone '" + s + "' (no " + path + ")");
  }
  return s;
}

std::string _validate_ipv4(const RawValue& raw) {
  std::string s = prepare_text(raw);
  if (s.empty()) throw ValueError("must be a valid IPv4 address, got empty");
  const auto a = ipv4::parse_address(s);
  if (!a) throw ValueError("must be a valid IPv4 address like 10.0.10.100, got " + text::quote(s));
  return ipv4::format_address(*a);
}

std::string _validate_optional_ipv4(const RawValue& raw) {
  std::string s = prepare_text(raw);
  if (s.empty()) return s;
  const auto a = ipv4::parse_address(s);
  if (!a) throw ValueError("must be a valid IPv4 address like 10.0.10.2 (or blank), got " + text::quote(s));
  return ipv4::format_address(*a);
}

std::string _validate_lan_subnet(const RawValue& raw) {
  std::string s = prepare_text(raw);
  if (s.empty()) throw ValueError("must be a /24 subnet like 192.168.50.0/24, got empty");
  if (s.find('/') == std::string::npos) s += "/24";
  const auto net = ipv4::parse_network(s);
  if (!net) throw ValueError("must be a valid /24 subnet like 192.168.50.0/24, got " + raw.quoted());
  if (net->prefix_len != 24)
    throw ValueError(fmt::format("must be a /24 subnet (got /{}); the LAN is fixed at /24", net->prefix_len));
  static const ipv4::Network PRIVATE[] = {{0x0A000000u, 8}, {0xAC100000u, 12}, {0xC0A80000u, 16}};
  bool is_private = false;
  // The prefix is already known to be 24, longer than that of each range, so a network address
  // inside a range means the whole subnet is inside.
  for (const auto& range : PRIVATE) is_private = is_private || range.contains(net->address);
  if (!is_private) throw ValueError("must be a private subnet (10.x, 172.16-31.x, or 192.168.x)");
  return ipv4::format_address(net->address) + "/24";
}

bool _is_walled_garden_domain(std::string_view domain) {
  constexpr std::size_t MAX_NAME = 253, MAX_LABEL = 63;
  if (domain.size() > MAX_NAME) return false;
  std::size_t labels = 0, label_start = 0;
  // Runs one step past the end, so the end closes the last label as a dot would: "a.io" closes "a"
  // at 1 and "io" at 4.
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i < domain.size() && domain[i] != '.') {
      const char c = domain[i];
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
      continue;
    }
    const std::string_view label = domain.substr(label_start, i - label_start);
    if (label.empty() || label.size() > MAX_LABEL) return false;
    ++labels;
    label_start = i + 1;
  }
  const std::string_view last = domain.substr(domain.rfind('.') + 1);
  return labels >= 2 && last.size() >= 2 &&
         std::all_of(last.begin(), last.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string _validate_walled_garden_domains(const RawValue& raw) {
  const std::string s = prepare_text(raw);
  if (s.empty()) return s;
  // Pieces separated by runs of commas and white space.
  std::vector<std::string> pieces(1);
  for (const auto& [c, bytes] : code_points(s)) {
    if (c == ',' || is_space_char(bytes)) {
      // A new piece opens only after a non-empty one, so runs of separators collapse; one empty
      // piece may remain at the end and is skipped below.
      if (!pieces.back().empty()) pieces.emplace_back();
    } else {
      pieces.back().append(bytes);
    }
  }
  std::vector<std::string> domains;
  for (const std::string& piece : pieces) {
    std::string d = ascii_lower(text::strip(piece));
    // Stars go first, then dots: "*.example.com" becomes ".example.com", then "example.com". A
    // piece of stars or dots alone ends up empty and is dropped.
    d.erase(0, d.find_first_not_of('*') == std::string::npos ? d.size() : d.find_first_not_of('*'));
    d.erase(0, d.find_first_not_of('.') == std::string::npos ? d.size() : d.find_first_not_of('.'));
    const auto last = d.find_last_not_of('.');
    d.erase(last == std::string::npos ? 0 : last + 1);
    if (d.empty()) continue;
    if (!_is_walled_garden_domain(d)) throw ValueError("invalid domain " + text::quote(piece));
    // Compared after clean-up, so different spellings of one name count as duplicates; the first
    // keeps its place.
    if (std::find(domains.begin(), domains.end(), d) == domains.end()) domains.push_back(d);
  }
  return fmt::format("{}", fmt::join(domains, ", "));
}

std::string _validate_dns_upstream(const RawValue& raw) {
  const std::string s = prepare_text(raw);
  if (s.empty()) return s;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = s.find(',', start);
    std::string piece = text::strip(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (pieces.empty()) return {};
  // Blank pieces are already gone, but duplicates count. The limit is tested before any address is
  // parsed.
  if (pieces.size() > 3) throw ValueError(fmt::format("at most 3 DNS servers supported, got {}", pieces.size()));
  std::vector<std::string> servers;
  for (const std::string& piece : pieces) {
    std::string reason;
    const auto a = ipv4::parse_address(piece, &reason);
    if (!a) throw ValueError("invalid DNS IP " + text::quote(piece) + ": " + reason);
    servers.push_back(ipv4::format_address(*a));
  }
  return fmt::format("{}", fmt::join(servers, ", "));
}

}  // namespace quillet::settings_store
