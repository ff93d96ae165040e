#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// IPv4 address and network arithmetic shared by the validators and the LAN
// settings.
namespace quillet::settings_store::ipv4 {

struct Network {
  std::uint32_t address = 0;  // network address, host bits cleared
  int prefix_len = 32;

  std::uint32_t netmask() const;
  bool contains(std::uint32_t ip) const;
  // CIDR text: "10.0.10.0/24".
  std::string to_string() const;
  bool operator==(const Network&) const = default;
};

// A strict dotted quad: four fields of one to three ASCII digits, at most
// 255, no leading zeros. On refusal, *reason (when given) says why.
std::optional<std::uint32_t> parse_address(std::string_view text, std::string* reason = nullptr);
std::string format_address(std::uint32_t address);

// "address/mask" where mask is a prefix length (0-32), a netmask
// (255.255.255.0) or a host mask (0.0.0.255); a bare address is /32. Host
// bits are cleared.
std::optional<Network> parse_network(std::string_view text);

}  // namespace quillet::settings_store::ipv4
