// The kernel's neighbour table read over rtnetlink, as `ip -j neigh show dev
// X` prints it, without a process per lookup (the portal asks on every page).

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "fw_rules/fw_rules.h"
#include "fw_rules/log.h"
#include "fw_rules/netlink_dump.h"
#include "platform/logging.h"

namespace quillet::fw_rules {
namespace {

// RTM_GETNEIGH dump of every family, the kernel keeping only ifindex's
// entries (NDA_IFINDEX).
struct Request {
  nlmsghdr header;
  ndmsg neigh;
  rtattr ifindex_attr;
  std::uint32_t ifindex;
};
static_assert(offsetof(Request, ifindex_attr) == NLMSG_LENGTH(sizeof(ndmsg)));
static_assert(offsetof(Request, ifindex) == NLMSG_LENGTH(sizeof(ndmsg)) + RTA_LENGTH(0));

Request request_for(unsigned ifindex) {
  Request req{};
  req.header.nlmsg_len = sizeof(req);
  req.header.nlmsg_type = RTM_GETNEIGH;
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.neigh.ndm_family = AF_UNSPEC;
  req.ifindex_attr.rta_type = NDA_IFINDEX;
  req.ifindex_attr.rta_len = RTA_LENGTH(sizeof(req.ifindex));
  req.ifindex = ifindex;
  return req;
}

// ip leaves out entries that are only NOARP (multicast, NOARP links) or
// NONE unless they were learned from outside the kernel.
bool shown_by_ip(const ndmsg& neigh) {
  return (neigh.ndm_state & 0xff & ~NUD_NOARP) != 0 || (neigh.ndm_flags & NTF_EXT_LEARNED) != 0;
}

std::string address_text(int family, const rtattr* attr) {
  const std::size_t size = RTA_PAYLOAD(attr);
  if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16)) {
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(family, RTA_DATA(attr), text, sizeof(text))) return text;
  }
  throw NetlinkError{"bad neighbour address"};
}

std::string lladdr_text(const rtattr* attr) {
  static constexpr char HEX[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(RTA_DATA(attr));
  std::string out;
  for (std::size_t i = 0; i < RTA_PAYLOAD(attr); ++i) {
    if (i) out += ':';
    out += HEX[bytes[i] >> 4];
    out += HEX[bytes[i] & 0xf];
  }
  return out;
}

// RTM_GETNEIGH of one address on ifindex.
struct GetRequest {
  nlmsghdr header;
  ndmsg neigh;
  rtattr dst_attr;
  unsigned char dst[16];
};
static_assert(offsetof(GetRequest, dst_attr) == NLMSG_LENGTH(sizeof(ndmsg)));
static_assert(offsetof(GetRequest, dst) == NLMSG_LENGTH(sizeof(ndmsg)) + RTA_LENGTH(0));

// No value for a text that is no address.
std::optional<GetRequest> get_request_for(const std::string& ip, unsigned ifindex) {
  GetRequest req{};
  std::size_t size = 4;
  req.neigh.ndm_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), req.dst) != 1) {
    size = 16;
    req.neigh.ndm_family = AF_INET6;
    if (inet_pton(AF_INET6, ip.c_str(), req.dst) != 1) return std::nullopt;
  }
  req.header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(ndmsg)) + RTA_LENGTH(size));
  req.header.nlmsg_type = RTM_GETNEIGH;
  req.header.nlmsg_flags = NLM_F_REQUEST;
  req.neigh.ndm_ifindex = static_cast<int>(ifindex);
  req.dst_attr.rta_type = NDA_DST;
  req.dst_attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  return req;
}

// RTM_NEWNEIGH of one address on ifindex that makes the kernel resolve it
// (NTF_USE), as it does before it sends there: an entry is made when none
// is, and one that failed is tried again. No value for a text that is no
// address.
std::optional<GetRequest> solicit_request_for(const std::string& ip, unsigned ifindex) {
  auto req = get_request_for(ip, ifindex);
  if (!req) return std::nullopt;
  req->header.nlmsg_type = RTM_NEWNEIGH;
  req->header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_ACK;
  req->neigh.ndm_state = NUD_NONE;
  req->neigh.ndm_flags = NTF_USE;
  return req;
}

// Appends the message's entry when it is one ip would print for ifindex.
void add_entry(const nlmsghdr* message, unsigned ifindex, std::vector<Neighbour>& out) {
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) throw NetlinkError{"short neighbour message"};
  const auto* neigh = static_cast<const ndmsg*>(NLMSG_DATA(message));
  // Kernels before 4.20 ignore NDA_IFINDEX and send every interface's.
  if (static_cast<unsigned>(neigh->ndm_ifindex) != ifindex || !shown_by_ip(*neigh)) return;
  Neighbour entry{.state = neigh->ndm_state};
  int left = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
  for (auto* attr = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(neigh) + NLMSG_ALIGN(sizeof(ndmsg)));
       RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    if (attr->rta_type == NDA_DST)
      entry.dst = address_text(neigh->ndm_family, attr);
    else if (attr->rta_type == NDA_LLADDR)
      entry.lladdr = lladdr_text(attr);
    else if (attr->rta_type == NDA_PROTOCOL && RTA_PAYLOAD(attr) == 1)
      entry.protocol = *static_cast<const std::uint8_t*>(RTA_DATA(attr));
  }
  // Negative only when the last attribute went unpadded; positive when one was cut short.
  if (left > 0) throw NetlinkError{"bad neighbour attribute"};
  out.push_back(std::move(entry));
}

}  // namespace

std::vector<Neighbour> neighbours(const std::string& interface) {
  return read_neighbours(interface).value_or(std::vector<Neighbour>{});
}

std::optional<std::vector<Neighbour>> read_neighbours(const std::string& interface) {
  try {
    const unsigned ifindex = if_nametoindex(interface.c_str());
    if (ifindex == 0) throw NetlinkError{std::strerror(errno)};
    const Request request = request_for(ifindex);
    std::vector<Neighbour> out;
    netlink_dump(NETLINK_ROUTE, &request, sizeof(request), [&](const DumpAnswer& answer) {
      for (const auto* message : answer)
        if (message->nlmsg_type == RTM_NEWNEIGH) add_entry(message, ifindex, out);
    });
    return out;
  } catch (const NetlinkError& failed) {
    log.debug("neigh dump for {} failed: {}", interface, failed.reason);
    return std::nullopt;
  }
}

std::optional<std::multimap<std::string, std::string>> ipv4_neighbour_macs() {
  struct {
    nlmsghdr header;
    ndmsg neigh;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.neigh.ndm_family = AF_INET;
  try {
    std::multimap<std::string, std::string> out;
    netlink_dump(NETLINK_ROUTE, &request, sizeof(request), [&](const DumpAnswer& answer) {
      out.clear();
      for (const auto* message : answer) {
        if (message->nlmsg_type != RTM_NEWNEIGH) continue;
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) throw NetlinkError{"short neighbour message"};
        const auto* neigh = static_cast<const ndmsg*>(NLMSG_DATA(message));
        if (neigh->ndm_family != AF_INET) continue;
        std::string dst, lladdr;
        int left = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
        for (auto* attr =
                 reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(neigh) + NLMSG_ALIGN(sizeof(ndmsg)));
             RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
          if (attr->rta_type == NDA_DST) dst = address_text(AF_INET, attr);
          if (attr->rta_type == NDA_LLADDR) lladdr = lladdr_text(attr);
        }
        if (!dst.empty() && !lladdr.empty()) out.emplace(dst, lladdr);
      }
    });
    return out;
  } catch (const NetlinkError& failed) {
    log.debug("IPv4 neighbour dump failed: {}", failed.reason);
    return std::nullopt;
  }
}

std::optional<Neighbour> neighbour(const std::string& ip, const std::string& interface) {
  try {
    const unsigned ifindex = if_nametoindex(interface.c_str());
    if (ifindex == 0) throw NetlinkError{std::strerror(errno)};
    const auto request = get_request_for(ip, ifindex);
    if (!request) return std::nullopt;
    std::vector<Neighbour> found;
    try {
      netlink_get(NETLINK_ROUTE, &*request, request->header.nlmsg_len, [&](const nlmsghdr& message) {
        if (message.nlmsg_type == RTM_NEWNEIGH) add_entry(&message, ifindex, found);
      });
    } catch (const NetlinkError& failed) {
      // The kernel's answer for an address it holds no entry for.
      if (failed.kernel_errno == ENOENT) return std::nullopt;
      throw;
    }
    // Only the text ip prints names the entry: "FE80::1" or "010.0.10.5" does not.
    if (found.empty() || found.front().dst != ip) return std::nullopt;
    return std::move(found.front());
  } catch (const NetlinkError& failed) {
    log.debug("neigh lookup of {} on {} failed: {}", ip, interface, failed.reason);
    return std::nullopt;
  }
}

bool solicit_neighbour(const std::string& ip, const std::string& interface) {
  try {
    const unsigned ifindex = if_nametoindex(interface.c_str());
    if (ifindex == 0) throw NetlinkError{std::strerror(errno)};
    const auto request = solicit_request_for(ip, ifindex);
    if (!request) return false;
    netlink_change(NETLINK_ROUTE, &*request, request->header.nlmsg_len);
    return true;
  } catch (const NetlinkError& failed) {
    log.debug("neighbour {} on {} not solicited: {}", ip, interface, failed.reason);
    return false;
  }
}

}  // namespace quillet::fw_rules
