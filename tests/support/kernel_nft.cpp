/*
 * Asks the kernel's nftables over a netfilter netlink socket for set elements and rules, and turns
 * the binary answers into MAC strings and per-chain counts. Each query gives dump a message type
 * and the names that narrow it; dump sends one request on a socket of its own and hands the
 * attribute bytes of each matching answer to a callback, which walks them with each_attribute.
 * Queries share no state. When dump fails, the query returns nullopt and drops whatever it had
 * gathered so far.
 */
#include "kernel_nft.h"

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

namespace quillet::testkit {

namespace {

// Netlink attributes one after another in [at, end), each handed to visit
// with its type (flags masked off) and payload.
template <typename Visit>
void each_attribute(const char* at, const char* end, Visit visit) {
  // The difference is signed on purpose: rounding up the last attribute's length can carry at past
  // end, and a negative remainder then ends the loop.
  while (end - at >= static_cast<std::ptrdiff_t>(NLA_HDRLEN)) {
    nlattr attribute;
    std::memcpy(&attribute, at, sizeof attribute);
    // A length below the header size, such as 0, would keep at from moving on, and one beyond end
    // would let visit read outside the message.
    if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > end - at) return;
    visit(attribute.nla_type & NLA_TYPE_MASK, at + NLA_HDRLEN, at + attribute.nla_len);
    // nla_len leaves out the padding, so an attribute of 10 bytes moves at by 12.
    at += NLA_ALIGN(attribute.nla_len);
  }
}

// Expects message to end on a 4-byte boundary and leaves it so. The stated length counts the
// header, the text and its closing zero but not the padding: "lan11" gives 4 + 5 + 1 = 10, and the
// message grows by 12.
void put_string(std::string& message, std::uint16_t type, const std::string& text) {
  nlattr attribute{static_cast<std::uint16_t>(NLA_HDRLEN + text.size() + 1), type};
  message.append(reinterpret_cast<const char*>(&attribute), sizeof attribute);
  message.append(text.c_str(), text.size() + 1);
  message.resize(NLA_ALIGN(message.size()), '\0');
}

// Reads six bytes, so the caller checks the length first. Without the casts a byte such as 0xfe
// could be sign-extended and print as fffffffe.
std::string mac_text(const char* bytes) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned char>(bytes[0]),
                static_cast<unsigned char>(bytes[1]), static_cast<unsigned char>(bytes[2]),
                static_cast<unsigned char>(bytes[3]), static_cast<unsigned char>(bytes[4]),
                static_cast<unsigned char>(bytes[5]));
  return text;
}

// The keys of one NEWSETELEM message's elements.
void read_elements(const char* at, const char* end, std::vector<std::string>& macs) {
  // The key lies four levels down: the element list, one element, its key, then the key's data
  // value. Other attributes on the way are passed over.
  each_attribute(at, end, [&](int type, const char* list, const char* list_end) {
    if (type != NFTA_SET_ELEM_LIST_ELEMENTS) return;
    each_attribute(list, list_end, [&](int type, const char* element, const char* element_end) {
      if (type != NFTA_LIST_ELEM) return;
      each_attribute(element, element_end, [&](int type, const char* key, const char* key_end) {
        if (type != NFTA_SET_ELEM_KEY) return;
        each_attribute(key, key_end, [&](int type, const char* value, const char* value_end) {
          if (type == NFTA_DATA_VALUE && value_end - value >= 6) macs.push_back(mac_text(value));
        });
      });
    });
  });
}

// Owns the descriptor, so every early return in dump closes it. fd() is negative when the socket
// could not be opened.
class Socket {
 public:
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One dump of an nftables object type (a GET message of family, naming
// its objects by string attributes); visit gets each answer of reply_type
// as its attributes. False when the kernel refused or could not be asked.
bool dump(std::uint16_t get_type, std::uint16_t reply_type, int family,
          const std::vector<std::pair<std::uint16_t, std::string>>& names,
          const std::function<void(const char*, const char*)>& visit) {
  Socket socket;
  if (socket.fd() < 0) return false;
  // The limit holds for each recv, not for the whole dump; when it runs out, recv returns -1 and
  // the dump counts as failed.
  const timeval limit{.tv_sec = 5, .tv_usec = 0};
  setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // Room for the netlink header comes first and is filled in last, because nlmsg_len is known only
  // once the names have been appended.
  std::string request(NLMSG_HDRLEN, '\0');
  const nfgenmsg header{.nfgen_family = static_cast<std::uint8_t>(family), .version = NFNETLINK_V0, .res_id = 0};
  request.append(reinterpret_cast<const char*>(&header), sizeof header);
  for (const auto& [type, text] : names) put_string(request, type, text);
  const nlmsghdr head{.nlmsg_len = static_cast<std::uint32_t>(request.size()),
                      .nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | get_type),
                      .nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP,
                      .nlmsg_seq = 1,
                      .nlmsg_pid = 0};
  std::memcpy(request.data(), &head, sizeof head);
  if (::send(socket.fd(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return false;

  // The buffer is read in place as nlmsghdr, hence the alignment.
  alignas(nlmsghdr) char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      // Only this closing message makes a dump succeed. A dump with no objects gets here without a
      // call to visit, which leaves the caller an empty result rather than none.
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) {
        // An error code of 0 is a plain acknowledgement, and the answers may still follow.
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        if (error->error != 0) return false;
        continue;
      }
      if (message->nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | reply_type)) continue;
      // The attributes start after the nfgenmsg header and end at nlmsg_len, which excludes the
      // padding before the next message.
      const char* payload = static_cast<const char*>(NLMSG_DATA(message)) + NLMSG_ALIGN(sizeof(nfgenmsg));
      visit(payload, reinterpret_cast<const char*>(message) + message->nlmsg_len);
    }
  }
}

}  // namespace

std::optional<std::vector<std::string>> set_macs(const std::string& table, const std::string& set) {
  std::vector<std::string> macs;
  // One set may be spread over several messages, so the callback appends to macs instead of
  // replacing it.
  if (!dump(NFT_MSG_GETSETELEM, NFT_MSG_NEWSETELEM, NFPROTO_INET,
            {{NFTA_SET_ELEM_LIST_TABLE, table}, {NFTA_SET_ELEM_LIST_SET, set}},
            [&](const char* at, const char* end) { read_elements(at, end, macs); }))
    return std::nullopt;
  return macs;
}

std::optional<std::map<std::string, int>> chain_rule_counts(TableFamily family, const std::string& table) {
  std::map<std::string, int> counts;
  if (!dump(NFT_MSG_GETRULE, NFT_MSG_NEWRULE, family == TableFamily::Arp ? NFPROTO_ARP : NFPROTO_INET,
            {{NFTA_RULE_TABLE, table}}, [&](const char* at, const char* end) {
              each_attribute(at, end, [&](int type, const char* name, const char* name_end) {
                // Each answer describes one rule and names its chain once, so counting names
                // counts rules. A chain's first rule creates its entry at 0 and raises it to 1.
                if (type == NFTA_RULE_CHAIN && name_end > name) ++counts[std::string(name)];
              });
            }))
    return std::nullopt;
  return counts;
}

}  // namespace quillet::testkit
