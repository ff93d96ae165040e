// One MAC's entry in authorized_macs, asked of the kernel over nfnetlink as
// `nft get element` would ask it, without a process: a question asked on
// every retyped code and every logout must not wait for a busy nft.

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

// Appends one attribute holding size bytes at data, padded.
void put_attr(std::vector<char>& out, std::uint16_t type, const void* data, std::size_t size) {
  nlattr header{};
  header.nla_type = type;
  header.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
  const char* raw = reinterpret_cast<const char*>(&header);
  out.insert(out.end(), raw, raw + sizeof header);
  out.insert(out.end(), static_cast<const char*>(data), static_cast<const char*>(data) + size);
  out.resize(NLA_ALIGN(out.size()), '\0');
}

void put_text(std::vector<char>& out, std::uint16_t type, std::string_view text) {
  std::string terminated(text);
  put_attr(out, type, terminated.c_str(), terminated.size() + 1);
}

// Wraps an attribute list as one nested attribute.
std::vector<char> nested(std::uint16_t type, const std::vector<char>& inner) {
  std::vector<char> out;
  put_attr(out, type | NLA_F_NESTED, inner.data(), inner.size());
  return out;
}

// The six bytes of a normalised MAC.
std::vector<char> mac_bytes(const std::string& normalized) {
  std::vector<char> bytes;
  for (std::size_t i = 0; i < normalized.size(); i += 3)
    bytes.push_back(static_cast<char>(std::stoi(normalized.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace

std::optional<bool> authorized_mac_present(std::string_view mac) {
  const std::string normalized = _normalize_mac(mac);
  std::vector<char> key;
  const auto bytes = mac_bytes(normalized);
  put_attr(key, NFTA_DATA_VALUE, bytes.data(), bytes.size());
  const auto element = nested(NFTA_LIST_ELEM, nested(NFTA_SET_ELEM_KEY, key));

  std::vector<char> request(NLMSG_LENGTH(sizeof(nfgenmsg)));
  put_text(request, NFTA_SET_ELEM_LIST_TABLE, TABLE_NAME);
  put_text(request, NFTA_SET_ELEM_LIST_SET, SET_NAME);
  const auto elements = nested(NFTA_SET_ELEM_LIST_ELEMENTS, element);
  request.insert(request.end(), elements.begin(), elements.end());
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(request.size());
  header.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETSETELEM;
  header.nlmsg_flags = NLM_F_REQUEST;
  nfgenmsg family{};
  family.nfgen_family = NFPROTO_INET;  // the table's family, inet
  family.version = NFNETLINK_V0;
  std::memcpy(request.data(), &header, sizeof header);
  std::memcpy(request.data() + NLMSG_HDRLEN, &family, sizeof family);

  try {
    // The kernel answers with the element, or refuses one it does not hold
    // (an expired one included), as it refuses a table or set not loaded.
    netlink_get(NETLINK_NETFILTER, request.data(), request.size(), [](const nlmsghdr&) {});
    return true;
  } catch (const NetlinkError& e) {
    if (e.kernel_errno == ENOENT) return false;
    log.debug("authorized_macs element {} unreadable: {}", normalized, e.reason);
    return std::nullopt;
  }
}

}  // namespace quillet::fw_rules
