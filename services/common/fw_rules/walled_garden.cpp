// The walled garden's elements, dumped over nfnetlink as `nft list set`
// would list them, without a process: the portal reads them at every look
// at the kernel's rules, so that a load can give them back.

#include <endian.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <cstring>
#include <string>

#include "fw_rules/fw_rules.h"
#include "fw_rules/log.h"
#include "fw_rules/netlink_dump.h"

namespace quillet::fw_rules {
namespace {

// Message types of nfnetlink hold the subsystem in the high byte and the message in the low one.
// The kernel answers a request to get elements with the "new element" type, so this is what the
// entries of the dump carry.
constexpr std::uint16_t ELEMENTS_MESSAGE = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM;

// Times arrive as 64-bit big-endian numbers. The size is tested before the copy, and memcpy is
// used because an attribute's value is aligned to four bytes only.
std::int64_t milliseconds(Bytes value) {
  if (value.size != sizeof(std::uint64_t)) throw NetlinkError{"bad element time"};
  std::uint64_t big_endian;
  std::memcpy(&big_endian, value.data, sizeof big_endian);
  return static_cast<std::int64_t>(be64toh(big_endian));
}

// Takes the attributes in whatever order they come. A key that is not four bytes long leaves ip
// empty, which read_walled_garden takes as a sign to drop the element.
WalledGardenElement element_of(Bytes attributes) {
  WalledGardenElement element;
  each_attr(attributes, [&](int type, Bytes value) {
    if (type == NFTA_SET_ELEM_KEY) {
      each_attr(value, [&](int key_type, Bytes key) {
        if (key_type != NFTA_DATA_VALUE || key.size != 4) return;
        // Unsigned, since a signed char would turn the octet 192 into -64.
        const auto* octets = reinterpret_cast<const unsigned char*>(key.data);
        element.ip = std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) +
                     "." + std::to_string(octets[3]);
      });
    }
    if (type == NFTA_SET_ELEM_TIMEOUT) element.timeout_ms = milliseconds(value);
    if (type == NFTA_SET_ELEM_EXPIRATION) element.expires_ms = milliseconds(value);
  });
  return element;
}

}  // namespace

// An empty vector means the set was read and gave no address; nullopt means the read failed, and
// whatever was gathered until then is dropped.
std::optional<std::vector<WalledGardenElement>> read_walled_garden() {
  std::vector<char> attributes;
  put_text(attributes, NFTA_SET_ELEM_LIST_TABLE, TABLE_NAME);
  put_text(attributes, NFTA_SET_ELEM_LIST_SET, WALLED_GARDEN_SET);
  const auto request = nftables_request(NFT_MSG_GETSETELEM, NLM_F_REQUEST | NLM_F_DUMP, attributes);

  std::vector<WalledGardenElement> elements;
  try {
    netlink_dump(NETLINK_NETFILTER, request.data(), request.size(), [&](const DumpAnswer& answer) {
      // Each call starts from nothing, so a repeated answer cannot list an element twice.
      elements.clear();
      for (const nlmsghdr* message : answer) {
        if (message->nlmsg_type != ELEMENTS_MESSAGE) continue;
        each_attr(nftables_attributes(*message), [&](int type, Bytes list) {
          if (type != NFTA_SET_ELEM_LIST_ELEMENTS) return;
          each_attr(list, [&](int item, Bytes element) {
            if (item != NFTA_LIST_ELEM) return;
            auto read = element_of(element);
            if (!read.ip.empty()) elements.push_back(std::move(read));
          });
        });
      }
    });
  } catch (const NetlinkError& e) {
    log.debug("walled_garden elements unreadable: {}", e.reason);
    return std::nullopt;
  }
  return elements;
}

}  // namespace quillet::fw_rules
