// The number of clients in the firewall's authorized set, read over
// nfnetlink as `nft list set` would list them, without a process per poll.

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "admin/monitoring/readers.h"
#include "fw_rules/fw_rules.h"
#include "fw_rules/netlink_dump.h"

namespace quillet::quillet_admin {
namespace {

constexpr std::uint16_t SET_ELEMENT_MESSAGE = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM;

// Appends one attribute holding text with its terminating NUL, padded.
void put_text(std::vector<char>& out, std::uint16_t type, std::string_view text) {
  nlattr header{};
  header.nla_type = type;
  header.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + text.size() + 1);
  const char* raw = reinterpret_cast<const char*>(&header);
  out.insert(out.end(), raw, raw + sizeof header);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\0');
  out.resize(NLA_ALIGN(out.size()), '\0');
}

// Visits the attributes in the length bytes at first; a cut-short one fails
// the count, which would otherwise come out low.
template <class Visit>
void each_nlattr(const char* first, std::size_t length, Visit visit) {
  while (length >= NLA_HDRLEN) {
    nlattr attr;
    std::memcpy(&attr, first, sizeof attr);
    if (attr.nla_len < NLA_HDRLEN || attr.nla_len > length) throw fw_rules::NetlinkError{"bad set element attribute"};
    visit(attr.nla_type & NLA_TYPE_MASK, first + NLA_HDRLEN, attr.nla_len - NLA_HDRLEN);
    const std::size_t step = std::min<std::size_t>(NLA_ALIGN(attr.nla_len), length);
    first += step;
    length -= step;
  }
  if (length != 0) throw fw_rules::NetlinkError{"bad set element attribute"};
}

}  // namespace

std::int64_t _authorized_set_size() {
  std::vector<char> request(NLMSG_LENGTH(sizeof(nfgenmsg)));
  put_text(request, NFTA_SET_ELEM_LIST_TABLE, fw_rules::TABLE_NAME);
  put_text(request, NFTA_SET_ELEM_LIST_SET, fw_rules::SET_NAME);
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(request.size());
  header.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETSETELEM;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nfgenmsg family{};
  family.nfgen_family = NFPROTO_INET;  // the table's family, inet
  family.version = NFNETLINK_V0;
  std::memcpy(request.data(), &header, sizeof header);
  std::memcpy(request.data() + NLMSG_HDRLEN, &family, sizeof family);

  std::int64_t count = 0;
  fw_rules::netlink_dump(NETLINK_NETFILTER, request.data(), request.size(), [&](const fw_rules::DumpAnswer& answer) {
    for (const auto* message : answer) {
      if (message->nlmsg_type != SET_ELEMENT_MESSAGE) continue;
      const std::size_t header_size = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg)));
      if (message->nlmsg_len < header_size) throw fw_rules::NetlinkError{"short set element message"};
      const char* attrs = reinterpret_cast<const char*>(message) + header_size;
      each_nlattr(attrs, message->nlmsg_len - header_size, [&](int type, const char* payload, std::size_t size) {
        if (type != NFTA_SET_ELEM_LIST_ELEMENTS) return;
        each_nlattr(payload, size, [&](int element, const char*, std::size_t) { count += element == NFTA_LIST_ELEM; });
      });
    }
  });
  return count;
}

}  // namespace quillet::quillet_admin
