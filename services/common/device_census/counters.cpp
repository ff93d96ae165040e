// Interface byte totals and the WAN's own share of the trunk's traffic.

#include <charconv>
#include <exception>
#include <filesystem>

#include "device_census/device_census.h"
#include "platform/read_file.h"
#include "platform/text.h"

namespace quillet::device_census {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint64_t> read_counter(const fs::path& file) {
  std::string text;
  try {
    text = text::strip(read_file(file));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ByteCounters> iface_byte_counters(const std::string& iface) {
  const fs::path stats = fs::path(_SYS_NET) / iface / "statistics";
  const auto rx = read_counter(stats / "rx_bytes");
  const auto tx = read_counter(stats / "tx_bytes");
  if (!rx || !tx) return std::nullopt;
  return ByteCounters{*rx, *tx};
}

ByteCounters read_iface_byte_counters(const std::string& iface) { return iface_byte_counters(iface).value_or(ByteCounters{}); }

ByteCounters read_wan_byte_counters() { return wan_byte_counters().value_or(ByteCounters{}); }

std::optional<ByteCounters> wan_byte_counters() {
  const auto port = iface_byte_counters(WAN_IFACE);
  if (!port) return std::nullopt;
  const ByteCounters wan = *port;
  // Tagged frames of every VLAN on the trunk are counted on the port too;
  // the sums stay signed so that a VLAN ahead of the port never wraps.
  __int128 rx = wan.rx;
  __int128 tx = wan.tx;
  const std::string prefix = std::string(WAN_IFACE) + ".";
  std::error_code ec;
  for (fs::directory_iterator it(_SYS_NET, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const ByteCounters vlan = read_iface_byte_counters(name);
    rx -= vlan.rx;
    tx -= vlan.tx;
  }
  return ByteCounters{rx > 0 ? static_cast<std::uint64_t>(rx) : 0, tx > 0 ? static_cast<std::uint64_t>(tx) : 0};
}

}  // namespace quillet::device_census
