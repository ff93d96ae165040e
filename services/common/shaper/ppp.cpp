// PPPoE session interfaces: an HTB root with one class for download, an
// ingress police filter for upload. The shaping dies with the interface.
#include <fmt/format.h>

#include <algorithm>

#include "platform/logging.h"
#include "platform/text.h"
#include "shaper/log.h"
#include "shaper/shaper.h"

namespace quillet::shaper {
namespace {

bool is_ppp(const std::string& iface) { return iface.rfind("ppp", 0) == 0; }

std::string cap_text(std::int64_t kbps) { return kbps == 0 ? "unlimited" : std::to_string(kbps); }

}  // namespace

void shape_ppp_iface(const std::string& iface, std::int64_t down_kbps, std::int64_t up_kbps) {
  if (!is_ppp(iface)) {
    log.warning("shape_ppp_iface: refusing non-ppp iface {}", text::quote(iface));
    return;
  }
  if (down_kbps > 0) {
    const std::string rate = _kbps_to_kbit(static_cast<double>(down_kbps));
    try {
      _run_tc({"qdisc", "del", "dev", iface, "root"}, true);
      _run_tc({"qdisc", "add", "dev", iface, "root", "handle", "1:", "htb", "default", "10"});
      _run_tc({"class", "add", "dev", iface, "parent", "1:", "classid", "1:10", "htb", "rate", rate, "ceil", rate});
    } catch (const ShaperError& e) {
      log.warning("ppp download shaping on {} failed: {}", iface, e.what());
    }
  }
  if (up_kbps > 0) {
    const std::string rate = _kbps_to_kbit(static_cast<double>(up_kbps));
    // A twentieth of a second at the cap, in kilobytes.
    const auto burst_kb = std::max<std::int64_t>(static_cast<std::int64_t>(static_cast<double>(up_kbps) / 8 * 0.05), 8);
    try {
      _run_tc({"qdisc", "add", "dev", iface, "handle", "ffff:", "ingress"}, true);
      _run_tc({"filter", "add", "dev", iface, "parent", "ffff:", "protocol", "ip", "prio", "1", "u32", "match", "u32",
               "0", "0", "police", "rate", rate, "burst", fmt::format("{}kb", burst_kb), "mtu", "1500", "drop",
               "flowid", ":1"},
              true);
    } catch (const ShaperError& e) {
      log.warning("ppp upload policing on {} failed: {}", iface, e.what());
    }
  }
  log.info("shaped ppp {}: down={} up={} kbps", iface, cap_text(down_kbps), cap_text(up_kbps));
}

void unshape_ppp_iface(const std::string& iface) {
  if (iface.empty()) return;
  // The same guard as shaping: never strip the LAN or WAN trees.
  if (!is_ppp(iface)) {
    log.warning("unshape_ppp_iface: refusing non-ppp iface {}", text::quote(iface));
    return;
  }
  for (const char* which : {"root", "ingress"}) {
    try {
      _run_tc({"qdisc", "del", "dev", iface, which}, true);
    } catch (const ShaperError& e) {
      log.debug("unshape_ppp_iface {} ({}): {}", iface, which, e.what());
    }
  }
}

}  // namespace quillet::shaper
