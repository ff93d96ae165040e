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
// ip saddr: four bytes at offset 12 of the network header.
constexpr std::uint32_t SADDR_OFFSET = 12;

std::optional<std::uint32_t> u32(Bytes bytes) {
  if (bytes.size != 4) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, bytes.data, 4);
  return ntohl(v);
}

// An expression of a rule: its name and the attributes of its data.
struct Expression {
  std::string_view name;
  Bytes data;
};

std::optional<std::uint32_t> attr_u32(Bytes data, int type) {
  std::optional<std::uint32_t> found;
  each_attr(data, [&](int t, Bytes b) {
    if (t == type) found = u32(b);
  });
  return found;
}

// Whether the expressions load the packet's IPv4 source into a register
// and compare it for equality with address.
bool matches_source(const std::vector<Expression>& expressions, const in_addr& address) {
  for (std::size_t i = 0; i + 1 < expressions.size(); ++i) {
    const auto& load = expressions[i];
    const auto& cmp = expressions[i + 1];
    if (load.name != "payload" || cmp.name != "cmp") continue;
    if (attr_u32(load.data, NFTA_PAYLOAD_BASE) != NFT_PAYLOAD_NETWORK_HEADER ||
        attr_u32(load.data, NFTA_PAYLOAD_OFFSET) != SADDR_OFFSET || attr_u32(load.data, NFTA_PAYLOAD_LEN) != 4u)
      continue;
    if (attr_u32(cmp.data, NFTA_CMP_SREG) != attr_u32(load.data, NFTA_PAYLOAD_DREG) ||
        attr_u32(cmp.data, NFTA_CMP_OP) != NFT_CMP_EQ)
      continue;
    bool equal = false;
    each_attr(cmp.data, [&](int t, Bytes b) {
      if (t != NFTA_CMP_DATA) return;
      each_attr(b, [&](int v, Bytes value) {
        equal = equal || (v == NFTA_DATA_VALUE && value.size == 4 && std::memcmp(value.data, &address, 4) == 0);
      });
    });
    if (equal) return true;
  }
  return false;
}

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

// What a rule message says that a client's rules are told by.
struct Rule {
  std::string_view chain;
  std::optional<std::uint64_t> handle;
  std::vector<Expression> expressions;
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
              } else if (type == NFTA_RULE_EXPRESSIONS) {
                each_attr(b, [&](int, Bytes element) {
                  Expression e;
                  each_attr(element, [&](int t, Bytes part) {
                    if (t == NFTA_EXPR_NAME) e.name = part.text();
                    if (t == NFTA_EXPR_DATA) e.data = part;
                  });
                  rule.expressions.push_back(e);
                });
              }
            });
  return rule;
}

}  // namespace

ClientRuleHandles read_client_rule_handles(const std::string& ip) {
  in_addr address{};
  if (inet_pton(AF_INET, ip.c_str(), &address) != 1) throw FwRulesError("invalid IPv4 address: " + ip);
  const std::string own = "tether-own:" + ip, hop = "tether-hop:" + ip;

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
        if (rule.chain == CLIENT_MARK_CHAIN && matches_source(rule.expressions, address))
          found.mark.push_back(std::to_string(*rule.handle));
        const std::string_view comment = comment_of(rule.udata);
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
