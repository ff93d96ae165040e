/*
 * Takes a client's mark rule and shaping class away in two independent steps and returns what went
 * wrong instead of throwing. The shaper does not report a failed removal, so the tc step reads the
 * class lists back and counts a class that is still there as a failure.
 */
#include "admin/vouchers/client_teardown.h"

#include <algorithm>
#include <optional>

#include "fw_rules/fw_rules.h"
#include "remote_units/remote_units.h"
#include "shaper/shaper.h"

namespace quillet::quillet_admin {
namespace {

// The interface on which tc still lists ip's class under segment, if any:
// the shaper logs its own failures and does not report them.
std::optional<std::string> class_left_on(const std::string& ip, std::optional<std::int64_t> segment) {
  const std::string class_id = shaper::_client_class_id(ip, segment);
  // The class id is the same on the download interface and on the WAN; the download side is
  // checked first and named if both still list it.
  for (const std::string& iface : {shaper::_download_iface_for_vlan(segment), std::string(shaper::WAN_IFACE)}) {
    const auto classes = shaper::list_client_classes(iface);
    if (std::any_of(classes.begin(), classes.end(), [&](const auto& c) { return c.class_id == class_id; }))
      return iface;
  }
  return std::nullopt;
}

}  // namespace

std::vector<TeardownFailure> remove_client_shaping(const std::string& ip) {
  std::vector<TeardownFailure> failures;
  try {
    fw_rules::remove_client_mark(ip);
  } catch (const std::exception& e) {
    failures.push_back({"nft mark", e.what()});
  }
  try {
    // Removal and check must use this same segment, since it picks both the class id and the
    // download interface.
    const std::optional<std::int64_t> segment = remote_units::vlan_for_ip(ip);
    shaper::remove_client_class(ip, segment);
    if (const auto iface = class_left_on(ip, segment))
      failures.push_back({"tc", "class " + shaper::_client_class_id(ip, segment) + " still on " + *iface});
  } catch (const std::exception& e) {
    failures.push_back({"tc", e.what()});
  }
  return failures;
}

}  // namespace quillet::quillet_admin
