/*
 * Walks one getifaddrs snapshot and copies each IPv4 or IPv6 address out as text before the list
 * is freed.
 */
#include "platform/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace quillet::interfaces {

std::optional<std::vector<std::string>> addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::string> found;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    char text[INET6_ADDRSTRLEN] = {};
    // An entry may carry no address, and the family checks below dereference this pointer.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    else if (a->ifa_addr->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    // Still empty for other families, such as AF_PACKET, so those entries add nothing.
    if (text[0] != '\0') found.push_back(text);
  }
  freeifaddrs(list);
  return found;
}

}  // namespace quillet::interfaces
