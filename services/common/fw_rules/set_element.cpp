// One element of a set of the box's table (a MAC's entry in
// authorized_macs, an address of the walled garden), asked of the kernel
// over nfnetlink as `nft get element` would ask it, without a process: a
// question asked on every retyped code and every logout must not wait for
// a busy nft.

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fw_rules/fw_rules.h"
#include "fw_rules/log.h"
#include "fw_rules/netlink_dump.h"

namespace quillet::fw_rules {
namespace {

// The six bytes of a normalised MAC.
std::vector<char> mac_bytes(const std::string& normalized) {
  std::vector<char> bytes;
  for (std::size_t i = 0; i < normalized.size(); i += 3)
    bytes.push_back(static_cast<char>(std::stoi(normalized.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace

std::optional<bool> set_holds(std::string_view set, const std::vector<char>& element) {
  std::vector<char> key;
  put_attr(key, NFTA_DATA_VALUE, element.data(), element.size());
  const auto listed = nested(NFTA_LIST_ELEM, nested(NFTA_SET_ELEM_KEY, key));

  std::vector<char> attributes;
  put_text(attributes, NFTA_SET_ELEM_LIST_TABLE, TABLE_NAME);
  put_text(attributes, NFTA_SET_ELEM_LIST_SET, set);
  const auto elements = nested(NFTA_SET_ELEM_LIST_ELEMENTS, listed);
  attributes.insert(attributes.end(), elements.begin(), elements.end());
  const auto request = nftables_request(NFT_MSG_GETSETELEM, NLM_F_REQUEST, attributes);

  try {
    // The kernel answers with the element, or refuses one it does not hold
    // (an expired one included), as it refuses a table or set not loaded.
    netlink_get(NETLINK_NETFILTER, request.data(), request.size(), [](const nlmsghdr&) {});
    return true;
  } catch (const NetlinkError& e) {
    if (e.kernel_errno == ENOENT) return false;
    log.debug("{} element unreadable: {}", set, e.reason);
    return std::nullopt;
  }
}

std::optional<bool> authorized_mac_present(std::string_view mac) {
  return set_holds(SET_NAME, mac_bytes(_normalize_mac(mac)));
}

}  // namespace quillet::fw_rules
