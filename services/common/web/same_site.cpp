#include "web/same_site.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <string_view>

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

}  // namespace

bool is_own_name(const std::string& host) {
  const std::string wanted = canonical(host);
  if (wanted.empty()) return false;
  // Names the loopback, whose addresses are the box's own.
  if (wanted == "localhost") return true;
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) == 0 && text::to_lower(name) == wanted) return true;
  // Read afresh each time: the LAN's address and the segments change
  // while the services run.
  ifaddrs* addresses = nullptr;
  if (getifaddrs(&addresses) != 0) return false;
  bool own = false;
  for (const ifaddrs* a = addresses; a && !own; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    else if (a->ifa_addr->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    own = text[0] != '\0' && wanted == text;
  }
  freeifaddrs(addresses);
  return own;
}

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

std::string own_origin_instead(const Request& request) {
  if (request.local_addr.empty() || request.local_port <= 0) return "";
  if (is_own_name(site_of(request.get_header_value("Host"), "80").host)) return "";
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
