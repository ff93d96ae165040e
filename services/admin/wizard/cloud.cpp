// The connectivity step's second check: does the vendor's endpoint answer
// over HTTPS at all.

#include <httplib.h>

#include <cmath>
#include <regex>

#include "admin/wizard/wizard.h"
#include "platform/version.h"

namespace quillet::quillet_admin {
namespace {

// Failures to open the connection or send the request; anything else is
// unexpected (an answer that never arrives, among others).
bool is_network_failure(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
    case httplib::Error::ConnectionTimeout:
    case httplib::Error::Write:
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
      return true;
    default:
      return false;
  }
}

}  // namespace

CloudCheck cloud_reachable(double timeout_s, const std::string& url) {
  try {
    // "scheme://host[:port]" and the path behind it.
    static const std::regex parts(R"(^(https?://[^/]+)(/.*)?$)");
    std::smatch m;
    if (!std::regex_match(url, m, parts)) return {false, "unexpected: bad endpoint " + url};
    httplib::Client client(m[1].str());
    const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(timeout_s * 1000)));
    client.set_connection_timeout(limit);
    client.set_read_timeout(limit);
    client.set_write_timeout(limit);
    client.set_follow_location(true);
    client.enable_server_certificate_verification(true);
    const std::string path = m[2].matched ? m[2].str() : "/";
    const auto res = client.Head(path, {{"User-Agent", std::string("Quillet-SBC/") + SBC_VERSION + " (wizard-test)"}});
    if (res) return {true, "HTTP " + std::to_string(res->status)};
    const auto error = res.error();
    return {false, (is_network_failure(error) ? "network: " : "unexpected: ") + httplib::to_string(error)};
  } catch (const std::exception& e) {
    return {false, std::string("unexpected: ") + e.what()};
  }
}

}  // namespace quillet::quillet_admin
