/*
 * Parses and formats IPv4 addresses and networks, held as 32-bit numbers with the first octet in
 * the highest bits. parse_network() builds on parse_address() for the address and for a dotted
 * mask, and clears the host bits, which contains() relies on. Bad input gives no value instead of
 * an exception.
 */
#include "settings_store/ipv4.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace quillet::settings_store::ipv4 {
namespace {

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Prefix length of a mask with contiguous leading one bits, if it is one.
std::optional<int> prefix_of_netmask(std::uint32_t mask) {
  const std::uint32_t inverted = ~mask;
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;
  int ones = 0;
  while (ones < 32 && (mask & (0x80000000u >> ones)) != 0) ++ones;
  return ones;
}

}  // namespace

std::uint32_t Network::netmask() const {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24 gives
  // 0xFFFFFF00.
  return prefix_len == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix_len);
}

bool Network::contains(std::uint32_t ip) const { return (ip & netmask()) == address; }

std::string Network::to_string() const { return format_address(address) + "/" + std::to_string(prefix_len); }

std::optional<std::uint32_t> parse_address(std::string_view text, std::string* reason) {
  auto refuse = [&](std::string why) -> std::optional<std::uint32_t> {
    if (reason) *reason = std::move(why);
    return std::nullopt;
  };
  if (text.empty()) return refuse("Address cannot be empty");
  std::uint32_t value = 0;
  int fields = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view field = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // A fifth field ends the loop unread, so "1.2.3.4.x" is refused for its number of octets and
    // not for the x.
    if (++fields > 4) break;
    if (field.empty()) return refuse(fmt::format("Empty octet not permitted in {}", text::quote(text)));
    if (!all_ascii_digits(field))
      return refuse(fmt::format("Only decimal digits permitted in {} in {}", text::quote(field), text::quote(text)));
    // At most three digits reach std::stoi below, so it cannot overflow.
    if (field.size() > 3)
      return refuse(fmt::format("At most 3 characters permitted in {} in {}", text::quote(field), text::quote(text)));
    if (field.size() > 1 && field[0] == '0')
      return refuse(fmt::format("Leading zeros are not permitted in {} in {}", text::quote(field), text::quote(text)));
    const int octet = std::stoi(std::string(field));
    if (octet > 255) return refuse(fmt::format("Octet {} (> 255) not permitted in {}", octet, text::quote(text)));
    value = (value << 8) | static_cast<std::uint32_t>(octet);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (fields != 4) return refuse(fmt::format("Expected 4 octets in {}", text::quote(text)));
  return value;
}

std::string format_address(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::optional<Network> parse_network(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash != std::string_view::npos && text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  const auto address = parse_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  int prefix = 32;
  if (slash != std::string_view::npos) {
    const std::string_view mask = text.substr(slash + 1);
    if (all_ascii_digits(mask)) {
      // Leading zeros are allowed in a prefix, unlike in an octet: "024" is 24 and "000" is 0.
      std::string_view digits = mask;
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      if (digits.size() > 2) return std::nullopt;
      prefix = std::stoi(std::string(digits));
      if (prefix > 32) return std::nullopt;
    } else {
      const auto m = parse_address(mask);
      if (!m) return std::nullopt;
      auto p = prefix_of_netmask(*m);
      if (!p) p = prefix_of_netmask(~*m);
      if (!p) return std::nullopt;
      prefix = *p;
    }
  }
  Network n{0, prefix};
  n.address = *address & n.netmask();
  return n;
}

}  // namespace quillet::settings_store::ipv4
