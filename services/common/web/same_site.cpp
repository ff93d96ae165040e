#include "web/same_site.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "platform/interfaces.h"
#include "platform/text.h"

namespace quillet::web {
namespace {

struct Site {
  std::string host;
  std::string port;
};

// "host", "host:port", "[v6]:port"; default_port when it names none.
Site site_of(std::string_view authority, const std::string& default_port) {
  constexpr auto npos = std::string_view::npos;
  if (const auto at = authority.rfind('@'); at != npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  // The last colon starts the port unless it lies inside an IPv6 literal.
  if (colon != npos && (bracket == npos ? authority.find(':') == colon : colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  return {std::string(host), port.empty() ? default_port : std::string(port)};
}

// An address in the one form inet_ntop writes, a name in lower case.
std::string canonical(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr v6{};
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, text, sizeof text)) return text;
  return text::to_lower(host);
}

// The Origin, or without one the Referer; empty when neither came.
std::string source_of(const Request& request) {
  std::string source = request.get_header_value("Origin");
  return source.empty() ? request.get_header_value("Referer") : source;
}

// The box's own names: the addresses of its interfaces (LAN, segments,
// WAN, loopback) and its host name, kept in memory. Reading the addresses
// is a netlink dump, and even the host name is a system call, far too dear
// for every request. A thread of its own reads them again whenever the
// kernel reports an address added or removed or the host name set (or,
// without those notices, every second), so no request ever waits on a read.
class OwnNames {
 public:
  static OwnNames& instance() {
    // Never destroyed: its thread runs as long as the process.
    static OwnNames* const names = new OwnNames;
    return *names;
  }

  bool has(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return name == host_name_ || addresses_.contains(name);
  }

  std::uint64_t reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  static constexpr int FALLBACK_READ_MS = 1000;

  OwnNames() {
    // Subscribed before the first read, so that no change after it is missed.
    const int address_notices = subscribe();
    const int host_name_notices = open("/proc/sys/kernel/hostname", O_RDONLY | O_CLOEXEC);
    read_addresses();
    read_host_name();
    std::thread([this, address_notices, host_name_notices] { follow(address_notices, host_name_notices); }).detach();
  }

  // A netlink socket told of every address added or removed; -1 when none
  // can be had.
  static int subscribe() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // The kernel marks its host name file with POLLPRI each time the name is
  // set.
  [[noreturn]] void follow(int address_notices, int host_name_notices) {
    const bool both = address_notices >= 0 && host_name_notices >= 0;
    for (;;) {
      pollfd watch[] = {{address_notices, POLLIN, 0}, {host_name_notices, POLLPRI, 0}};
      const int ready = poll(watch, 2, both ? -1 : FALLBACK_READ_MS);
      if (ready < 0) continue;
      // Without its notices, a name is read again at every turn.
      if (address_notices < 0 || watch[0].revents != 0) {
        if (address_notices >= 0) drain(address_notices);
        read_addresses();
      }
      if (host_name_notices < 0 || watch[1].revents != 0) read_host_name();
    }
  }

  // Drops every notice waiting: one read covers them all, and a notice lost
  // to an overflowing queue as well.
  static void drain(int notices) {
    char buffer[8192];
    for (;;) {
      if (recv(notices, buffer, sizeof buffer, MSG_DONTWAIT) < 0 && errno != ENOBUFS && errno != EINTR) return;
    }
  }

  void read_addresses() {
    auto found = interfaces::addresses();
    std::lock_guard lock(mutex_);
    // A failed read keeps what was known.
    if (found) addresses_ = std::unordered_set<std::string>(found->begin(), found->end());
    ++reads_;
  }

  void read_host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    const bool read = gethostname(name, sizeof name - 1) == 0;
    std::lock_guard lock(mutex_);
    if (read) host_name_ = text::to_lower(name);
    ++reads_;
  }

  mutable std::mutex mutex_;
  std::unordered_set<std::string> addresses_;
  // In lower case.
  std::string host_name_;
  std::uint64_t reads_ = 0;
};

}  // namespace

bool is_own_name(const std::string& host) {
  const std::string wanted = canonical(host);
  if (wanted.empty()) return false;
  // Names the loopback, whose addresses are the box's own.
  if (wanted == "localhost") return true;
  return OwnNames::instance().has(wanted);
}

void keep_own_names() { OwnNames::instance(); }

std::uint64_t own_name_reads() { return OwnNames::instance().reads(); }

bool from_another_site(const Request& request) {
  const std::string source = source_of(request);
  if (source.empty()) return false;
  const auto scheme_end = source.find("://");
  if (scheme_end == std::string::npos) return true;  // "null", or no URL at all
  const std::string scheme = text::to_lower(source.substr(0, scheme_end));
  const std::string rest = source.substr(scheme_end + 3);
  const Site from = site_of(rest.substr(0, rest.find_first_of("/?#")), scheme == "https" ? "443" : "80");
  // The box serves plain HTTP only: a Host without a port is port 80.
  const Site to = site_of(request.get_header_value("Host"), "80");
  return from.port != to.port || !is_own_name(from.host);
}

bool foreign_host(const Request& request) {
  const std::string host = request.get_header_value("Host");
  return !host.empty() && !is_own_name(site_of(host, "80").host);
}

std::string own_origin_instead(const Request& request) {
  if (request.local_addr.empty() || request.local_port <= 0 || !foreign_host(request)) return "";
  const bool v6 = request.local_addr.find(':') != std::string::npos;
  std::string origin = "http://" + (v6 ? "[" + request.local_addr + "]" : request.local_addr);
  if (request.local_port != 80) origin += ":" + std::to_string(request.local_port);
  return origin;
}

bool from_this_site(const Request& request) {
  if (!source_of(request).empty()) return !from_another_site(request);
  const std::string fetch_site = request.get_header_value("Sec-Fetch-Site");
  return fetch_site == "same-origin" || fetch_site == "none";
}

}  // namespace quillet::web
