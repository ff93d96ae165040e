// How the kernel runs the tables a rule file declares, read over nfnetlink
// as `nft list ruleset` would read them, without a process: the portal asks
// every few seconds whether what its load put there is still what runs.

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fw_rules/fw_rules.h"
#include "fw_rules/log.h"
#include "fw_rules/netlink_dump.h"

namespace quillet::fw_rules {
namespace {

// What one kind of object is told by, and which of its attributes define
// it: what changes while the rules run (how many objects use a table or
// chain, counters, a set's elements) is left out.
struct Kind {
  std::uint16_t request, answer;
  int table_attr;   // the table's name; for a table, its own name
  int name_attr;    // the object's name; 0 for a table
  int handle_attr;  // what tells two objects of one name apart; 0 when none can share one
  std::vector<int> defining;
};

const Kind TABLES_KIND{NFT_MSG_GETTABLE,
                       NFT_MSG_NEWTABLE,
                       NFTA_TABLE_NAME,
                       0,
                       0,
                       {NFTA_TABLE_NAME, NFTA_TABLE_FLAGS, NFTA_TABLE_HANDLE}};
const Kind CHAINS_KIND{NFT_MSG_GETCHAIN,
                       NFT_MSG_NEWCHAIN,
                       NFTA_CHAIN_TABLE,
                       NFTA_CHAIN_NAME,
                       0,
                       {NFTA_CHAIN_NAME, NFTA_CHAIN_HANDLE, NFTA_CHAIN_HOOK, NFTA_CHAIN_POLICY, NFTA_CHAIN_TYPE,
                        NFTA_CHAIN_FLAGS}};
const Kind SETS_KIND{NFT_MSG_GETSET,
                     NFT_MSG_NEWSET,
                     NFTA_SET_TABLE,
                     NFTA_SET_NAME,
                     0,
                     {NFTA_SET_NAME, NFTA_SET_HANDLE, NFTA_SET_FLAGS, NFTA_SET_KEY_TYPE, NFTA_SET_KEY_LEN,
                      NFTA_SET_DATA_TYPE, NFTA_SET_DATA_LEN, NFTA_SET_OBJ_TYPE, NFTA_SET_POLICY, NFTA_SET_DESC,
                      NFTA_SET_TIMEOUT, NFTA_SET_GC_INTERVAL, NFTA_SET_USERDATA, NFTA_SET_EXPR,
                      NFTA_SET_EXPRESSIONS}};
const Kind RULES_KIND{NFT_MSG_GETRULE,
                      NFT_MSG_NEWRULE,
                      NFTA_RULE_TABLE,
                      NFTA_RULE_CHAIN,
                      NFTA_RULE_HANDLE,
                      {NFTA_RULE_CHAIN, NFTA_RULE_HANDLE, NFTA_RULE_EXPRESSIONS, NFTA_RULE_USERDATA}};

// Expressions whose data counts what passed: only their names define a rule.
constexpr std::string_view COUNTING[] = {"counter", "quota", "last"};

// Appends one length-prefixed piece, so that no two readings run together.
void put(std::string& out, std::string_view piece) {
  const auto size = static_cast<std::uint32_t>(piece.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(piece);
}

void put_expressions(std::string& out, Bytes expressions) {
  each_attr(expressions, [&](int, Bytes element) {
    std::string_view name;
    Bytes data;
    each_attr(element, [&](int type, Bytes part) {
      if (type == NFTA_EXPR_NAME) name = part.text();
      if (type == NFTA_EXPR_DATA) data = part;
    });
    put(out, name);
    const bool counts = std::find(std::begin(COUNTING), std::end(COUNTING), name) != std::end(COUNTING);
    put(out, counts ? std::string_view() : std::string_view(data.data, data.size));
  });
}

const DeclaredTable* declared_table(const std::vector<DeclaredTable>& tables, std::string_view family,
                                    std::string_view name) {
  for (const auto& table : tables)
    if (table.family == family && table.name == name) return &table;
  return nullptr;
}

// Appends, in the kernel's order, what defines each object of the kind that
// the tables declare.
void put_kind(std::string& out, const Kind& kind, const std::vector<DeclaredTable>& tables,
              const std::set<std::string> DeclaredTable::*names) {
  // Every family's objects.
  const auto request = nftables_request(kind.request, NLM_F_REQUEST | NLM_F_DUMP, {}, NFPROTO_UNSPEC);

  const std::uint16_t answer_type = (NFNL_SUBSYS_NFTABLES << 8) | kind.answer;
  netlink_dump(NETLINK_NETFILTER, request.data(), request.size(), [&](const DumpAnswer& answer) {
    std::string found;
    std::set<std::string> seen;
    for (const nlmsghdr* message : answer) {
      if (message->nlmsg_type != answer_type) continue;
      nfgenmsg family;
      std::memcpy(&family, NLMSG_DATA(message), sizeof family);
      const Bytes attributes = nftables_attributes(*message);
      std::string_view table, name, handle;
      each_attr(attributes, [&](int type, Bytes value) {
        if (type == kind.table_attr) table = value.text();
        if (type == kind.name_attr) name = value.text();
        if (type == kind.handle_attr) handle = std::string_view(value.data, value.size);
      });
      const std::string family_name = nftables_family_name(family.nfgen_family);
      const DeclaredTable* declared = declared_table(tables, family_name, table);
      if (!declared || (names && !(declared->*names).count(std::string(name)))) continue;
      std::string key;
      for (const auto piece : {std::string_view(family_name), table, name, handle}) put(key, piece);
      // An object another transaction has put in but not yet committed
      // moves where the kernel resumes the listing without flagging it: one
      // listed twice shows it.
      if (!seen.insert(key).second) throw DumpMoved{};
      put(found, family_name);
      put(found, table);
      each_attr(attributes, [&](int type, Bytes value) {
        if (std::find(kind.defining.begin(), kind.defining.end(), type) == kind.defining.end()) return;
        put(found, std::string_view(reinterpret_cast<const char*>(&type), sizeof type));
        if (kind.request == NFT_MSG_GETRULE && type == NFTA_RULE_EXPRESSIONS)
          put_expressions(found, value);
        else
          put(found, std::string_view(value.data, value.size));
      });
    }
    out += found;
  });
}

}  // namespace

std::optional<std::string> running_definition(const std::vector<DeclaredTable>& tables) {
  std::string out;
  try {
    put_kind(out, TABLES_KIND, tables, nullptr);
    put_kind(out, CHAINS_KIND, tables, &DeclaredTable::chains);
    put_kind(out, SETS_KIND, tables, &DeclaredTable::sets);
    put_kind(out, RULES_KIND, tables, &DeclaredTable::chains);
  } catch (const NetlinkError& e) {
    log.debug("nftables rules unreadable: {}", e.reason);
    return std::nullopt;
  }
  return out;
}

}  // namespace quillet::fw_rules
