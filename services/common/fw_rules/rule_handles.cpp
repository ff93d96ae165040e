#include "fw_rules/rule_handles.h"

#include <arpa/inet.h>
#include <endian.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include "fw_rules/fw_rules.h"
#include "fw_rules/netlink_dump.h"

namespace quillet::fw_rules {
namespace {

constexpr std::uint16_t RULE_MESSAGE = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWRULE;
// The rule's comment in its user data, as nft writes it.
constexpr std::uint8_t UDATA_COMMENT = 0;

// The comment nft stored in a rule's user data; empty when none.
std::string_view comment_of(Bytes udata) {
  std::size_t at = 0;
  while (at + 2 <= udata.size) {
    const auto type = static_cast<std::uint8_t>(udata.data[at]);
    const auto length = static_cast<std::uint8_t>(udata.data[at + 1]);
    if (at + 2 + length > udata.size) break;
    if (type == UDATA_COMMENT) return Bytes{udata.data + at + 2, static_cast<std::size_t>(length)}.text();
    at += 2 + length;
  }
  return {};
}

// The digits as a number, when they are 1 to 5 of them.
std::optional<std::int64_t> whole_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// What a rule message says that a client's rules are told by.
struct Rule {
  std::string_view chain;
  std::optional<std::uint64_t> handle;
  Bytes udata;
};

Rule rule_of(const nlmsghdr& message) {
  Rule rule;
  each_attr(nftables_attributes(message),
            [&](int type, Bytes b) {
              if (type == NFTA_RULE_CHAIN) {
                rule.chain = b.text();
              } else if (type == NFTA_RULE_HANDLE && b.size == 8) {
                std::uint64_t v;
                std::memcpy(&v, b.data, 8);
                rule.handle = be64toh(v);
              } else if (type == NFTA_RULE_USERDATA) {
                rule.udata = b;
              }
            });
  return rule;
}

}  // namespace

ClientRuleHandles read_client_rule_handles(const std::string& ip) {
  in_addr address{};
  if (inet_pton(AF_INET, ip.c_str(), &address) != 1) throw FwRulesError("invalid IPv4 address: " + ip);
  const std::string own = "tether-own:" + ip, hop = "tether-hop:" + ip, marked = "mark:" + ip + ":";

  std::vector<char> table;
  put_text(table, NFTA_RULE_TABLE, TABLE_NAME);
  const auto request = nftables_request(NFT_MSG_GETRULE, NLM_F_REQUEST | NLM_F_DUMP, table);

  ClientRuleHandles handles;
  try {
    netlink_dump(NETLINK_NETFILTER, request.data(), request.size(), [&](const DumpAnswer& answer) {
      ClientRuleHandles found;
      std::set<std::uint64_t> seen;
      for (const auto* message : answer) {
        if (message->nlmsg_type != RULE_MESSAGE) continue;
        const Rule rule = rule_of(*message);
        if (!rule.handle) continue;
        // A rule another transaction has put in but not yet committed moves
        // where the kernel resumes the listing without flagging it: a handle
        // listed twice shows it.
        if (!seen.insert(*rule.handle).second) throw DumpMoved{};
        const std::string_view comment = comment_of(rule.udata);
        if (rule.chain == CLIENT_MARK_CHAIN && comment.starts_with(marked)) {
          found.mark.push_back(std::to_string(*rule.handle));
          if (const auto mark = whole_number(comment.substr(marked.size()))) found.marks.push_back(*mark);
        }
        if (rule.chain == TETHER_CHAIN && (comment == own || comment == hop))
          found.tether.push_back(std::to_string(*rule.handle));
      }
      handles = std::move(found);
    });
  } catch (const NetlinkError& e) {
    throw FwRulesError("nft rules of " + ip + " not read: " + e.reason);
  }
  return handles;
}

}  // namespace quillet::fw_rules
