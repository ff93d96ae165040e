/*
 * Speaks netlink to the kernel in three ways: one question with one answer, commands the kernel
 * acknowledges, and dumps of a table that are read again when it changed underneath. Sockets are
 * opened per call, or per reading for a dump, so no answer left over from one exchange can reach
 * the next. Trouble is thrown as NetlinkError, except that netlink_commands returns the kernel's
 * verdict on each request. The rest builds and takes apart messages: put_attr, put_text and nested
 * fill an attribute buffer, which nfnetlink_request puts behind its headers; on the way back
 * nftables_attributes skips those headers and each_attr walks what follows.
 */
#include "fw_rules/netlink_dump.h"

#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quillet::fw_rules {
namespace {

// A dump that never finishes must not hold a request for long.
constexpr timeval RECEIVE_TIMEOUT = {.tv_sec = 2, .tv_usec = 0};
// The kernel never puts more than 32 KiB into one dump datagram.
constexpr std::size_t RECEIVE_BUFFER = 32768;
// A table that changes while every one of this many readings runs is
// changing faster than it can be read.
constexpr int DUMP_ATTEMPTS = 10;

// Reads errno, so it has to be called before anything else can change it.
NetlinkError system_error(const char* call) { return {std::string(call) + ": " + std::strerror(errno)}; }

// Owns one netlink descriptor for the length of a scope, so a throw while sending or reading still
// closes it. A copy would close the same descriptor twice, hence none can be made.
class Socket {
 public:
  explicit Socket(int protocol) : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol)) {
    // A constructor that throws never gets its destructor run, so close() is not called with -1.
    if (fd_ < 0) throw system_error("socket");
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The socket, with the request sent.
void send_request(const Socket& socket, const void* request, std::size_t size) {
  // The timeout counts for each recv, not for the whole exchange; when it runs out recv fails with
  // EAGAIN, which the readers throw as a "recv" error.
  if (setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &RECEIVE_TIMEOUT, sizeof(RECEIVE_TIMEOUT)) != 0)
    throw system_error("setsockopt");
  // nl_pid stays 0, which is the kernel's own address.
  sockaddr_nl kernel{.nl_family = AF_NETLINK};
  if (sendto(socket.fd(), request, size, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) !=
      static_cast<ssize_t>(size))
    throw system_error("send");
}

// The kernel reports errors as negative errno values: -19 becomes 19 here, with the text "No such
// device". The length is checked first because the payload of a shorter message would be read past
// its end.
NetlinkError kernel_error(const nlmsghdr* message) {
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {"short error message"};
  const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
  return {std::strerror(error), error};
}

// One reading of a dump's answer: its messages before NLMSG_DONE, one after
// another as the kernel aligns them, or none when the kernel flagged the
// dump interrupted.
std::optional<std::vector<char>> read_answer(int protocol, const void* request, std::size_t size) {
  // A new socket for each reading: what an interrupted dump still had queued goes away with the
  // old one.
  Socket socket(protocol);
  send_request(socket, request, size);

  // Any error or bad length fails all of it: a partial table could give a
  // wrong answer.
  std::vector<char> messages;
  alignas(nlmsghdr) char buffer[RECEIVE_BUFFER];
  for (;;) {
    // With MSG_TRUNC recv returns the datagram's real length even if it did not fit, which is what
    // lets the next check notice a cut one.
    const ssize_t got = recv(socket.fd(), buffer, sizeof(buffer), MSG_TRUNC);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw system_error("recv");
    }
    if (static_cast<std::size_t>(got) > sizeof(buffer)) throw NetlinkError{"reply truncated"};
    int left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      // The table changed between two of the kernel's steps through it: its
      // answer may miss entries or hold some twice. The rest is not worth
      // reading; closing the socket ends the dump.
      if (message->nlmsg_flags & NLM_F_DUMP_INTR) return std::nullopt;
      if (message->nlmsg_type == NLMSG_DONE) {
        // A dump that failed part way says so in DONE's payload.
        if (message->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
          int error;
          std::memcpy(&error, NLMSG_DATA(message), sizeof(error));
          if (error < 0) throw NetlinkError{std::strerror(-error)};
        }
        return messages;
      }
      if (message->nlmsg_type == NLMSG_ERROR) throw kernel_error(message);
      const char* raw = reinterpret_cast<const char*>(message);
      messages.insert(messages.end(), raw, raw + message->nlmsg_len);
      // NLMSG_NEXT looks for the next header on a 4-byte boundary, so the copy is padded the same
      // way: a message of 61 bytes takes 64.
      messages.resize(NLMSG_ALIGN(messages.size()));
    }
    // NLMSG_NEXT takes off the aligned length, so left may end below zero after an unpadded last
    // message; only bytes left over mean a broken length.
    if (left > 0) throw NetlinkError{"bad message length"};
    if (_between_datagrams) _between_datagrams();
  }
}

}  // namespace

// Reads only the first message of one datagram, so it suits requests with a single answer, not
// dumps. The message lies in a local buffer: on_message must copy what it wants to keep.
void netlink_get(int protocol, const void* request, std::size_t size,
                 const std::function<void(const nlmsghdr&)>& on_message) {
  Socket socket(protocol);
  send_request(socket, request, size);
  alignas(nlmsghdr) char buffer[RECEIVE_BUFFER];
  ssize_t got;
  do got = recv(socket.fd(), buffer, sizeof(buffer), MSG_TRUNC);
  while (got < 0 && errno == EINTR);
  if (got < 0) throw system_error("recv");
  if (static_cast<std::size_t>(got) > sizeof(buffer)) throw NetlinkError{"reply truncated"};
  int left = static_cast<int>(got);
  const auto* message = reinterpret_cast<const nlmsghdr*>(buffer);
  if (!NLMSG_OK(message, left)) throw NetlinkError{"bad message length"};
  if (message->nlmsg_type == NLMSG_ERROR) throw kernel_error(message);
  on_message(*message);
}

// Returns one errno per request, in the order given, with 0 for success. A refused request does
// not stop those after it; a socket error does throw, and then requests already sent may have
// taken effect.
std::vector<int> netlink_commands(int protocol, const std::vector<std::vector<char>>& requests) {
  std::vector<int> answers(requests.size(), 0);
  if (requests.empty()) return answers;
  Socket socket(protocol);
  alignas(nlmsghdr) char buffer[RECEIVE_BUFFER];
  // A few requests to a datagram: the kernel takes them in turn, and their
  // acknowledgements fit the socket's buffer.
  constexpr std::size_t PER_DATAGRAM = 64;
  for (std::size_t first = 0; first < requests.size(); first += PER_DATAGRAM) {
    const std::size_t end = std::min(requests.size(), first + PER_DATAGRAM);
    std::vector<char> datagram;
    for (std::size_t i = first; i < end; ++i) {
      if (requests[i].size() < sizeof(nlmsghdr)) throw NetlinkError{"short request"};
      nlmsghdr header;
      std::memcpy(&header, requests[i].data(), sizeof header);
      // Without NLM_F_ACK the kernel would stay quiet on success and the wait below would not end
      // well.
      header.nlmsg_flags |= NLM_F_ACK;
      // The sequence number, whatever the caller had set, becomes the request's index plus one, so
      // an acknowledgement finds its slot. Of 100 requests the first datagram carries 1 to 64 and
      // the second 65 to 100.
      header.nlmsg_seq = static_cast<std::uint32_t>(i + 1);
      const std::size_t at = datagram.size();
      datagram.insert(datagram.end(), requests[i].begin(), requests[i].end());
      std::memcpy(datagram.data() + at, &header, sizeof header);
      datagram.resize(NLMSG_ALIGN(datagram.size()));
    }
    send_request(socket, datagram.data(), datagram.size());
    // Each request's acknowledgement, in whatever datagrams they come.
    for (std::size_t waiting = end - first; waiting > 0;) {
      const ssize_t got = recv(socket.fd(), buffer, sizeof(buffer), 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw system_error("recv");
      }
      int left = static_cast<int>(got);
      for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, left);
           message = NLMSG_NEXT(message, left)) {
        // Skips what is not an acknowledgement of this datagram's requests, which also keeps the
        // index below within answers.
        if (message->nlmsg_type != NLMSG_ERROR || message->nlmsg_seq <= first || message->nlmsg_seq > end) continue;
        answers[message->nlmsg_seq - 1] =
            message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)) ? EBADMSG : kernel_error(message).kernel_errno;
        --waiting;
      }
    }
  }
  return answers;
}

// A single command through netlink_commands, with a refusal thrown; the errno goes along so that
// callers can tell one refusal from another.
void netlink_change(int protocol, const void* request, std::size_t size) {
  const auto* bytes = static_cast<const char*>(request);
  const int kernel_errno = netlink_commands(protocol, {std::vector<char>(bytes, bytes + size)}).front();
  if (kernel_errno != 0) throw NetlinkError{std::strerror(kernel_errno), kernel_errno};
}

// on_answer may run several times: it can throw DumpMoved to have the table read afresh, so it
// must not keep results from a run it gave up. Other exceptions pass through. The pointers in the
// answer lead into messages and end with the call.
void netlink_dump(int protocol, const void* request, std::size_t size,
                  const std::function<void(const DumpAnswer&)>& on_answer) {
  for (int attempt = 0; attempt < DUMP_ATTEMPTS; ++attempt) {
    const auto messages = read_answer(protocol, request, size);
    if (!messages) continue;
    DumpAnswer answer;
    int left = static_cast<int>(messages->size());
    for (auto* message = reinterpret_cast<const nlmsghdr*>(messages->data()); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left))
      answer.push_back(message);
    try {
      on_answer(answer);
      return;
    } catch (const DumpMoved&) {
      // Read again, as a flagged answer is.
    }
  }
  throw NetlinkError{"the table changed during each of " + std::to_string(DUMP_ATTEMPTS) + " reads"};
}

// Visits attributes in order, so visit may already have seen some when a later one proves
// malformed and this throws. The type is handed over without its flag bits, such as the nested
// mark.
void each_attr(Bytes bytes, const std::function<void(int, Bytes)>& visit) {
  const char* at = bytes.data;
  std::size_t left = bytes.size;
  while (left >= NLA_HDRLEN) {
    nlattr attr;
    std::memcpy(&attr, at, sizeof attr);
    if (attr.nla_len < NLA_HDRLEN || attr.nla_len > left) throw NetlinkError{"bad attribute"};
    visit(attr.nla_type & NLA_TYPE_MASK, Bytes{at + NLA_HDRLEN, static_cast<std::size_t>(attr.nla_len - NLA_HDRLEN)});
    // nla_len leaves out the padding: a length of 7 means 3 bytes of payload and a step of 8. The
    // last attribute may come unpadded, and without the min left would wrap round below zero.
    const std::size_t step = std::min<std::size_t>(NLA_ALIGN(attr.nla_len), left);
    at += step;
    left -= step;
  }
  if (left != 0) throw NetlinkError{"bad attribute"};
}

// The result points into message and lives no longer than it. The attributes start at byte 20,
// after 16 bytes of netlink header and 4 of nfgenmsg.
Bytes nftables_attributes(const nlmsghdr& message) {
  const std::size_t header_size = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg)));
  if (message.nlmsg_len < header_size) throw NetlinkError{"short nftables message"};
  return Bytes{reinterpret_cast<const char*>(&message) + header_size, message.nlmsg_len - header_size};
}

// Padding is added to out but not counted in nla_len: 5 bytes of data give a length of 9 and take
// 12. It is worked out from out's start, so out must begin where an attribute may. As nla_len has
// 16 bits, size can be at most 65531.
void put_attr(std::vector<char>& out, std::uint16_t type, const void* data, std::size_t size) {
  nlattr header{};
  header.nla_type = type;
  header.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
  const char* raw = reinterpret_cast<const char*>(&header);
  out.insert(out.end(), raw, raw + sizeof header);
  out.insert(out.end(), static_cast<const char*>(data), static_cast<const char*>(data) + size);
  out.resize(NLA_ALIGN(out.size()), '\0');
}

std::vector<char> nested(std::uint16_t type, const std::vector<char>& inner) {
  std::vector<char> out;
  put_attr(out, type | NLA_F_NESTED, inner.data(), inner.size());
  return out;
}

// The terminating NUL is part of the payload, so "eth1" is sent as 5 bytes. A string_view need not
// end in one, hence the copy.
void put_text(std::vector<char>& out, std::uint16_t type, std::string_view text) {
  std::string terminated(text);
  put_attr(out, type, terminated.c_str(), terminated.size() + 1);
}

std::vector<char> nftables_request(std::uint16_t message, std::uint16_t flags, const std::vector<char>& attributes,
                                   std::uint8_t family_id) {
  return nfnetlink_request(NFNL_SUBSYS_NFTABLES, message, flags, attributes, family_id);
}

// Flags go in as given, so the caller has to include NLM_F_REQUEST. The sequence number stays 0
// until netlink_commands sets one.
std::vector<char> nfnetlink_request(std::uint8_t subsystem, std::uint16_t message, std::uint16_t flags,
                                    const std::vector<char>& attributes, std::uint8_t family_id) {
  std::vector<char> request(NLMSG_LENGTH(sizeof(nfgenmsg)));
  request.insert(request.end(), attributes.begin(), attributes.end());
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(request.size());
  // The high byte names the subsystem and the low byte the message: subsystem 10 with message 1
  // gives 0x0a01.
  header.nlmsg_type = static_cast<std::uint16_t>((subsystem << 8) | message);
  header.nlmsg_flags = flags;
  nfgenmsg family{};
  family.nfgen_family = family_id;
  family.version = NFNETLINK_V0;
  std::memcpy(request.data(), &header, sizeof header);
  std::memcpy(request.data() + NLMSG_HDRLEN, &family, sizeof family);
  return request;
}

// A family without a name here comes back as its number in decimal, so the lookup never fails.
std::string nftables_family_name(std::uint8_t family) {
  switch (family) {
    case NFPROTO_INET: return "inet";
    case NFPROTO_IPV4: return "ip";
    case NFPROTO_IPV6: return "ip6";
    case NFPROTO_ARP: return "arp";
    case NFPROTO_BRIDGE: return "bridge";
    case NFPROTO_NETDEV: return "netdev";
    default: return std::to_string(family);
  }
}

}  // namespace quillet::fw_rules
