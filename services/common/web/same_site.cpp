#include "web/same_site.h"

#include <string>
#include <string_view>

#include "platform/text.h"

namespace quillet::web {
namespace {

struct Site {
  std::string host;
  std::string port;
  bool operator==(const Site&) const = default;
};

// "host", "host:port", "[v6]:port"; the port defaults to the scheme's.
Site site_of(std::string_view authority, std::string_view scheme) {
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
  return {text::to_lower(host), port.empty() ? (scheme == "https" ? "443" : "80") : std::string(port)};
}

// The Origin, or without one the Referer; empty when neither came.
std::string source_of(const Request& request) {
  std::string source = request.get_header_value("Origin");
  return source.empty() ? request.get_header_value("Referer") : source;
}

}  // namespace

bool from_another_site(const Request& request) {
  const std::string source = source_of(request);
  if (source.empty()) return false;
  const auto scheme_end = source.find("://");
  if (scheme_end == std::string::npos) return true;  // "null", or no URL at all
  const std::string scheme = text::to_lower(source.substr(0, scheme_end));
  const std::string rest = source.substr(scheme_end + 3);
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  return site_of(authority, scheme) != site_of(request.get_header_value("Host"), scheme);
}

bool from_this_site(const Request& request) {
  if (!source_of(request).empty()) return !from_another_site(request);
  return request.get_header_value("Sec-Fetch-Site") == "same-origin";
}

}  // namespace quillet::web
