// The trees and client classes with the real tc on veths named like the
// box's ports. This kernel has no fw classifier and no police action, so
// the upload filters and PPP policing fail here and are checked as command
// vectors in shaper_test.cpp instead.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "state_db/state_db.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/command.h"
#include "platform/db.h"
#include "shaper/shaper.h"
#include "test_segments.h"

namespace quillet::shaper {
namespace {

using testing::add_segment;

struct TcClass {
  std::string parent, rate, ceil;
  bool operator==(const TcClass&) const = default;
};

void PrintTo(const TcClass& c, std::ostream* os) { *os << "{" << c.parent << " " << c.rate << " " << c.ceil << "}"; }

std::string tc(const std::vector<std::string>& args) {
  command::Argv argv{"/usr/sbin/tc"};
  argv.insert(argv.end(), args.begin(), args.end());
  return command::run(argv, std::chrono::seconds(5)).out;
}

// HTB classes of dev by class id.
std::map<std::string, TcClass> classes(const std::string& dev) {
  static const std::regex re(R"(class htb (1:[0-9a-f]+) (?:root|parent (\S+)).*? rate (\S+) ceil (\S+))");
  std::map<std::string, TcClass> out;
  const std::string text = tc({"class", "show", "dev", dev});
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = {(*it)[2].matched ? (*it)[2].str() : "root", (*it)[3], (*it)[4]};
  return out;
}

// The u32 filters of dev: handle to flow id.
std::multimap<std::string, std::string> u32_filters(const std::string& dev) {
  static const std::regex re(R"(fh (800::[0-9a-f]+) .*?flowid (\S+))");
  std::multimap<std::string, std::string> out;
  const std::string text = tc({"filter", "show", "dev", dev});
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.emplace((*it)[1], (*it)[2]);
  return out;
}

// Packets that class_id of dev has sent.
long sent_packets(const std::string& dev, const std::string& class_id) {
  const std::regex re("class htb " + class_id + " [^\\n]*\\n Sent \\d+ bytes (\\d+) pkt");
  const std::string text = tc({"-s", "class", "show", "dev", dev});
  std::smatch m;
  return std::regex_search(text, m, re) ? std::stol(m[1]) : -1;
}

// Packets the root qdisc of dev has sent: a root deleted and added again
// starts over from 0.
long root_sent_packets(const std::string& dev) {
  static const std::regex re(R"(qdisc htb 1: root [^\n]*\n Sent \d+ bytes (\d+) pkt)");
  const std::string text = tc({"-s", "qdisc", "show", "dev", dev});
  std::smatch m;
  return std::regex_search(text, m, re) ? std::stol(m[1]) : -1;
}

// count datagrams to ip, leaving with priority (what the box's firewall
// sets on the box's own packets to a customer network).
// The priority the firewall gives a paying device's packets: its class.
constexpr unsigned class_priority(unsigned minor) { return 0x10000 | minor; }

void send_udp(const std::string& ip, int count, unsigned priority = 0) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  const char payload[64] = {};
  for (int i = 0; i < count; ++i)
    sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  close(fd);
}

std::vector<std::string> level_lines(const testkit::LogCapture& log, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.rfind(level + " ", 0) == 0) out.push_back(l);
  return out;
}

void veth(const std::string& name, const std::string& peer) {
  testkit::add_veth(name, peer);
  testkit::link_up(name);
  testkit::link_up(peer);
}

// The priority the box's firewall gives what the box itself sends to a
// customer network, other than to a paying client: its class on every
// download tree.
constexpr unsigned BOX_PRIORITY = 0x1ff00;

class RealTc : public ::testing::Test {
 protected:
  void SetUp() override {
    state_db::init_db();  // the settings the LAN interface is read from
    veth("eth0", "wan0");
    veth("eth1", "lan0");
    veth("eth0.11", "seg11");
    testkit::set_address("eth1", "10.0.10.1/24");
  }
};

TEST_F(RealTc, RunnerToleratesTheKernelsDefaultRoot) {
  EXPECT_EQ(_run_tc({"qdisc", "del", "dev", "eth1", "root"}, true), "");
  try {
    _run_tc({"qdisc", "del", "dev", "eth1", "root"});
    ADD_FAILURE() << "no error";
  } catch (const ShaperError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("tc failed: ", 0), 0u) << what;
    EXPECT_NE(what.find("Cannot delete qdisc with handle of zero"), std::string::npos) << what;
  }
  EXPECT_EQ(_run_tc({"qdisc", "del", "dev", "eth7", "root"}, true), "");
}

TEST_F(RealTc, TreesOnEverySegmentAndTheWan) {
  add_segment(11);
  add_segment(12, 30000, 5000);  // its interface does not exist
  // Trees as older releases left them: the default class under the total,
  // and beside it; the box's own class beside the total.
  for (const auto& [dev, default_parent] : {std::pair{"eth1", "1:1"}, std::pair{"eth0.11", "1:"}}) {
    tc({"qdisc", "add", "dev", dev, "root", "handle", "1:", "htb", "default", "ffff"});
    tc({"class", "add", "dev", dev, "parent", "1:", "classid", "1:1", "htb", "rate", "8mbit"});
    tc({"class", "add", "dev", dev, "parent", default_parent, "classid", "1:ffff", "htb", "rate", "8mbit"});
  }
  tc({"class", "add", "dev", "eth1", "parent", "1:", "classid", "1:ff00", "htb", "rate", "8mbit"});
  testkit::LogCapture log;
  setup_root_qdiscs(50000, 20000);
  setup_root_qdiscs(50000, 20000);  // over existing roots

  EXPECT_EQ(classes("eth1"), (std::map<std::string, TcClass>{{"1:1", {"root", "50Mbit", "50Mbit"}},
                                                             {"1:ffff", {"1:1", "8Kbit", "50Mbit"}},
                                                             {"1:ff00", {"1:1", "2500Kbit", "50Mbit"}}}));
  EXPECT_EQ(classes("eth0.11"), classes("eth1"));
  EXPECT_EQ(classes("eth0"), (std::map<std::string, TcClass>{{"1:1", {"root", "20Mbit", "20Mbit"}},
                                                             {"1:ffff", {"1:1", "8Kbit", "20Mbit"}},
                                                             {"1:100", {"1:1", "6666Kbit", "20Mbit"}},
                                                             {"1:200", {"1:1", "5Mbit", "5Mbit"}}}));
  const std::string missing = "ERROR tc download setup on eth0.12 (vlan 12) failed: tc failed: Cannot find device "
                              "\"eth0.12\"";
  EXPECT_EQ(level_lines(log, "ERROR"), (std::vector<std::string>{missing, missing}));
  EXPECT_TRUE(is_initialized());
  EXPECT_TRUE(is_initialized("eth0"));
  EXPECT_TRUE(is_initialized("eth0.11"));
  EXPECT_FALSE(is_initialized("eth0.12"));
  EXPECT_FALSE(is_initialized("wan0"));
  for (const char* dev : {"eth1", "eth0", "eth0.11", "eth0.12"}) EXPECT_TRUE(list_client_classes(dev).empty()) << dev;

  testkit::LogCapture teardown_log;
  tear_down_qdiscs();
  for (const char* dev : {"eth1", "eth0", "eth0.11"}) EXPECT_FALSE(is_initialized(dev)) << dev;
  EXPECT_TRUE(level_lines(teardown_log, "WARNING").empty());
}

// A client's download class is chosen by the priority the firewall gives
// its packets, never by an address filter; one removed takes with it the
// address filter the release before gave it.
TEST_F(RealTc, RemovingOneClientKeepsTheOthers) {
  setup_root_qdiscs(50000, 20000);
  testkit::plant_neighbour("10.0.10.150", "02:00:00:00:01:50", "eth1");
  testkit::plant_neighbour("10.0.10.151", "02:00:00:00:01:51", "eth1");
  add_client_class("10.0.10.150", 5000, 2000);
  add_client_class("10.0.10.151", 4000, 1000);
  EXPECT_TRUE(u32_filters("eth1").empty());
  ASSERT_TRUE(command::run({"/usr/sbin/tc", "filter", "replace", "dev", "eth1", "protocol", "ip", "parent", "1:",
                            "prio", "1", "handle", "800::96", "u32", "match", "ip", "dst", "10.0.10.150/32", "flowid",
                            "1:96"},
                           std::chrono::seconds(5))
                  .ok());

  remove_client_class("10.0.10.150");
  EXPECT_TRUE(u32_filters("eth1").empty());
  EXPECT_EQ(list_client_classes(), (std::vector<ClientClassEntry>{{"1:97", 151, "8Kbit", "4Mbit"}}));
  EXPECT_EQ(list_client_classes("eth0"), (std::vector<ClientClassEntry>{{"1:97", 151, "8Kbit", "1Mbit"}}));

  // The remaining client's traffic still lands in its class; the removed
  // one's in the default class.
  send_udp("10.0.10.151", 5, class_priority(0x97));
  EXPECT_GE(sent_packets("eth1", "1:97"), 5);
  send_udp("10.0.10.150", 3, class_priority(0x96));
  EXPECT_GE(sent_packets("eth1", "1:ffff"), 3);

  testkit::LogCapture log;
  remove_client_class("10.0.10.150");  // already gone
  EXPECT_TRUE(level_lines(log, "WARNING").empty());
  EXPECT_EQ(level_lines(log, "INFO"), std::vector<std::string>{"INFO unshaped 10.0.10.150 (class 1:96, vlan=None)"});
}

// Whatever hangs beside the customers' leaves under their parent, other than
// a remote unit's fair share and the box's own class, is guaranteed no more
// than a customer is: unclassified traffic (the default class) never
// outranks a paying customer's plan. What the box itself sends to devices
// that do not pay (the priority its firewall sets) has a class of its own
// under the total, guaranteed a twentieth of it; what goes to a customer on
// its connections (the priority of its class) is the customer's.
TEST_F(RealTc, TheDefaultClassTakesNoCustomersShare) {
  // Only the datagrams below leave unclassified: not the router
  // solicitations and multicast reports of a link just brought up.
  std::ofstream("/proc/sys/net/ipv6/conf/eth1/disable_ipv6") << "1\n";
  add_segment(11);
  testkit::plant_neighbour("10.0.10.150", "02:00:00:00:01:50", "eth1");
  testkit::plant_neighbour("10.0.10.160", "02:00:00:00:01:60", "eth1");
  setup_root_qdiscs(50000, 20000);
  add_client_class("10.0.10.150", 50000, 20000);
  add_client_class("10.0.11.100", 50000, 20000, 11);
  const std::pair<std::string, std::string> leaves[] = {{"eth1", "1:96"}, {"eth0.11", "1:164"}, {"eth0", "1:96"},
                                                        {"eth0", "1:164"}};
  for (const auto& [dev, leaf] : leaves) {
    const auto tree = classes(dev);
    ASSERT_TRUE(tree.count(leaf)) << dev << " " << leaf;
    ASSERT_TRUE(tree.count("1:ffff")) << dev;
    const std::string parent = tree.at(leaf).parent;
    EXPECT_EQ(tree.at("1:ffff").parent, "1:1") << dev;
    for (const auto& [id, c] : tree) {
      const auto minor = std::stoll(id.substr(2), nullptr, 16);
      const bool customer = minor != 0xffff && (minor & 0xff) > 1;
      const bool fair_share = dev == "eth0" && (minor & 0xff) == 0;
      if (c.parent == parent && !customer && !fair_share && id != "1:ff00") {
        EXPECT_EQ(c.rate, "8Kbit") << dev << " " << id;
      }
    }
    if (dev != "eth0") {
      EXPECT_EQ(tree.at("1:ff00"), (TcClass{"1:1", "2500Kbit", "50Mbit"})) << dev;
    }
  }
  const struct {
    std::string what, to;
    unsigned priority;
    std::string class_id;
  } cases[] = {
      {"the box's own answer to a device without a class", "10.0.10.160", BOX_PRIORITY, "1:ff00"},
      {"the customer's download, or the box's own answer to it", "10.0.10.150", class_priority(0x96), "1:96"},
      {"unclassified", "10.0.10.160", 0, "1:ffff"},
  };
  for (const auto& c : cases) {
    const long before = sent_packets("eth1", c.class_id);
    send_udp(c.to, 3, c.priority);
    EXPECT_EQ(sent_packets("eth1", c.class_id), before + 3) << c.what;
  }
}

// A bandwidth change rebuilds the trees in place: the roots are never
// deleted and every class they keep goes on with its counters (the totals,
// the default and box classes, the customers' classes and filters), the
// totals and fair shares take the new caps, and the parent of a remote unit
// that is gone goes.
TEST_F(RealTc, ARebuildChangesTheTreesInPlace) {
  add_segment(11);
  add_segment(12);
  testkit::plant_neighbour("10.0.10.151", "02:00:00:00:01:51", "eth1");
  testkit::plant_neighbour("10.0.10.160", "02:00:00:00:01:60", "eth1");
  setup_root_qdiscs(50000, 20000);
  add_client_class("10.0.10.151", 5000, 2000);
  add_client_class("10.0.11.100", 3000, 1000, 11);
  send_udp("10.0.10.151", 5, class_priority(0x97));
  send_udp("10.0.10.160", 4);
  send_udp("10.0.10.160", 3, BOX_PRIORITY);
  const long root_before = root_sent_packets("eth1");
  ASSERT_GE(root_before, 12);
  const std::map<std::string, long> counted = {{"1:1", 12}, {"1:97", 5}, {"1:ffff", 4}, {"1:ff00", 3}};
  for (const auto& [id, least] : counted) EXPECT_GE(sent_packets("eth1", id), least) << id;

  auto conn = db::open_db(false);
  conn->execute("DELETE FROM remote_units WHERE vlan = 12");
  conn->commit();
  setup_root_qdiscs(30000, 10000);

  EXPECT_GE(root_sent_packets("eth1"), root_before);
  for (const auto& [id, least] : counted) EXPECT_GE(sent_packets("eth1", id), least) << id;
  EXPECT_EQ(list_client_classes("eth1"), (std::vector<ClientClassEntry>{{"1:97", 151, "8Kbit", "5Mbit"}}));
  EXPECT_EQ(list_client_classes("eth0.11"), (std::vector<ClientClassEntry>{{"1:164", 356, "8Kbit", "3Mbit"}}));
  const auto lan = classes("eth1");
  EXPECT_EQ(lan.at("1:1"), (TcClass{"root", "30Mbit", "30Mbit"}));
  EXPECT_EQ(lan.at("1:ffff"), (TcClass{"1:1", "8Kbit", "30Mbit"}));
  EXPECT_EQ(lan.at("1:ff00"), (TcClass{"1:1", "1500Kbit", "30Mbit"}));
  const auto wan = classes("eth0");
  EXPECT_EQ(wan.at("1:1"), (TcClass{"root", "10Mbit", "10Mbit"}));
  EXPECT_EQ(wan.at("1:100"), (TcClass{"1:1", "5Mbit", "10Mbit"}));
  EXPECT_EQ(wan.at("1:97"), (TcClass{"1:1", "8Kbit", "2Mbit"}));
  EXPECT_EQ(wan.at("1:164"), (TcClass{"1:100", "8Kbit", "1Mbit"}));
  EXPECT_FALSE(wan.count("1:200"));
}

// Trees are built from the LAN interface and the segments: with either
// unreadable (the settings table or the registry gone) a rebuild changes no
// tree, rather than build the default LAN's and drop the segments' parents.
TEST_F(RealTc, UnreadableSettingsOrSegmentsChangeNoTree) {
  add_segment(11);
  setup_root_qdiscs(50000, 20000);
  const auto trees = [] { return std::vector{classes("eth0"), classes("eth1"), classes("eth0.11")}; };
  const auto built = trees();
  ASSERT_TRUE(built[0].count("1:100"));
  for (const char* table : {"config", "remote_units"}) {
    SCOPED_TRACE(table);
    const std::string name = table;
    auto conn = db::open_db(false);
    conn->execute("ALTER TABLE " + name + " RENAME TO " + name + "_away");
    conn->commit();
    setup_root_qdiscs(30000, 10000);
    EXPECT_EQ(trees(), built);
    conn->execute("ALTER TABLE " + name + "_away RENAME TO " + name);
    conn->commit();
  }
}

// One tc process runs every command of a batch and tells which failed:
// the answers line up with the commands, what ignore_existing allows is no
// failure, and a failure stops nothing after it.
TEST_F(RealTc, ABatchTellsEachCommandsFailure) {
  setup_root_qdiscs(50000, 20000);
  const auto failed = _run_tc_batch(
      {{"class", "add", "dev", "eth1", "parent", "1:", "classid", "1:1", "htb", "rate", "50mbit"},
       {"class", "replace", "dev", "eth1", "parent", "1:1", "classid", "2:96", "htb", "rate", "8kbit"},
       {"class", "del", "dev", "eth9", "classid", "1:96"},
       {"class", "replace", "dev", "eth1", "parent", "1:1", "classid", "1:97", "htb", "rate", "8kbit", "ceil",
        "3000kbit"}},
      true);
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_FALSE(failed[0]) << *failed[0];  // exists
  ASSERT_TRUE(failed[1]);
  EXPECT_TRUE(failed[1]->starts_with("tc failed: ")) << *failed[1];
  EXPECT_NE(failed[1]->find("Invalid argument"), std::string::npos) << *failed[1];
  EXPECT_FALSE(failed[2]) << *failed[2];  // no such device
  EXPECT_FALSE(failed[3]) << *failed[3];
  EXPECT_EQ(classes("eth1").at("1:97"), (TcClass{"1:1", "8Kbit", "3Mbit"}));

  const auto strict = _run_tc_batch({{"class", "del", "dev", "eth9", "classid", "1:96"}});
  ASSERT_TRUE(strict[0]);
  EXPECT_NE(strict[0]->find("eth9"), std::string::npos) << *strict[0];

  // A word that would read as more than itself runs nothing at all.
  for (const std::string word : {"eth1\nqdisc del dev eth1 root", "eth1 root", "eth1#", "\"eth1\""}) {
    EXPECT_THROW(_run_tc_batch({{"qdisc", "del", "dev", "eth0", "root"}, {"class", "show", "dev", word}}),
                 ShaperError)
        << word;
    EXPECT_TRUE(is_initialized("eth0")) << word;
    EXPECT_TRUE(is_initialized("eth1")) << word;
  }
}

// The download class's queue holds 200 ms of its ceiling (the kernel's
// own, 1,000 frames, would hold seconds of it), and changes with it.
TEST_F(RealTc, ReAddTakesNewCeilings) {
  setup_root_qdiscs(50000, 20000);
  const auto queue = [] { return _run_tc({"qdisc", "show", "dev", "eth1", "parent", "1:97"}); };
  add_client_class("10.0.10.151", 5000, 2000);
  EXPECT_NE(queue().find("qdisc pfifo 97: parent 1:97 limit 82p"), std::string::npos) << queue();
  add_client_class("10.0.10.151", 3000, 500);
  EXPECT_EQ(list_client_classes("eth1"), (std::vector<ClientClassEntry>{{"1:97", 151, "8Kbit", "3Mbit"}}));
  EXPECT_EQ(list_client_classes("eth0"), (std::vector<ClientClassEntry>{{"1:97", 151, "8Kbit", "500Kbit"}}));
  EXPECT_NE(queue().find("qdisc pfifo 97: parent 1:97 limit 49p"), std::string::npos) << queue();
}

TEST_F(RealTc, RemoteUnitClientHangsUnderItsParent) {
  add_segment(11);
  add_segment(12);
  setup_root_qdiscs(50000, 20000);
  testkit::LogCapture log;
  add_client_class("10.0.11.100", 3000, 1000, 11);
  add_client_class("10.0.12.101", 3000, 1000, 12);  // eth0.12 is missing: download ends silently

  EXPECT_EQ(classes("eth0.11").at("1:164"), (TcClass{"1:1", "8Kbit", "3Mbit"}));
  const auto wan = classes("eth0");
  EXPECT_EQ(wan.at("1:164"), (TcClass{"1:100", "8Kbit", "1Mbit"}));
  EXPECT_EQ(wan.at("1:265"), (TcClass{"1:200", "8Kbit", "1Mbit"}));
  for (const auto& line : level_lines(log, "WARNING"))
    EXPECT_EQ(line.find("download"), std::string::npos) << line;
  EXPECT_EQ(level_lines(log, "INFO").back(), "INFO shaping 10.0.12.101 \u2192 1:265 (vlan=12): down=3000 kbps up=1000 kbps");

  remove_client_class("10.0.11.100", 11);
  EXPECT_FALSE(classes("eth0.11").count("1:164"));
  EXPECT_FALSE(classes("eth0").count("1:164"));
  EXPECT_TRUE(u32_filters("eth0.11").empty());
}

TEST_F(RealTc, LanOnItsFallbackInterface) {
  ASSERT_TRUE(command::run({"/usr/sbin/ip", "link", "del", "eth1"}, std::chrono::seconds(5)).ok());
  veth("eth0.10", "mgmt0");
  setup_root_qdiscs(50000, 20000);
  EXPECT_TRUE(is_initialized());
  EXPECT_EQ(classes("eth0.10").at("1:1"), (TcClass{"root", "50Mbit", "50Mbit"}));
  add_client_class("10.0.10.120", 2000, 1000);
  EXPECT_EQ(list_client_classes(), (std::vector<ClientClassEntry>{{"1:78", 120, "8Kbit", "2Mbit"}}));
}

TEST_F(RealTc, PppDownloadShaping) {
  veth("ppp0", "peer-ppp0");
  shape_ppp_iface("ppp0", 5000, 0);
  EXPECT_EQ(classes("ppp0"), (std::map<std::string, TcClass>{{"1:10", {"root", "5Mbit", "5Mbit"}}}));
  shape_ppp_iface("ppp0", 3000, 0);
  EXPECT_EQ(classes("ppp0"), (std::map<std::string, TcClass>{{"1:10", {"root", "3Mbit", "3Mbit"}}}));
  unshape_ppp_iface("ppp0");
  EXPECT_FALSE(is_initialized("ppp0"));
}

TEST_F(RealTc, PppInterfaceGone) {
  testkit::LogCapture log;
  shape_ppp_iface("ppp9", 5000, 2000);
  unshape_ppp_iface("ppp9");
  EXPECT_EQ(level_lines(log, "WARNING"), std::vector<std::string>{
                                             "WARNING ppp download shaping on ppp9 failed: tc failed: Cannot find "
                                             "device \"ppp9\""});
  EXPECT_EQ(level_lines(log, "INFO"), std::vector<std::string>{"INFO shaped ppp ppp9: down=5000 up=2000 kbps"});
}

}  // namespace
}  // namespace quillet::shaper
