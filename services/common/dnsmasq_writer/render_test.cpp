#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/command.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"
#include "test_fixture.h"

namespace quillet::dnsmasq_writer {
namespace {

using Strings = std::vector<std::string>;

Strings lines_of(const std::string& text) {
  Strings lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Strings lines_from(const std::string& text, std::size_t first_index) {
  const Strings all = lines_of(text);
  return Strings(all.begin() + static_cast<std::ptrdiff_t>(std::min(first_index, all.size())), all.end());
}

// The record type that holds address: AAAA for an IPv6 one, else A.
char type_for(const std::string& address) { return address.find(':') == std::string::npos ? 1 : 28; }

// A DNS query for the record of that type (A or AAAA) of name.
std::string query_for(const std::string& name, char type = 1) {
  std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::istringstream labels(name);
  for (std::string label; std::getline(labels, label, '.');) q += static_cast<char>(label.size()) + label;
  return q + std::string("\x00\x00", 2) + type + std::string("\x00\x01", 2);
}

// An upstream server on 127.0.0.2:53 answering A and AAAA queries from its
// table, until it goes.
class Upstream {
 public:
  explicit Upstream(std::map<std::string, std::string> table)
      : table_(std::move(table)), fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.2", &at.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~Upstream() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

 private:
  void serve() {
    char buffer[512];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    for (ssize_t n; (n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size)) > 12;
         size = sizeof from) {
      const std::string query(buffer, static_cast<std::size_t>(n));
      for (const auto& [name, address] : table_) {
        const char type = type_for(address);
        const std::string question = query_for(name, type).substr(12);
        if (query.compare(12, question.size(), question) != 0) continue;
        unsigned char data[16] = {};
        const std::size_t length = type == 1 ? 4 : 16;
        inet_pton(type == 1 ? AF_INET : AF_INET6, address.c_str(), data);
        std::string answer = query.substr(0, 12 + question.size());
        answer[2] = '\x81';
        answer[3] = '\x80';
        answer[7] = 1;
        answer[11] = 0;  // no additional records
        answer += std::string("\xc0\x0c\x00", 3) + type + std::string("\x00\x01\x00\x00\x00\x3c\x00", 7) +
                  static_cast<char>(length);
        answer.append(reinterpret_cast<const char*>(data), length);
        sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
      }
    }
  }
  std::map<std::string, std::string> table_;
  int fd_;
  std::thread thread_;
};

// The address dnsmasq on 127.0.0.3 answers for name, of that record type
// (A or AAAA); empty for none.
std::string resolve(const std::string& name, char type = 1) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval wait{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.3", &to.sin_addr);
  const std::string q = query_for(name, type);
  sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  unsigned char buffer[512];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  close(fd);
  const ssize_t size = type == 1 ? 4 : 16;
  if (n < 12 + size || buffer[7] == 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(type == 1 ? AF_INET : AF_INET6, buffer + n - size, text, sizeof text);
  return text;
}

class Render : public testing::WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    settings_store::set_value("walled_garden_enabled", false);
  }
};

const std::string DEFAULT_FILE =
    "# Quillet SBC \u2014 dnsmasq config (managed by quillet-admin)\n"
    "#\n"
    "# DO NOT EDIT BY HAND \u2014 this file is regenerated whenever the operator\n"
    "# changes LAN-side settings from the admin /system page. Any manual\n"
    "# edits will be lost on the next save.\n"
    "#\n"
    "# Rendered by SBC v1.0.0 at 2023-11-14 22:13:20 UTC\n"
    "\n"
    "interface=eth0.10\n"
    "bind-dynamic\n"
    "\n"
    "# DHCP pool \u2014 operator-configurable via /system \u2192 DHCP Pool (Bucket C.2).\n"
    "# class_minor_for_ip() in services/common/shaper/shaper.cpp derives a per-client\n"
    "# tc class minor from the last octet, so the pool range bounds the\n"
    "# tc class ID space.\n"
    "dhcp-range=10.0.10.100,10.0.10.250,12h\n"
    "\n"
    "# Answers to devices without an address go by broadcast: a unicast one would first write\n"
    "# the address beside whatever MAC the message names into the box's neighbour table.\n"
    "dhcp-broadcast\n"
    "\n"
    "# DHCP options handed to customers via their lease.\n"
    "dhcp-option=option:router,10.0.10.1\n"
    "dhcp-option=option:dns-server,10.0.10.1\n"
    "\n"
    "# Upstream DNS forwarders (Bucket C.4 \u2014 operator-configurable).\n"
    "# dnsmasq caches replies so this doubles as a local resolver cache.\n"
    "no-resolv\n"
    "server=8.8.8.8\n"
    "server=8.8.4.4\n"
    "# No upstream name may point into the box's own networks, nor at the box itself.\n"
    "bogus-nxdomain=10.0.10.0/24\n"
    "bogus-nxdomain=127.0.0.0/8\n"
    "bogus-nxdomain=0.0.0.0/8\n"
    "bogus-nxdomain=169.254.0.0/16\n"
    "bogus-nxdomain=::1/128\n"
    "bogus-nxdomain=::/128\n"
    "bogus-nxdomain=fe80::/10\n"
    "bogus-nxdomain=::ffff:0.0.0.0/96\n"
    "\n"
    "# Log dnsmasq via journald (its default).\n"
    "log-async\n";

TEST_F(Render, DefaultsGiveTheBareFileWithoutTheMissingLanPort) {
  const std::string text = render();
  EXPECT_EQ(text, DEFAULT_FILE);
  EXPECT_EQ(lines_of(text).size(), 42u);
  EXPECT_EQ(dnsmasq_test(text), "");
  // The same state within one second renders the same text.
  EXPECT_EQ(render(), text);
}

TEST_F(Render, PresentLanPortAndOtherSettingsReachTheHead) {
  testkit::add_veth("eth1", "eth1peer");
  settings_store::set_value("lan_subnet", "192.168.50.0/24");
  settings_store::set_value("lan_dhcp_pool_start", "192.168.50.20");
  settings_store::set_value("lan_dhcp_pool_end", "192.168.50.99");
  settings_store::set_value("lan_dhcp_lease_hours", "48");
  settings_store::set_value("lan_dns_upstream", "1.1.1.1, 9.9.9.9, 8.8.8.8");
  const std::string text = render();
  const Strings lines = lines_of(text);
  EXPECT_EQ(lines[8], "interface=eth1");
  EXPECT_EQ(lines[15], "dhcp-range=192.168.50.20,192.168.50.99,48h");
  EXPECT_EQ(lines[22], "dhcp-option=option:router,192.168.50.1");
  EXPECT_EQ(lines[23], "dhcp-option=option:dns-server,192.168.50.1");
  EXPECT_EQ(lines_from(text, 27), (Strings{"no-resolv", "server=1.1.1.1", "server=9.9.9.9", "server=8.8.8.8",
                                           "# No upstream name may point into the box's own networks, nor at the box itself.",
                                           "bogus-nxdomain=192.168.50.0/24", "bogus-nxdomain=127.0.0.0/8",
                                           "bogus-nxdomain=0.0.0.0/8", "bogus-nxdomain=169.254.0.0/16",
                                           "bogus-nxdomain=::1/128", "bogus-nxdomain=::/128",
                                           "bogus-nxdomain=fe80::/10", "bogus-nxdomain=::ffff:0.0.0.0/96", "",
                                           "# Log dnsmasq via journald (its default).", "log-async"}));
  EXPECT_EQ(dnsmasq_test(text), "");
}

TEST_F(Render, WalledGardenLeaseAndSegmentBlocks) {
  settings_store::set_value("walled_garden_enabled", true);
  settings_store::set_value("walled_garden_domains", "shop.example");
  static_leases::add("aa:bb:cc:dd:ee:01", "10.0.10.20", "ESP VENDO 1");
  remote_units::_insert_row(11);

  const std::string text = render();
  const Strings tail = lines_from(text, 39);
  ASSERT_EQ(tail.size(), 18u) << text;
  EXPECT_EQ(tail[0], "");
  EXPECT_EQ(tail[1].rfind("#", 0), 0u);
  EXPECT_NE(tail[1].find("1"), std::string::npos);
  EXPECT_EQ(Strings(tail.begin() + 2, tail.end()),
            (Strings{
                "nftset=/shop.example/4#inet#quillet#walled_garden",
                "",
                "# Static DHCP reservations (1 configured).",
                "dhcp-host=aa:bb:cc:dd:ee:01,10.0.10.20,ESP-VENDO-1",
                "",
                "# === Sub-vendo customer VLANs (1 configured) \u2014 multi-vendo Topology B ===",
                "",
                "# Sub-vendo VLAN 11 (eth0.11) \u2014 10.0.11.0/24",
                "interface=eth0.11",
                "dhcp-range=set:lan11,10.0.11.100,10.0.11.250,12h",
                "dhcp-option=tag:lan11,option:router,10.0.11.1",
                "dhcp-option=tag:lan11,option:dns-server,10.0.11.1",
                "bogus-nxdomain=10.0.11.0/24",
                "",
                "# Log dnsmasq via journald (its default).",
                "log-async",
            }));
  EXPECT_EQ(lines_of(text)[8], "interface=eth0.10");
  EXPECT_EQ(dnsmasq_test(text), "");
}

TEST_F(Render, LeasesThatAreNotWhatTheyClaimAreSkipped) {
  insert_lease_raw("aa:bb:cc:dd:ee:01", "10.0.10.5", "!!!");
  insert_lease_raw("  ", "10.0.10.6", "blank mac");
  insert_lease_raw("aa:bb:cc:dd:ee:07", " ", "blank address");
  insert_lease_raw("aa:bb:cc:dd:ee", "10.0.10.8", "short mac");
  insert_lease_raw("aa:bb:cc:dd:ee:09", "10.0.10.9\ndhcp-range=1.2.3.4,1.2.3.5", "injected");
  insert_lease_raw("aa:bb:cc:dd:ee:10", "10.0.10.300", "bad octet");
  insert_lease_raw(" AA:BB:CC:DD:EE:11 ", " 10.0.10.11 ", "ok");
  testkit::LogCapture log;
  const std::string text = render();
  EXPECT_EQ(lines_from(text, 39), (Strings{"", "# Static DHCP reservations (2 configured).",
                                           "dhcp-host=aa:bb:cc:dd:ee:01,10.0.10.5",
                                           "dhcp-host=AA:BB:CC:DD:EE:11,10.0.10.11,ok", "",
                                           "# Log dnsmasq via journald (its default).", "log-async"}));
  EXPECT_EQ(text.find("1.2.3.4"), std::string::npos);
  int warnings = 0;
  for (const auto& line : log.lines())
    warnings += line.rfind("WARNING dnsmasq render: skipping reservation", 0) == 0;
  EXPECT_EQ(warnings, 3) << log.text();
  EXPECT_EQ(dnsmasq_test(text), "");
}

TEST_F(Render, EverySkippedLeaseLeavesNoBlock) {
  insert_lease_raw("", "10.0.10.6", "");
  insert_lease_raw("aa:bb:cc:dd:ee:07", "", "");
  EXPECT_EQ(render(), DEFAULT_FILE);
}

TEST_F(Render, SegmentWithItsOwnPoolKeepsTheLanLeaseTime) {
  settings_store::set_value("lan_dhcp_lease_hours", "6");
  remote_units::_insert_row(12);
  remote_units::_insert_row(11);
  remote_units::set_pool(12, 20, 60);
  const Strings tail = lines_from(render(), 40);
  EXPECT_EQ(tail[0], "# === Sub-vendo customer VLANs (2 configured) \u2014 multi-vendo Topology B ===");
  EXPECT_EQ(tail[4], "dhcp-range=set:lan11,10.0.11.100,10.0.11.250,6h");
  EXPECT_EQ(tail[11], "dhcp-range=set:lan12,10.0.12.20,10.0.12.60,6h");
}

TEST_F(Render, SegmentThatCannotBeHandledDropsTheWholeBlock) {
  remote_units::_insert_row(11);
  {
    auto conn = db::open_db(false);
    conn->execute("INSERT INTO remote_units(vlan, subnet, created_at) VALUES (300, 'x', 0)");
    conn->commit();
  }
  static_leases::add("aa:bb:cc:dd:ee:01", "10.0.10.20", "");
  testkit::LogCapture log;
  const std::string text = render();
  EXPECT_EQ(text.find("Sub-vendo"), std::string::npos) << text;
  EXPECT_NE(text.find("dhcp-host=aa:bb:cc:dd:ee:01,10.0.10.20\n"), std::string::npos);
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_EQ(log.lines()[0].rfind("WARNING dnsmasq render: sub-vendo read failed (continuing with none): ", 0), 0u);
}

}  // namespace
}  // namespace quillet::dnsmasq_writer

namespace quillet::dnsmasq_writer {
namespace {

// The file's resolver lines, served by the real dnsmasq against an
// upstream: a name answered with an address of the box's LAN or of a
// segment, or with one that reaches the box itself (its WAN address, the
// loopback, link-local, an IPv4 address in IPv6 form) is refused (a page
// under it could act as the box's own); other answers, private ones
// included, pass.
TEST_F(Render, UpstreamNamesCannotPointIntoTheBoxsOwnNetworks) {
  remote_units::_insert_row(11);
  testkit::add_veth("eth0", "eth0peer");
  testkit::set_address("eth0", "203.0.113.7/24");
  testkit::set_address("lo", "2001:db8::7/128");
  std::string conf;
  for (const auto& line : lines_of(render()))
    for (const char* kept : {"no-resolv", "bogus-nxdomain="})
      if (line.rfind(kept, 0) == 0) conf += line + "\n";
  const std::string dir = testkit::scratch_dir();
  conf += "listen-address=127.0.0.3\nbind-interfaces\nserver=127.0.0.2\nno-hosts\npid-file=" + dir + "/dnsmasq.pid\n";
  std::ofstream(dir + "/resolver.conf") << conf;
  const Upstream upstream({{"rebound.example", "10.0.10.1"},
                           {"unit.example", "10.0.11.2"},
                           {"wan.example", "203.0.113.7"},
                           {"loopback.example", "127.0.0.1"},
                           {"loopback2.example", "127.45.0.9"},
                           {"zero.example", "0.0.0.0"},
                           {"linklocal4.example", "169.254.10.1"},
                           {"mapped.example", "::ffff:10.0.10.1"},
                           {"mappedwan.example", "::ffff:203.0.113.7"},
                           {"linklocal.example", "fe80::1"},
                           {"loopback6.example", "::1"},
                           {"wan6.example", "2001:db8::7"},
                           {"router.example", "192.168.1.9"},
                           {"neighbour.example", "203.0.113.8"},
                           {"shop.example", "93.184.216.34"},
                           {"shop6.example", "2001:db8::8"}});
  const auto started = command::run({"dnsmasq", "--conf-file=" + dir + "/resolver.conf"}, std::chrono::seconds(10));
  ASSERT_TRUE(started.ok()) << started.err << started.error << conf;
  EXPECT_EQ(resolve("shop.example"), "93.184.216.34");
  EXPECT_EQ(resolve("router.example"), "192.168.1.9");
  EXPECT_EQ(resolve("neighbour.example"), "203.0.113.8");
  EXPECT_EQ(resolve("shop6.example", 28), "2001:db8::8");
  for (const char* name : {"rebound.example", "unit.example", "wan.example", "loopback.example", "loopback2.example",
                           "zero.example", "linklocal4.example"})
    EXPECT_EQ(resolve(name), "") << name;
  for (const char* name :
       {"mapped.example", "mappedwan.example", "linklocal.example", "loopback6.example", "wan6.example"})
    EXPECT_EQ(resolve(name, 28), "") << name;
  pid_t pid = 0;
  std::ifstream(dir + "/dnsmasq.pid") >> pid;
  ASSERT_GT(pid, 0);
  kill(pid, SIGTERM);
}

}  // namespace
}  // namespace quillet::dnsmasq_writer
