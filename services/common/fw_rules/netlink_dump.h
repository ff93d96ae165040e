#pragma once

// One netlink dump (rtnetlink, nfnetlink) read to its end, without a
// process: the socket, the receive time-out and the message walk that every
// kernel-table reader needs.

#include <linux/netfilter.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::fw_rules {

// Why a dump failed. A plain record, not a std::exception: it is caught
// where the process may have no descriptor left, and the sanitizers cannot
// check a virtual call there.
struct NetlinkError {
  std::string reason;
  // The kernel's errno when the kernel refused; 0 otherwise.
  int kernel_errno = 0;
};

// The messages of one whole answer to a dump, in order, NLMSG_DONE left out.
using DumpAnswer = std::vector<const nlmsghdr*>;

// Thrown by a dump's on_answer when the answer shows that the table moved
// while the kernel sent it, though the kernel did not flag it (an entry
// listed twice): the answer is thrown away and asked for again, as a
// flagged one is.
struct DumpMoved {};

// Sends request (one complete message asking for NLM_F_DUMP) over a socket
// of protocol (NETLINK_ROUTE, NETLINK_NETFILTER) and hands the whole answer
// to on_answer. An answer the kernel flags interrupted (the table changed
// while it was sent, so entries may be missing or repeated) is thrown away
// and asked for again, a few times at most; on_answer sees only an
// unflagged one, whole, and may see another after throwing DumpMoved.
// Throws NetlinkError when the socket, the request or the answer fails,
// when the kernel reports an error, or when no answer came unmoved;
// on_answer may throw NetlinkError to fail the dump as well.
void netlink_dump(int protocol, const void* request, std::size_t size,
                  const std::function<void(const DumpAnswer&)>& on_answer);
// Sends request (one complete message asking for one object, no
// NLM_F_DUMP) and hands the kernel's one answer to on_message. Throws as
// netlink_dump does, the kernel's refusal ("No such file or directory" for
// an object it does not hold) included.
void netlink_get(int protocol, const void* request, std::size_t size,
                 const std::function<void(const nlmsghdr&)>& on_message);

// Sends each request (one complete message, no NLM_F_DUMP) over one socket
// of protocol, in order, a few to a datagram, each asking for the kernel's
// acknowledgement (NLM_F_ACK is added). Returns the kernel's answer to
// each: 0 when it did it, else its errno. Throws NetlinkError when the
// socket fails or an answer does not come.
std::vector<int> netlink_commands(int protocol, const std::vector<std::vector<char>>& requests);

// Sends request (one complete message asking for a change) and reads the
// kernel's acknowledgement: netlink_commands for one request. Throws as
// netlink_get does when the kernel refuses.
void netlink_change(int protocol, const void* request, std::size_t size);

// Appends one attribute of size bytes at data to out, padded as netlink
// wants; put_text appends a NUL-terminated string.
void put_attr(std::vector<char>& out, std::uint16_t type, const void* data, std::size_t size);
void put_text(std::vector<char>& out, std::uint16_t type, std::string_view text);
// An attribute list wrapped as one nested attribute.
std::vector<char> nested(std::uint16_t type, const std::vector<char>& inner);
// One nftables request (message, one of NFT_MSG_*) of the family (one of
// NFPROTO_*; by default inet, the family of the box's table), carrying
// attributes. NFPROTO_UNSPEC asks a dump for every family's objects.
std::vector<char> nftables_request(std::uint16_t message, std::uint16_t flags, const std::vector<char>& attributes,
                                   std::uint8_t family = NFPROTO_INET);
// The same for any nfnetlink subsystem (one of NFNL_SUBSYS_*).
std::vector<char> nfnetlink_request(std::uint8_t subsystem, std::uint16_t message, std::uint16_t flags,
                                    const std::vector<char>& attributes, std::uint8_t family);
// A family (one of NFPROTO_*) as nft names it ("inet", "arp").
std::string nftables_family_name(std::uint8_t family);

// Bytes of a message or an attribute's payload.
struct Bytes {
  const char* data = nullptr;
  std::size_t size = 0;
  // Up to the first NUL.
  std::string_view text() const {
    const std::string_view all(data, size);
    return all.substr(0, all.find('\0'));
  }
};

// Calls visit(type, payload) for each attribute in bytes, in order, the
// type without its flags. A cut-short attribute throws NetlinkError: a
// reading that skipped it could miss what it looks for.
void each_attr(Bytes bytes, const std::function<void(int, Bytes)>& visit);
// The attributes of an nfnetlink message (nftables, conntrack), after its
// nfgenmsg; throws NetlinkError for a message too short to hold one.
Bytes nftables_attributes(const nlmsghdr& message);

// Test seam: runs after each datagram of a dump that does not end it, before
// the next one is asked for.
inline std::function<void()> _between_datagrams;

}  // namespace quillet::fw_rules
