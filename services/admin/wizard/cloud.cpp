// The connectivity step's second check: does the vendor's endpoint answer
// over HTTPS at all.

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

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

// One name lookup, shared by its thread and whoever waits for it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<std::string> address;
};

// The first address of host, or none when it has none. The system's lookup
// has no time-out of its own (name servers that never answer hold it for
// half a minute or more): it runs on a thread of its own, left to finish
// alone when it takes longer than limit. Throws when it does.
std::optional<std::string> address_of(const std::string& host, std::chrono::milliseconds limit) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::optional<std::string> address;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
      char text[INET6_ADDRSTRLEN] = {};
      const auto* at = found->ai_addr;
      if (at->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(at)->sin_addr, text, sizeof text);
      else if (at->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(at)->sin6_addr, text, sizeof text);
      if (text[0] != '\0') address = text;
    }
    if (found) freeaddrinfo(found);
    std::lock_guard lock(lookup->mutex);
    lookup->address = std::move(address);
    lookup->done = true;
    lookup->finished.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  if (!lookup->finished.wait_for(lock, limit, [&] { return lookup->done; }))
    throw std::runtime_error("name lookup timed out");
  return lookup->address;
}

// An IPv4 address, or an IPv6 one in its brackets.
bool is_address(const std::string& host) {
  unsigned char bytes[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 || host.starts_with('[');
}

}  // namespace

CloudCheck cloud_reachable(double timeout_s, const std::string& url) {
  try {
    // "scheme://host[:port]" and the path behind it.
    static const std::regex parts(R"(^(https?://([^/:\[]+|\[[^\]/]+\])(:[0-9]+)?)(/.*)?$)");
    std::smatch m;
    if (!std::regex_match(url, m, parts)) return {false, "unexpected: bad endpoint " + url};
    httplib::Client client(m[1].str());
    const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(timeout_s * 1000)));
    // The name is looked up here, within the same limit; the client then
    // connects to that address and still speaks to the name.
    if (const std::string host = m[2].str(); !is_address(host)) {
      std::optional<std::string> address;
      try {
        address = address_of(host, limit);
      } catch (const std::runtime_error& e) {
        return {false, std::string("network: ") + e.what()};
      }
      if (!address) return {false, "network: " + httplib::to_string(httplib::Error::Connection)};
      client.set_hostname_addr_map({{host, *address}});
    }
    client.set_connection_timeout(limit);
    client.set_read_timeout(limit);
    client.set_write_timeout(limit);
    client.set_follow_location(true);
    client.enable_server_certificate_verification(true);
    const std::string path = m[4].matched ? m[4].str() : "/";
    const auto res = client.Head(path, {{"User-Agent", std::string("Quillet-SBC/") + SBC_VERSION + " (wizard-test)"}});
    if (res) return {true, "HTTP " + std::to_string(res->status)};
    const auto error = res.error();
    return {false, (is_network_failure(error) ? "network: " : "unexpected: ") + httplib::to_string(error)};
  } catch (const std::exception& e) {
    return {false, std::string("unexpected: ") + e.what()};
  }
}

}  // namespace quillet::quillet_admin
