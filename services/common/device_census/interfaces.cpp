// The physical ports of the box and what each one is doing.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "device_census/device_census.h"
#include "device_census/log.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/read_file.h"
#include "platform/text.h"

namespace quillet::device_census {
namespace {

namespace fs = std::filesystem;

// Applies to one `ip` call. list_interfaces makes one such call per listed port, one after
// another, so slow calls add up.
constexpr auto IP_TIMEOUT = std::chrono::seconds(5);

fs::path sys_path(const std::string& iface) { return fs::path(_SYS_NET) / iface; }

bool is_virtual(const std::string& name) {
  return std::any_of(std::begin(_VIRTUAL_PREFIXES), std::end(_VIRTUAL_PREFIXES),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

std::string carrier_of(const std::string& name) {
  // The kernel refuses to read carrier while an interface is administratively down; _sys_read
  // turns that into "", which ends up as "unknown" rather than "down".
  const std::string carrier = _sys_read(name, "carrier");
  if (carrier == "1") return "up";
  if (carrier == "0") return "down";
  return "unknown";
}

std::int64_t speed_of(const std::string& name) {
  // Without a link the kernel may report -1; that, an unreadable file and non-numeric text all
  // become 0, meaning speed not known.
  const auto speed = text::read_int(_sys_read(name, "speed"));
  return speed && speed->value > 0 ? speed->value : 0;
}

}  // namespace

std::string _sys_read(const std::string& iface, const std::string& attr) {
  try {
    // sysfs values end in a newline, which must go before callers compare them with "1" or "0". A
    // failed read and an empty attribute both give "".
    return text::strip(read_file(sys_path(iface) / attr));
  } catch (const std::exception&) {
    return "";
  }
}

std::string _iface_driver(const std::string& iface) {
  std::error_code ec;
  // Only the link's own text is needed: a target such as ../../bus/pci/drivers/virtio_net yields
  // virtio_net. Interfaces without a driver link set the error code and give "".
  const fs::path target = fs::read_symlink(sys_path(iface) / "device" / "driver", ec);
  if (ec) return "";
  const std::string text = target.string();
  return text.substr(text.rfind('/') + 1);
}

bool _is_usb(const std::string& iface) {
  // A USB adapter's device path runs through its bus directory (usb1/...).
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(sys_path(iface) / "device", ec);
  return !ec && resolved.string().find("/usb") != std::string::npos;
}

std::string _ipv4_of(const std::string& iface) {
  // The first IPv4 address with a non-empty local part wins, so further addresses on the port are
  // not reported.
  const auto result = command::run({"ip", "-j", "-4", "addr", "show", "dev", iface}, IP_TIMEOUT);
  if (!result.ok()) return "";
  try {
    // Empty output is treated as an empty list, so it takes the same path as a link without
    // addresses instead of raising a parse error.
    const auto links = nlohmann::json::parse(result.out.empty() ? std::string("[]") : result.out);
    for (const auto& link : links) {
      if (!link.contains("addr_info")) continue;
      for (const auto& address : link.at("addr_info")) {
        if (address.value("family", "") != "inet") continue;
        const std::string local = address.value("local", "");
        if (local.empty()) continue;
        // prefixlen is a JSON number, so dump gives its digits; an entry without one is taken as
        // /24.
        const std::string prefix = address.contains("prefixlen") ? address.at("prefixlen").dump() : "24";
        return local + "/" + prefix;
      }
    }
  } catch (const std::exception&) {
    // Output of another shape than iproute2's address list.
  }
  return "";
}

std::vector<InterfaceRecord> list_interfaces() {
  std::vector<std::string> names;
  try {
    for (const auto& entry : fs::directory_iterator(_SYS_NET)) names.push_back(entry.path().filename().string());
  } catch (const fs::filesystem_error& e) {
    log.warning("list_interfaces: cannot read {}: {}", _SYS_NET, e.code().message());
    return {};
  }
  // This order also carries over to each port's VLAN list. It compares text, so eth0.100 comes
  // before eth0.2.
  std::sort(names.begin(), names.end());

  std::string effective;
  std::string intent;
  try {
    effective = lan_settings::effective_lan_iface();
    intent = lan_settings::lan_iface();
  } catch (const std::exception&) {
    // Both are cleared even if only the second lookup threw; a half-read pair could otherwise mark
    // a port as displaced. The ports are still listed, without a LAN role.
    effective.clear();
    intent.clear();
  }
  const bool displaced = !intent.empty() && intent != effective;

  std::map<std::string, std::vector<std::string>> vlans_of;
  // The parent is the text before the first dot, so eth0.10.5 is filed under eth0 and not under
  // eth0.10.
  for (const auto& name : names)
    if (const auto dot = name.find('.'); dot != std::string::npos) vlans_of[name.substr(0, dot)].push_back(name);

  std::vector<InterfaceRecord> ports;
  for (const auto& name : names) {
    if (name.find('.') != std::string::npos || is_virtual(name)) continue;
    const std::string carrier = carrier_of(name);
    const std::int64_t speed = speed_of(name);
    std::string role = "unassigned";
    std::string detail = "not in use";
    // The trunk is tested first, so it stays "wan" even when it is also the effective LAN
    // interface.
    if (name == lan_settings::TRUNK_IFACE) {
      role = "wan";
      detail = "internet uplink + VLAN trunk";
    } else if (name == effective) {
      role = "lan";
      detail = displaced ? fmt::format("primary LAN — fallback for missing {}", intent) : "primary LAN (customers)";
    } else if (displaced && name == intent) {
      role = "lan-intent";
      detail = "configured LAN port (not currently serving)";
    }
    InterfaceRecord port;
    port.name = name;
    port.carrier = carrier;
    port.speed_mbps = speed;
    port.mac = _sys_read(name, "address");
    port.driver = _iface_driver(name);
    port.is_usb = _is_usb(name);
    port.ipv4 = _ipv4_of(name);
    port.role = role;
    port.role_detail = detail;
    // Indexing creates an empty list for a port without VLANs.
    port.vlans = vlans_of[name];
    ports.push_back(std::move(port));
  }

  const bool intent_listed =
      std::any_of(ports.begin(), ports.end(), [&](const InterfaceRecord& p) { return p.name == intent; });
  // A configured port that is absent still gets a row, so that its absence is visible. A VLAN name
  // is no physical port and gets none.
  if (displaced && !intent_listed && intent.find('.') == std::string::npos)
    ports.push_back(InterfaceRecord{
        intent, "", "missing", 0, "", false, "", "lan-intent", "configured LAN port — NOT DETECTED", {}});

  // false sorts before true, so the WAN port leads and the rest follow by name, including the
  // missing port appended just above.
  std::stable_sort(ports.begin(), ports.end(), [](const InterfaceRecord& a, const InterfaceRecord& b) {
    return std::pair(a.role != "wan", a.name) < std::pair(b.role != "wan", b.name);
  });
  return ports;
}

}  // namespace quillet::device_census
