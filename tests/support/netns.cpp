#include "netns.h"

#include <stdexcept>

#include "platform/command.h"

namespace quillet::testkit {
namespace {

void ip(const std::vector<std::string>& args) {
  command::Argv argv{"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = command::run(argv, std::chrono::seconds(10));
  if (!r.ok()) {
    std::string shown;
    for (const auto& a : argv) shown += a + " ";
    throw std::runtime_error(shown + "failed: " + r.err + r.error);
  }
}

}  // namespace

void add_veth(const std::string& name, const std::string& peer, const std::string& peer_netns) {
  ip({"link", "add", name, "type", "veth", "peer", "name", peer});
  if (!peer_netns.empty()) ip({"link", "set", peer, "netns", peer_netns});
  link_up(name);
  if (peer_netns.empty()) link_up(peer);
}

void set_address(const std::string& dev, const std::string& cidr) { ip({"addr", "add", cidr, "dev", dev}); }

void link_up(const std::string& dev) { ip({"link", "set", dev, "up"}); }

void make_peer_netns(const std::string& name) {
  // Named namespaces live under /run/netns, which is the sandbox's own tmpfs.
  ip({"netns", "add", name});
  ip({"-n", name, "link", "set", "lo", "up"});
}

int run_in_netns(const std::string& netns, const std::vector<std::string>& argv) {
  command::Argv full{"/usr/sbin/ip", "netns", "exec", netns};
  full.insert(full.end(), argv.begin(), argv.end());
  return command::run(full, std::chrono::seconds(30)).exit_code;
}

void plant_neighbour(const std::string& ip_address, const std::string& mac, const std::string& dev,
                     const std::string& state) {
  ip({"neigh", "replace", ip_address, "lladdr", mac, "dev", dev, "nud", state});
}

}  // namespace quillet::testkit
