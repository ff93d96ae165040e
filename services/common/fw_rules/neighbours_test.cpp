#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <sys/resource.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "fw_rules/fw_rules.h"
#include "fw_rules/test_seams.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/command.h"

namespace quillet::fw_rules {

void PrintTo(const Neighbour& n, std::ostream* out) {
  *out << "{" << n.dst << ", " << n.lladdr << ", 0x" << std::hex << n.state << std::dec << ", proto " << int{n.protocol} << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using testkit::LogCapture;

void ip(const command::Argv& args, const std::string& input = {}) {
  command::Argv argv{"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = command::run(argv, std::chrono::seconds(10), input);
  if (!r.ok()) throw std::runtime_error("ip failed: " + r.err + r.error);
}

// What `ip -j neigh show dev <dev>` prints, read back into entries; no
// value when ip fails.
std::optional<std::vector<Neighbour>> ip_listing(const std::string& dev) {
  const auto r = command::run({"/usr/sbin/ip", "-j", "neigh", "show", "dev", dev}, std::chrono::seconds(10));
  if (!r.ok()) return std::nullopt;
  const std::map<std::string, std::uint16_t> bits = {
      {"INCOMPLETE", NUD_INCOMPLETE}, {"REACHABLE", NUD_REACHABLE}, {"STALE", NUD_STALE}, {"DELAY", NUD_DELAY},
      {"PROBE", NUD_PROBE},           {"FAILED", NUD_FAILED},       {"NOARP", NUD_NOARP}, {"PERMANENT", NUD_PERMANENT}};
  std::vector<Neighbour> out;
  for (const auto& entry : nlohmann::json::parse(r.out)) {
    Neighbour n{.dst = entry.value("dst", ""),
                .lladdr = entry.value("lladdr", ""),
                .protocol = static_cast<std::uint8_t>(std::stoi(entry.value("protocol", "0")))};
    for (const auto& name : entry.value("state", nlohmann::json::array())) n.state |= bits.at(name);
    out.push_back(n);
  }
  return out;
}

std::vector<std::string> dsts(const std::vector<Neighbour>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.dst);
  return out;
}

// eth1 holds every kind of entry, eth0.11 one address of eth1's with
// another MAC, eth2 nothing planted; eth9 does not exist.
//
// The FAILED and INCOMPLETE ones are marked learned from outside: the
// kernel's neighbour table is shared by every namespace, and once the other
// cases running beside this one fill it past its first collection threshold,
// its collector drops a plain FAILED entry at its next pass, and an
// INCOMPLETE one turns FAILED seconds after it is planted. Entries learned
// from outside keep their state and are never collected.
void lan_with_neighbours() {
  testkit::add_veth("eth1", "c1");
  testkit::set_address("eth1", "10.0.10.1/24");
  testkit::plant_neighbour("10.0.10.5", "AA:BB:CC:00:00:05", "eth1", "stale");
  testkit::plant_neighbour("10.0.10.6", "aa:bb:cc:00:00:06", "eth1", "reachable");
  ip({"neigh", "replace", "10.0.10.7", "lladdr", "aa:bb:cc:00:00:07", "dev", "eth1", "nud", "failed", "extern_learn"});
  ip({"neigh", "replace", "10.0.10.8", "lladdr", "aa:bb:cc:00:00:08", "dev", "eth1", "nud", "incomplete", "extern_learn"});
  // ip hides plain NOARP and NONE entries, but not ones learned from outside.
  testkit::plant_neighbour("10.0.10.9", "aa:bb:cc:00:00:09", "eth1", "noarp");
  ip({"neigh", "add", "10.0.10.10", "dev", "eth1", "nud", "none", "extern_learn"});
  ip({"neigh", "add", "10.0.10.11", "lladdr", "aa:bb:cc:00:00:11", "dev", "eth1", "nud", "noarp", "extern_learn"});
  ip({"neigh", "add", "10.0.10.12", "dev", "eth1", "nud", "none"});
  testkit::plant_neighbour("2001:db8:0:0::1:0", "aa:bb:cc:00:00:61", "eth1", "permanent");
  testkit::plant_neighbour("fe80::1", "AA:BB:CC:00:00:62", "eth1", "reachable");
  ip({"neigh", "replace", "fe80::2", "lladdr", "aa:bb:cc:00:00:63", "dev", "eth1", "nud", "failed", "extern_learn"});

  testkit::add_veth("eth0.11", "c11");
  // One that says who made it.
  ip({"neigh", "add", "10.0.10.5", "lladdr", "aa:bb:cc:00:11:05", "dev", "eth0.11", "nud", "permanent", "protocol",
      "250"});
  testkit::plant_neighbour("10.0.11.7", "aa:bb:cc:00:11:07", "eth0.11", "stale");

  testkit::add_veth("eth2", "c2");
}

// eth3: enough entries for a dump of several datagrams.
void many_neighbours_on_eth3() {
  testkit::add_veth("eth3", "c3");
  std::string batch;
  for (int i = 0; i < 400; ++i)
    batch += "neigh add 10.0." + std::to_string(20 + i / 200) + "." + std::to_string(i % 200) +
             " lladdr 02:00:00:00:01:" + fmt::format("{:02x}", i % 256) + " dev eth3 nud permanent\n";
  ip({"-batch", "-"}, batch);
}

TEST(Neighbours, ListsWhatIpPrints) {
  lan_with_neighbours();
  struct Case {
    std::string dev;
    std::vector<std::string> shown;  // the dsts ip prints, in any order
  };
  const Case cases[] = {
      {"eth1",
       {"10.0.10.5", "10.0.10.6", "10.0.10.7", "10.0.10.8", "10.0.10.10", "10.0.10.11", "2001:db8::1:0", "fe80::1",
        "fe80::2"}},
      {"eth0.11", {"10.0.10.5", "10.0.11.7"}},
      {"eth2", {}},
  };
  for (const auto& c : cases) {
    const auto printed = ip_listing(c.dev);
    ASSERT_TRUE(printed) << c.dev;
    EXPECT_THAT(dsts(*printed), UnorderedElementsAreArray(c.shown)) << c.dev;
    // The same entries; their order may differ, since the kernel's table is
    // shared by every namespace and rehashed as it grows between two dumps.
    EXPECT_THAT(neighbours(c.dev), UnorderedElementsAreArray(*printed)) << c.dev;
  }
  many_neighbours_on_eth3();
  const auto many = ip_listing("eth3");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 400u);
  // Unordered for the same reason as above: other namespaces' tests grow the
  // shared table between the two dumps.
  EXPECT_THAT(neighbours("eth3"), UnorderedElementsAreArray(*many));
  EXPECT_EQ(ip_listing("eth9"), std::nullopt);
  EXPECT_THAT(neighbours("eth9"), IsEmpty());
}

TEST(Neighbours, PlantedEntriesOnTheLan) {
  lan_with_neighbours();
  many_neighbours_on_eth3();
  struct Case {
    std::string ip, dev;
    std::optional<std::string> mac;
  };
  const Case cases[] = {
      {"10.0.10.5", "eth1", "aa:bb:cc:00:00:05"},
      {"10.0.10.6", "eth1", "aa:bb:cc:00:00:06"},
      {"10.0.10.7", "eth1", std::nullopt},   // FAILED
      {"10.0.10.8", "eth1", std::nullopt},   // INCOMPLETE
      {"10.0.10.9", "eth1", std::nullopt},   // NOARP, not shown by ip
      {"10.0.10.10", "eth1", std::nullopt},  // no lladdr
      {"10.0.10.11", "eth1", "aa:bb:cc:00:00:11"},
      {"10.0.10.12", "eth1", std::nullopt},
      {"10.0.10.13", "eth1", std::nullopt},
      {"010.0.10.5", "eth1", std::nullopt},
      {"10.0.10.5/32", "eth1", std::nullopt},
      {"10.0.11.7", "eth1", std::nullopt},  // eth0.11's
      {"2001:db8::1:0", "eth1", "aa:bb:cc:00:00:61"},
      {"2001:db8:0:0::1:0", "eth1", std::nullopt},
      {"fe80::1", "eth1", "aa:bb:cc:00:00:62"},
      {"FE80::1", "eth1", std::nullopt},
      {"fe80::2", "eth1", std::nullopt},
      {"10.0.10.5", "eth0.11", "aa:bb:cc:00:11:05"},
      {"10.0.11.7", "eth0.11", "aa:bb:cc:00:11:07"},
      {"10.0.21.99", "eth3", "02:00:00:00:01:2b"},
      {"10.0.10.5", "eth2", std::nullopt},
      {"10.0.10.5", "eth9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_mac_for_ip(c.ip, c.dev), c.mac) << c.ip << " on " << c.dev;
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.6"), "aa:bb:cc:00:00:06");

  EXPECT_THAT(get_arp_macs("eth1"), ElementsAre("aa:bb:cc:00:00:05", "aa:bb:cc:00:00:06", "aa:bb:cc:00:00:11",
                                                "aa:bb:cc:00:00:61", "aa:bb:cc:00:00:62"));
  EXPECT_EQ(get_arp_macs(), get_arp_macs("eth1"));
  EXPECT_THAT(get_arp_macs("eth0.11"), ElementsAre("aa:bb:cc:00:11:05", "aa:bb:cc:00:11:07"));
  EXPECT_EQ(get_arp_macs("eth3").size(), 256u);
  EXPECT_THAT(get_arp_macs("eth2"), IsEmpty());
}

TEST(Neighbours, EmptyTable) {
  testkit::add_veth("eth1", "c0");
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.5"), std::nullopt);
  EXPECT_THAT(get_arp_macs(), IsEmpty());
  // An empty table is a reading; only a table that cannot be read is none.
  EXPECT_EQ(read_arp_macs("eth1"), std::set<std::string>{});
  EXPECT_EQ(read_neighbours("eth1"), std::vector<Neighbour>{});
}

// The table is read without ip: the portal asks on every page.
TEST(Neighbours, AnswersWithoutTheTool) {
  lan_with_neighbours();
  fw_test::hide_sbin();
  LogCapture log;
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.5", "eth1"), "aa:bb:cc:00:00:05");
  EXPECT_THAT(get_arp_macs("eth0.11"), ElementsAre("aa:bb:cc:00:11:05", "aa:bb:cc:00:11:07"));
  EXPECT_EQ(read_arp_macs("eth0.11"), get_arp_macs("eth0.11"));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(Neighbours, UnknownInterface) {
  LogCapture log;
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.5", "eth9"), std::nullopt);
  EXPECT_THAT(get_arp_macs("eth9"), IsEmpty());
  EXPECT_THAT(log.lines(), ElementsAre("DEBUG neigh lookup of 10.0.10.5 on eth9 failed: No such device",
                                       "DEBUG neigh dump for eth9 failed: No such device"));
  EXPECT_EQ(read_arp_macs("eth9"), std::nullopt);
  EXPECT_EQ(read_neighbours("eth9"), std::nullopt);
}

TEST(Neighbours, UnreadableTable) {
  lan_with_neighbours();
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit none{.rlim_cur = 0, .rlim_max = files.rlim_max};
  // Debug lines stay off: with no descriptor left the sanitizers cannot
  // check the formatting. The failure is no louder than debug.
  LogCapture log(logging::Level::Info);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const auto mac = lookup_mac_for_ip("10.0.10.5", "eth1");
  const auto macs = get_arp_macs("eth1");
  const auto entries = neighbours("eth1");
  const auto reading = read_arp_macs("eth1");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(reading, std::nullopt);
  EXPECT_EQ(mac, std::nullopt);
  EXPECT_THAT(macs, IsEmpty());
  EXPECT_THAT(entries, IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.5", "eth1"), "aa:bb:cc:00:00:05");
}

// A device whose entry is gone or failed, answering ARP 0.3 s late: the
// kernel is asked for it and its own MAC awaited; an address nobody holds,
// or an interface that is not there, gives none once the wait is over.
TEST(Neighbours, ResolvesAnAddressTheTableHasNoUsableEntryFor) {
  testkit::add_lan_client("phone");
  const auto link =
      command::run({"/usr/sbin/ip", "-n", "phone", "-j", "link", "show", "phone0"}, std::chrono::seconds(10));
  const std::string phone_mac = nlohmann::json::parse(link.out)[0]["address"].get<std::string>();
  testkit::LateArpAnswers late("phone", "phone0", phone_mac, "10.0.10.25", std::chrono::milliseconds(300));
  struct Case {
    const char* what;
    std::function<void()> before;
    std::string ip, iface;
    std::optional<std::string> mac;
  };
  const Case cases[] = {
      {"entry flushed", [] { ip({"neigh", "flush", "dev", "eth1"}); }, "10.0.10.25", "eth1", phone_mac},
      {"entry failed, naming a MAC of before",
       [] { testkit::plant_neighbour("10.0.10.25", "aa:bb:cc:00:00:99", "eth1", "failed"); }, "10.0.10.25", "eth1",
       phone_mac},
      {"nobody there", [] {}, "10.0.10.77", "eth1", std::nullopt},
      {"no such interface", [] {}, "10.0.10.25", "eth9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    EXPECT_EQ(lookup_mac_for_ip(c.ip, c.iface), std::nullopt);
    EXPECT_EQ(resolve_mac_for_ip(c.ip, c.iface, std::chrono::milliseconds(1500)), c.mac);
  }
  EXPECT_GE(late.answered(), 2);
}

}  // namespace
}  // namespace quillet::fw_rules
