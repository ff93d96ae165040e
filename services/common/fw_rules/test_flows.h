#pragma once

// Tests and benchmarks only: connections the kernel tracks as if the box
// had passed them, made and listed without traffic or a tool.

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fw_rules/netlink_dump.h"

namespace quillet::fw_test {

inline std::vector<char> udp_tuple(std::uint16_t type, const std::string& src, const std::string& dst,
                                   std::uint16_t sport, std::uint16_t dport) {
  std::vector<char> ip, proto;
  in_addr address{};
  inet_pton(AF_INET, src.c_str(), &address);
  fw_rules::put_attr(ip, CTA_IP_V4_SRC, &address, sizeof address);
  inet_pton(AF_INET, dst.c_str(), &address);
  fw_rules::put_attr(ip, CTA_IP_V4_DST, &address, sizeof address);
  const std::uint8_t udp = IPPROTO_UDP;
  const std::uint16_t from = htons(sport), to = htons(dport);
  fw_rules::put_attr(proto, CTA_PROTO_NUM, &udp, sizeof udp);
  fw_rules::put_attr(proto, CTA_PROTO_SRC_PORT, &from, sizeof from);
  fw_rules::put_attr(proto, CTA_PROTO_DST_PORT, &to, sizeof to);
  auto tuple = fw_rules::nested(CTA_TUPLE_IP, ip);
  const auto p = fw_rules::nested(CTA_TUPLE_PROTO, proto);
  tuple.insert(tuple.end(), p.begin(), p.end());
  return fw_rules::nested(type, tuple);
}

// The request for a UDP connection from src:port to dst (port 9000),
// answered from reply_src to reply_dst: the box's WAN address when it was
// masqueraded, the device's own when it came to the box.
inline std::vector<char> udp_flow(const std::string& src, const std::string& dst, const std::string& reply_src,
                                  const std::string& reply_dst, std::uint16_t port) {
  auto attributes = udp_tuple(CTA_TUPLE_ORIG, src, dst, port, 9000);
  const auto reply = udp_tuple(CTA_TUPLE_REPLY, reply_src, reply_dst, 9000, port);
  attributes.insert(attributes.end(), reply.begin(), reply.end());
  const std::uint32_t timeout = htonl(600);
  fw_rules::put_attr(attributes, CTA_TIMEOUT, &timeout, sizeof timeout);
  return fw_rules::nfnetlink_request(NFNL_SUBSYS_CTNETLINK, IPCTNL_MSG_CT_NEW,
                                     NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, attributes, AF_INET);
}

// Tracks each connection; throws std::runtime_error when the kernel refuses one.
inline void track_all(const std::vector<std::vector<char>>& flows) {
  for (const int answer : fw_rules::netlink_commands(NETLINK_NETFILTER, flows))
    if (answer != 0) throw std::runtime_error("connection not tracked: error " + std::to_string(answer));
}

// One such connection, from a port of its own.
inline void track(const std::string& src, const std::string& dst, const std::string& reply_src,
                  const std::string& reply_dst) {
  static std::uint16_t port = 40000;
  track_all({udp_flow(src, dst, reply_src, reply_dst, ++port)});
}

// The "src dst" pairs of the tracked connections, sorted.
inline std::vector<std::string> tracked() {
  std::vector<std::string> out;
  std::ifstream table("/proc/net/nf_conntrack");
  static const std::regex first(R"(src=(\S+) dst=(\S+))");
  std::smatch m;
  for (std::string line; std::getline(table, line);)
    if (std::regex_search(line, m, first)) out.push_back(m[1].str() + " " + m[2].str());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quillet::fw_test
