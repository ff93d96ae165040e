// The kernel's neighbour table read over rtnetlink, as `ip -j neigh show dev
// X` prints it, without a process per lookup (the portal asks on every page).

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "fw_rules/fw_rules.h"
#include "platform/logging.h"

namespace quillet::fw_rules {
namespace {

const logging::Logger log("quillet-fw_rules");

// A dump that never finishes must not hold a request for long.
constexpr timeval RECEIVE_TIMEOUT = {.tv_sec = 2, .tv_usec = 0};
// The kernel never puts more than 32 KiB into one dump datagram.
constexpr std::size_t RECEIVE_BUFFER = 32768;

struct DumpFailed {
  std::string reason;
};

DumpFailed system_error(const char* call) { return {std::string(call) + ": " + std::strerror(errno)}; }

class Socket {
 public:
  Socket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ < 0) throw system_error("socket");
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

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

void send_request(int fd, unsigned ifindex) {
  Request req{};
  req.header.nlmsg_len = sizeof(req);
  req.header.nlmsg_type = RTM_GETNEIGH;
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.neigh.ndm_family = AF_UNSPEC;
  req.ifindex_attr.rta_type = NDA_IFINDEX;
  req.ifindex_attr.rta_len = RTA_LENGTH(sizeof(req.ifindex));
  req.ifindex = ifindex;
  sockaddr_nl kernel{.nl_family = AF_NETLINK};
  if (sendto(fd, &req, sizeof(req), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) !=
      static_cast<ssize_t>(sizeof(req)))
    throw system_error("send");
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
  throw DumpFailed{"bad neighbour address"};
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

// Appends the message's entry when it is one ip would print for ifindex.
void add_entry(const nlmsghdr* message, unsigned ifindex, std::vector<Neighbour>& out) {
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) throw DumpFailed{"short neighbour message"};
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
  }
  // Negative only when the last attribute went unpadded; positive when one was cut short.
  if (left > 0) throw DumpFailed{"bad neighbour attribute"};
  out.push_back(std::move(entry));
}

// Reads the dump up to NLMSG_DONE; any error or bad length fails all of it,
// as a partial table could give a wrong answer.
std::vector<Neighbour> receive_dump(int fd, unsigned ifindex) {
  alignas(nlmsghdr) char buffer[RECEIVE_BUFFER];
  std::vector<Neighbour> out;
  for (;;) {
    const ssize_t got = recv(fd, buffer, sizeof(buffer), MSG_TRUNC);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw system_error("recv");
    }
    if (static_cast<std::size_t>(got) > sizeof(buffer)) throw DumpFailed{"reply truncated"};
    int left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_DONE) {
        // A dump that failed part way says so in DONE's payload.
        if (message->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
          int error;
          std::memcpy(&error, NLMSG_DATA(message), sizeof(error));
          if (error < 0) throw DumpFailed{std::strerror(-error)};
        }
        return out;
      }
      if (message->nlmsg_type == NLMSG_ERROR) {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) throw DumpFailed{"short error message"};
        throw DumpFailed{std::strerror(-static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error)};
      }
      if (message->nlmsg_type == RTM_NEWNEIGH) add_entry(message, ifindex, out);
    }
    if (left > 0) throw DumpFailed{"bad message length"};
  }
}

}  // namespace

std::vector<Neighbour> neighbours(const std::string& interface) {
  return read_neighbours(interface).value_or(std::vector<Neighbour>{});
}

std::optional<std::vector<Neighbour>> read_neighbours(const std::string& interface) {
  try {
    Socket socket;
    const unsigned ifindex = if_nametoindex(interface.c_str());
    if (ifindex == 0) throw DumpFailed{std::strerror(errno)};
    if (setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &RECEIVE_TIMEOUT, sizeof(RECEIVE_TIMEOUT)) != 0)
      throw system_error("setsockopt");
    send_request(socket.fd(), ifindex);
    return receive_dump(socket.fd(), ifindex);
  } catch (const DumpFailed& failed) {
    log.debug("neigh dump for {} failed: {}", interface, failed.reason);
    return std::nullopt;
  }
}

}  // namespace quillet::fw_rules
