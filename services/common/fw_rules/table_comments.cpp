// The comments of the kernel's nftables tables, read over nfnetlink as
// `nft list tables` would read the tables, without a process: the portal
// asks every few seconds whether its rule file is what the kernel runs.

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fw_rules/fw_rules.h"
#include "fw_rules/log.h"
#include "fw_rules/netlink_dump.h"

namespace quillet::fw_rules {
namespace {

constexpr std::uint16_t TABLE_MESSAGE = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWTABLE;
// The table's comment in its user data, as nft writes it.
constexpr std::uint8_t UDATA_TABLE_COMMENT = 0;

std::string_view until_nul(const char* data, std::size_t size) {
  const std::string_view all(data, size);
  return all.substr(0, all.find('\0'));
}

// The comment among nft's user data records (type, length, value).
std::string comment_in(const char* data, std::size_t size) {
  for (std::size_t at = 0; at + 2 <= size;) {
    const auto type = static_cast<std::uint8_t>(data[at]);
    const auto length = static_cast<std::uint8_t>(data[at + 1]);
    if (at + 2 + length > size) throw NetlinkError{"bad table user data"};
    if (type == UDATA_TABLE_COMMENT) return std::string(until_nul(data + at + 2, length));
    at += 2 + length;
  }
  return "";
}

// The name and the comment of one table message.
std::pair<std::string, std::string> table_of(const nlmsghdr& message) {
  if (message.nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) throw NetlinkError{"short table message"};
  const char* at = static_cast<const char*>(NLMSG_DATA(&message)) + NLMSG_ALIGN(sizeof(nfgenmsg));
  std::size_t left = message.nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg)));
  std::string name, comment;
  while (left >= NLA_HDRLEN) {
    nlattr attr;
    std::memcpy(&attr, at, sizeof attr);
    if (attr.nla_len < NLA_HDRLEN || attr.nla_len > left) throw NetlinkError{"bad table attribute"};
    const std::size_t size = attr.nla_len - NLA_HDRLEN;
    if ((attr.nla_type & NLA_TYPE_MASK) == NFTA_TABLE_NAME) name = until_nul(at + NLA_HDRLEN, size);
    if ((attr.nla_type & NLA_TYPE_MASK) == NFTA_TABLE_USERDATA) comment = comment_in(at + NLA_HDRLEN, size);
    const std::size_t step = std::min<std::size_t>(NLA_ALIGN(attr.nla_len), left);
    at += step;
    left -= step;
  }
  return {name, comment};
}

}  // namespace

std::optional<std::map<std::string, std::string>> table_comments() {
  // Every family's tables.
  const auto request = nftables_request(NFT_MSG_GETTABLE, NLM_F_REQUEST | NLM_F_DUMP, {}, NFPROTO_UNSPEC);

  std::map<std::string, std::string> tables;
  try {
    netlink_dump(NETLINK_NETFILTER, request.data(), request.size(), [&](const DumpAnswer& answer) {
      tables.clear();
      for (const nlmsghdr* message : answer) {
        if (message->nlmsg_type != TABLE_MESSAGE) continue;
        const auto [name, comment] = table_of(*message);
        nfgenmsg family;
        std::memcpy(&family, NLMSG_DATA(message), sizeof family);
        tables["table " + nftables_family_name(family.nfgen_family) + " " + name] = comment;
      }
    });
  } catch (const NetlinkError& e) {
    log.debug("nftables tables unreadable: {}", e.reason);
    return std::nullopt;
  }
  return tables;
}

}  // namespace quillet::fw_rules
