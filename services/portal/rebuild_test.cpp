#include "portal/rebuild.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "client_shaping/client_shaping.h"
#include "device_census/device_census.h"
#include "fw_rules/fw_rules.h"
#include "platform/command.h"
#include "box_fixture.h"
#include "log_capture.h"
#include "write_lock.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"
#include "shaper/shaper.h"

namespace quillet::quillet_portal {
namespace {

using namespace box_fixture;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using Classes = std::map<std::string, std::string>;

// The rebuilt trees at the fixture's caps, without any client class.
const Classes LAN_TREE = {{"1:1", "root 40Mbit"}, {"1:ffff", "1:1 40Mbit"}, {"1:ff00", "1:1 40Mbit"}};
const Classes WAN_TREE = {{"1:1", "root 10Mbit"}, {"1:ffff", "1:1 10Mbit"}, {"1:200", "1:1 10Mbit"}};

// Log lines holding fragment.
std::vector<std::string> with(const testkit::LogCapture& log, const std::string& fragment) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.find(fragment) != std::string::npos) out.push_back(line);
  return out;
}

// The box's ports with the rule file just loaded (no run-time chain yet),
// segment 12 registered, total caps 40000 down and 10000 up.
class Rebuild : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    box_ports();
    remote_units::_insert_row(12);
    settings_store::set_value("portal_bandwidth_total_wan_down_kbps", 40000);
    settings_store::set_value("portal_bandwidth_total_wan_up_kbps", 10000);
    load_rule_file();
  }
  // What a previous run or a request handler left: a shaped client that is no longer entitled.
  static void leftover_client() {
    fw_rules::reset_client_mark_chain();
    fw_rules::reset_tether_chain();
    shaper::setup_root_qdiscs(50000, 20000);
    client_shaping::_apply_shaping("02:00:00:00:00:77", "10.0.10.77");
  }
};

TEST_F(Rebuild, WithoutActiveDevicesChainsAreEmptyAndTreesBare) {
  ASSERT_FALSE(chain_exists("client_mark"));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "chains missing" : "leftovers from an earlier run");
    if (run == 1) leftover_client();
    testkit::LogCapture log;

    _setup_bandwidth_tree();

    EXPECT_TRUE(chain_exists("client_mark"));
    EXPECT_TRUE(chain_exists("tether_watch"));
    EXPECT_THAT(chain_rules("client_mark"), IsEmpty());
    EXPECT_THAT(chain_rules("tether_watch"), IsEmpty());
    EXPECT_EQ(tc_classes("eth1"), LAN_TREE);
    EXPECT_EQ(tc_classes("eth0.12"), LAN_TREE);
    EXPECT_EQ(tc_classes("eth0"), WAN_TREE);
    EXPECT_THAT(with(log, "tc reconcile"),
                ElementsAre("INFO tc reconcile: re-shaped 0 active vouchers (total down=40000 up=10000 kbps)",
                            "INFO tc reconcile: re-shaped 0 active grants"));
  }
}

TEST_F(Rebuild, PresentDevicesOfActiveVouchersAreAdmittedAndShaped) {
  testkit::plant_neighbour("10.0.12.50", "02:00:00:00:12:50", "eth0.12");
  testkit::plant_neighbour("10.0.10.30", "02:00:00:00:0a:bc", "eth1");
  testkit::plant_neighbour("10.0.10.40", "02:00:00:00:00:40", "eth1");
  testkit::plant_neighbour("10.0.10.50", "02:00:00:00:00:50", "eth1");
  testkit::plant_neighbour("10.0.10.51", "02:00:00:00:00:51", "eth1");
  add_voucher({"ON-SEGMENT", "02:00:00:00:12:50"});
  add_voucher({"OFFLINE", "02:00:00:00:00:99"});
  add_voucher({"UPPER", "02:00:00:00:0A:BC"});
  add_voucher({"TWICE-1", "02:00:00:00:00:40"});
  add_voucher({"TWICE-2", "02:00:00:00:00:40"});
  add_voucher({.code = "PAUSED", .mac = "02:00:00:00:00:50", .status = "paused"});
  add_voucher({.code = "PENDING", .mac = "02:00:00:00:00:51", .status = "pending"});
  add_voucher({"UNBOUND", ""});
  testkit::LogCapture log;

  _setup_bandwidth_tree();

  EXPECT_THAT(authorized_macs(), UnorderedElementsAre(Pair("02:00:00:00:12:50", 30), Pair("02:00:00:00:0a:bc", 30),
                                                      Pair("02:00:00:00:00:40", 30)));
  EXPECT_EQ(tc_classes("eth0.12")["1:232"], "1:1 5Mbit");
  EXPECT_EQ(tc_classes("eth1")["1:1e"], "1:1 5Mbit");
  EXPECT_EQ(tc_classes("eth1")["1:28"], "1:1 5Mbit");
  EXPECT_FALSE(tc_classes("eth1").count("1:32"));  // paused
  EXPECT_FALSE(tc_classes("eth1").count("1:33"));  // pending
  EXPECT_EQ(chain_rules("client_mark").size(), 3u);
  EXPECT_THAT(chain_rules("client_mark"), Contains(::testing::AllOf(HasSubstr("iifname \"eth0.12\" "), HasSubstr("\"mark:10.0.12.50:"))));
  EXPECT_EQ(with(log, "INFO shaping 10.0.12.50 ").size(), 1u);
  EXPECT_EQ(with(log, "INFO shaping 10.0.10.40 ").size(), 1u);  // one device, counted for each row
  EXPECT_THAT(log.lines(), Contains("INFO authorized MAC 02:00:00:00:0a:bc for 30 seconds"));
  EXPECT_THAT(with(log, "tc reconcile"),
              ElementsAre("INFO tc reconcile: re-shaped 4 active vouchers (total down=40000 up=10000 kbps)",
                          "INFO tc reconcile: re-shaped 0 active grants"));
}

// With the settings unreadable a rebuild is no decision: the trees, the
// customers' classes and their marks stay as the last rebuild left them,
// not rebuilt at the default caps.
TEST_F(Rebuild, UnreadableSettingsChangeNoTreeClassOrMark) {
  testkit::plant_neighbour("10.0.10.30", "02:00:00:00:0a:bc", "eth1");
  add_voucher({"SHAPED", "02:00:00:00:0a:bc"});
  _setup_bandwidth_tree();
  const auto state = [] {
    return std::tuple{tc_classes("eth1"), tc_classes("eth0.12"), tc_classes("eth0"), chain_rules("client_mark")};
  };
  const auto shaped = state();
  ASSERT_EQ(std::get<0>(shaped).at("1:1e"), "1:1 5Mbit");
  sql("ALTER TABLE config RENAME TO config_away");
  testkit::LogCapture log;
  _setup_bandwidth_tree();
  EXPECT_EQ(state(), shaped);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("the setting portal_bandwidth_total_wan_down_kbps could not be read: "
                                              "no such table: config")));
  sql("ALTER TABLE config_away RENAME TO config");
}

// A device of an active voucher that lost its entry (a reboot) gets it back
// only once its loss of access is on record, its minute moved by the time
// without access, counted from its last renewal: while another process
// holds the database the device stays out, for the session service to let
// in once it can write that down, and nothing is billed meanwhile.
TEST_F(Rebuild, ADeviceThatLostItsEntryComesBackOnlyWithItsLossOnRecord) {
  testkit::plant_neighbour("10.0.10.40", "02:00:00:00:00:40", "eth1");
  add_voucher({"BACK", "02:00:00:00:00:40"});
  sql("UPDATE vouchers SET minute_began_ms = ?, present_at_ms = ? WHERE code = 'BACK'",
      {(NOW - 50) * 1000, (NOW - 40) * 1000});
  {
    testkit::WriteLockElsewhere held;
    testkit::LogCapture log;
    _setup_bandwidth_tree();
    EXPECT_THAT(authorized_macs(), IsEmpty());
    EXPECT_THAT(log.lines(), Contains(HasSubstr("WARNING loss of access of 1 device(s) not on record, they stay out "
                                                "for now: database is locked")));
  }
  EXPECT_EQ(voucher_column("BACK", "minute_began_ms").as_int(), (NOW - 50) * 1000);
  _setup_bandwidth_tree();
  EXPECT_THAT(authorized_macs(), ElementsAre(Pair("02:00:00:00:00:40", 30)));
  // 10 s of its minute served before its last renewal; none since.
  EXPECT_EQ(voucher_column("BACK", "minute_began_ms").as_int(), (NOW - 10) * 1000);
  EXPECT_EQ(voucher_column("BACK", "present_at_ms").as_int(), NOW * 1000);
}

// The time without access of a device found without its entry counts from
// its last renewal when the entry cannot have run out by itself (found
// within its lease, or gone with its table: a flushed ruleset), else from
// the end of its lease; a loss already on record counts from the moment it
// is on record up to, so a second record of it moves nothing twice. The
// device's renewal is on record once it is back in. A device that kept its
// entry while a chain or the table was emptied inside lost its access after
// the last moment the rules were found running, however recent its renewal
// (its loss on record counts from where that record is up to), and a grant
// billed beyond that moment gets the seconds back.
// A voucher's running minute and a grant's last billed second beside it
// move alike.
TEST_F(Rebuild, ALossCountsFromTheMomentTheEntryCanHaveGone) {
  const std::vector<std::string> RULESET = {"flush", "ruleset"};
  const std::vector<std::string> FORWARD = {"flush", "chain", "inet", "quillet", "forward"};
  const std::vector<std::string> TABLE = {"flush", "table", "inet", "quillet"};
  // rules_ran_s: the entries stay and the rules were last found running
  // then. The grant's billed second is grant_seen_s (its used seconds 100);
  // its last billed second afterwards is began_after_s unless told.
  struct Case {
    const char* what;
    std::vector<std::string> flush;
    std::optional<std::int64_t> rules_ran_s;
    std::optional<std::int64_t> lease_ends_s;
    std::int64_t began_after_s;
    std::int64_t grant_seen_s = NOW - 50;
    std::optional<std::int64_t> grant_seen_after_s = std::nullopt;
    std::int64_t grant_used_after = 100;
  };
  const Case cases[] = {
      {"its lease ran out 20 s ago", {}, std::nullopt, NOW - 20, NOW - 30},
      {"found within its lease", {}, std::nullopt, NOW + 10, NOW - 10},
      {"gone with its table, lease ran out 20 s ago", RULESET, std::nullopt, NOW - 20, NOW - 10},
      {"its loss on record 40 s ago", {}, std::nullopt, std::nullopt, NOW - 10},
      {"its loss on record 40 s ago, gone with its table", RULESET, std::nullopt, std::nullopt, NOW - 10},
      {"kept, the forward chain emptied", FORWARD, NOW - 25, NOW + 10, NOW - 25},
      {"kept, the table emptied", TABLE, NOW - 25, NOW + 10, NOW - 25},
      {"kept, its loss on record 40 s ago, the rules found running before", FORWARD, NOW - 45, std::nullopt,
       NOW - 10},
      {"kept, the grant billed 20 s past the rules' last run", TABLE, NOW - 25, NOW + 10, NOW - 25, NOW - 5, NOW, 80},
  };
  const auto grant_column = [](const std::string& column) {
    return db::open_db(true)->execute("SELECT * FROM client_grants WHERE name = 'GBACK'").fetchone()->get_int(column);
  };
  testkit::plant_neighbour("10.0.10.40", "02:00:00:00:00:40", "eth1");
  testkit::plant_neighbour("10.0.10.41", "02:00:00:00:00:41", "eth1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM vouchers");
    sql("DELETE FROM client_grants");
    fw_rules::remove_authorized_mac("02:00:00:00:00:40");
    fw_rules::remove_authorized_mac("02:00:00:00:00:41");
    const db::Value lease = c.lease_ends_s ? db::Value(*c.lease_ends_s * 1000) : db::Value();
    add_voucher({"BACK", "02:00:00:00:00:40"});
    sql("UPDATE vouchers SET minute_began_ms = ?, present_at_ms = ?, lease_ends_ms = ? WHERE code = 'BACK'",
        {(NOW - 50) * 1000, (NOW - 40) * 1000, lease});
    add_grant({.vlan = 10, .name = "GBACK", .mac = "02:00:00:00:00:41", .used_s = 100, .last_seen_at = c.grant_seen_s});
    sql("UPDATE client_grants SET present_at_ms = ?, lease_ends_ms = ? WHERE name = 'GBACK'",
        {(NOW - 40) * 1000, lease});
    if (c.rules_ran_s) {
      fw_rules::add_authorized_mac("02:00:00:00:00:40", 30);
      fw_rules::add_authorized_mac("02:00:00:00:00:41", 30);
      rules_found_running(*c.rules_ran_s * 1000);
    }
    if (!c.flush.empty()) {
      std::vector<std::string> argv{"/usr/sbin/nft"};
      argv.insert(argv.end(), c.flush.begin(), c.flush.end());
      ASSERT_TRUE(command::run(argv, 10s).ok());
    }

    _setup_data_plane();

    EXPECT_THAT(authorized_macs(),
                ElementsAre(Pair("02:00:00:00:00:40", 30), Pair("02:00:00:00:00:41", 30)));
    EXPECT_EQ(voucher_column("BACK", "minute_began_ms").as_int(), c.began_after_s * 1000);
    EXPECT_EQ(voucher_column("BACK", "present_at_ms").as_int(), NOW * 1000);
    EXPECT_EQ(voucher_column("BACK", "lease_ends_ms").as_int(), (NOW + 30) * 1000);
    EXPECT_EQ(grant_column("last_seen_at"), c.grant_seen_after_s.value_or(c.began_after_s));
    EXPECT_EQ(grant_column("used_s"), c.grant_used_after);
    EXPECT_EQ(grant_column("present_at_ms"), NOW * 1000);
    EXPECT_EQ(grant_column("lease_ends_ms"), (NOW + 30) * 1000);
  }
}

TEST_F(Rebuild, PresentDevicesOfActiveGrantsAreAdmittedAndShaped) {
  testkit::plant_neighbour("10.0.12.60", "02:00:00:00:12:60", "eth0.12");
  testkit::plant_neighbour("10.0.10.61", "02:00:00:00:00:61", "eth1");
  add_grant({.vlan = 12, .name = "ACTIVE", .mac = "02:00:00:00:12:60"});
  add_grant({.vlan = 12, .name = "PAUSED", .mac = "02:00:00:00:00:61", .status = "paused"});
  add_grant({.vlan = 12, .name = "IDLE", .mac = "", .status = "idle"});
  fw_rules::reset_client_mark_chain();
  fw_rules::reset_tether_chain();
  shaper::setup_root_qdiscs(40000, 10000);
  client_shaping::_apply_shaping("02:00:00:00:12:60", "10.0.12.60");  // shaped when it connected
  testkit::LogCapture log;

  _setup_bandwidth_tree();

  EXPECT_THAT(authorized_macs(), ElementsAre(Pair("02:00:00:00:12:60", 30)));
  EXPECT_THAT(chain_rules("client_mark"),
              ElementsAre("iifname \"eth0.12\" ether saddr 02:00:00:00:12:60 counter packets 0 bytes 0 meta mark "
                          "set 0x0000023c ct mark set meta mark comment \"mark:10.0.12.60:572\""));
  EXPECT_EQ(chain_rules("tether_watch").size(), 2u);
  EXPECT_EQ(tc_classes("eth0.12")["1:23c"], "1:1 5Mbit");
  EXPECT_EQ(tc_classes("eth0")["1:23c"], "1:200 2Mbit");
  EXPECT_FALSE(tc_classes("eth1").count("1:3d"));
  EXPECT_THAT(with(log, "tc reconcile"),
              ElementsAre("INFO tc reconcile: re-shaped 0 active vouchers (total down=40000 up=10000 kbps)",
                          "INFO tc reconcile: re-shaped 1 active grants"));
}

// A device the neighbour table knows by IPv6 alone has no client address:
// the rebuild passes it by and still admits and shapes the voucher and the
// grant beside it.
TEST_F(Rebuild, DeviceKnownByIpv6AloneNeverStopsTheRebuild) {
  testkit::plant_neighbour("fe80::a", "02:00:00:00:00:0a", "eth1");
  testkit::plant_neighbour("10.0.10.30", "02:00:00:00:00:30", "eth1");
  testkit::plant_neighbour("10.0.12.60", "02:00:00:00:12:60", "eth0.12");
  add_voucher({"IPV6-ONLY", "02:00:00:00:00:0a"});
  add_voucher({"IPV4", "02:00:00:00:00:30"});
  add_grant({.vlan = 12, .name = "GRANT", .mac = "02:00:00:00:12:60"});
  testkit::LogCapture log;

  _setup_bandwidth_tree();

  EXPECT_THAT(authorized_macs(),
              UnorderedElementsAre(Pair("02:00:00:00:00:30", 30), Pair("02:00:00:00:12:60", 30)));
  EXPECT_EQ(tc_classes("eth1")["1:1e"], "1:1 5Mbit");
  EXPECT_EQ(tc_classes("eth0.12")["1:23c"], "1:1 5Mbit");
  EXPECT_EQ(chain_rules("client_mark").size(), 2u);
  EXPECT_THAT(with(log, "reconcile"),
              ElementsAre("INFO tc reconcile: re-shaped 1 active vouchers (total down=40000 up=10000 kbps)",
                          "INFO tc reconcile: re-shaped 1 active grants"));
}

// Every device of an active code or grant keeps its mark rule, its class
// map entry and its classes through a rebuild, whether the neighbour table
// knows it then or not: one idle since the table was flushed (a dnsmasq
// restart) is found at the address it connected from, or at its lease.
// Only one the box knows no address of at all goes unshaped.
TEST_F(Rebuild, EveryPayingDeviceIsShapedWhereverTheBoxKnowsItsAddress) {
  std::filesystem::create_directories(std::filesystem::path(device_census::LEASE_FILE).parent_path());
  std::ofstream(device_census::LEASE_FILE) << (NOW + 3600) << " 02:00:00:00:00:45 10.0.10.45 leased *\n";
  testkit::plant_neighbour("10.0.10.30", "02:00:00:00:00:30", "eth1");
  add_voucher({.code = "PRESENT", .mac = "02:00:00:00:00:30", .client_ip = "10.0.10.30"});
  add_voucher({.code = "IDLE", .mac = "02:00:00:00:00:40", .client_ip = "10.0.10.40"});
  add_voucher({.code = "LEASED", .mac = "02:00:00:00:00:45"});
  add_voucher({.code = "NOWHERE", .mac = "02:00:00:00:00:99"});
  add_grant({.vlan = 12, .name = "IDLE-GRANT", .mac = "02:00:00:00:12:60"});
  sql("UPDATE client_grants SET client_ip = '10.0.12.60'");
  _setup_bandwidth_tree();
  // The idle ones in the set, as they kept their entries through the flush.
  for (const char* mac : {"02:00:00:00:00:40", "02:00:00:00:00:45", "02:00:00:00:12:60"})
    fw_rules::add_authorized_mac(mac, 30);

  for (const char* run : {"after the first rebuild", "after a second one"}) {
    SCOPED_TRACE(run);
    _setup_bandwidth_tree();
    const auto marks = chain_rules("client_mark");
    for (const char* rule : {"mark:10.0.10.30:30", "mark:10.0.10.40:40", "mark:10.0.10.45:45", "mark:10.0.12.60:572"})
      EXPECT_THAT(marks, Contains(HasSubstr(rule)));
    EXPECT_EQ(marks.size(), 4u);
    const std::string map = nft({"list", "map", "inet", "quillet", "client_classes"});
    for (const char* element : {"0x0000001e : 1:1e", "0x00000028 : 1:28", "0x0000002d : 1:2d", "0x0000023c : 1:23c"})
      EXPECT_THAT(map, HasSubstr(element));
    for (const char* id : {"1:1e", "1:28", "1:2d"}) EXPECT_EQ(tc_classes("eth1")[id], "1:1 5Mbit") << id;
    EXPECT_EQ(tc_classes("eth0.12")["1:23c"], "1:1 5Mbit");
    for (const char* id : {"1:1e", "1:28", "1:2d", "1:23c"}) EXPECT_TRUE(tc_classes("eth0").count(id)) << id;
    EXPECT_EQ(chain_rules("tether_watch").size(), 8u);
  }
  // Only the present one was let in by the rebuild itself; nobody left the set.
  EXPECT_EQ(authorized_macs().size(), 4u);
  std::filesystem::remove(device_census::LEASE_FILE);
}

// What the rebuild goes by that cannot be read fails it whole: the marks,
// the map, the counters and the classes stay as they were, not rebuilt
// for the default LAN, without the segments' devices or without anyone.
TEST_F(Rebuild, AFailedReadChangesNothing) {
  struct Case {
    const char* what;
    const char* broken;
    const char* mended;
  };
  const Case cases[] = {
      {"the segment list", "ALTER TABLE remote_units RENAME TO remote_units_away",
       "ALTER TABLE remote_units_away RENAME TO remote_units"},
      {"the LAN settings", "ALTER TABLE config RENAME TO config_away", "ALTER TABLE config_away RENAME TO config"},
      {"the voucher table", "ALTER TABLE vouchers RENAME TO vouchers_away",
       "ALTER TABLE vouchers_away RENAME TO vouchers"},
      {"the grant table", "ALTER TABLE client_grants RENAME TO client_grants_away",
       "ALTER TABLE client_grants_away RENAME TO client_grants"},
  };
  testkit::plant_neighbour("10.0.10.30", "02:00:00:00:00:30", "eth1");
  testkit::plant_neighbour("10.0.12.60", "02:00:00:00:12:60", "eth0.12");
  add_voucher({.code = "V1", .mac = "02:00:00:00:00:30", .client_ip = "10.0.10.30"});
  add_grant({.vlan = 12, .name = "G1", .mac = "02:00:00:00:12:60"});
  _setup_bandwidth_tree();
  const std::string shaped = data_plane() + nft({"list", "map", "inet", "quillet", "client_classes"});
  ASSERT_THAT(shaped, HasSubstr("mark:10.0.12.60:572"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql(c.broken);
    _setup_bandwidth_tree();
    sql(c.mended);
    EXPECT_EQ(data_plane() + nft({"list", "map", "inet", "quillet", "client_classes"}), shaped);
  }
}

// Sends count datagrams from the box's own stack to ip.
void send_udp(const std::string& ip, int count) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  const char payload[64] = {};
  for (int i = 0; i < count; ++i)
    sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  close(fd);
}

// A bandwidth change (the rebuild a SIGHUP runs) leaves every class it
// keeps in place with its counters: the total, the default class, the box's
// own class and an entitled device's classes. It takes the new totals and
// removes the classes of a device that is no longer entitled.
TEST_F(Rebuild, ABandwidthChangeKeepsTheEntitledInPlace) {
  leftover_client();
  testkit::plant_neighbour("10.0.10.30", "02:00:00:00:00:30", "eth1");
  testkit::plant_neighbour("10.0.10.99", "02:00:00:00:00:99", "eth1");
  add_voucher({"V1", "02:00:00:00:00:30"});
  _setup_bandwidth_tree();
  forward_to("eth1", "10.0.10.30", 5, 0x1001e);  // the device's, as its mark gives them
  forward_to("eth1", "10.0.10.99", 4);  // a device without a class
  send_udp("10.0.10.99", 3);            // the box's own answers
  const std::map<std::string, long> counted = {{"1:1", 12}, {"1:1e", 5}, {"1:ffff", 4}, {"1:ff00", 3}};
  for (const auto& [id, least] : counted) ASSERT_GE(sent_packets("eth1", id), least) << id;

  settings_store::set_value("portal_bandwidth_total_wan_down_kbps", 30000);
  _setup_bandwidth_tree();

  for (const auto& [id, least] : counted) EXPECT_GE(sent_packets("eth1", id), least) << id;
  EXPECT_EQ(tc_classes("eth1"), (Classes{{"1:1", "root 30Mbit"},
                                         {"1:ffff", "1:1 30Mbit"},
                                         {"1:ff00", "1:1 30Mbit"},
                                         {"1:1e", "1:1 5Mbit"}}));
  EXPECT_FALSE(tc_classes("eth0").count("1:4d"));
  EXPECT_EQ(tc_classes("eth0")["1:1e"], "1:1 2Mbit");
}

TEST_F(Rebuild, ClientMarkChainThatCannotBeCreated) {
  leftover_client();
  testkit::plant_neighbour("10.0.10.30", "02:00:00:00:00:30", "eth1");
  add_voucher({"V1", "02:00:00:00:00:30"});
  // Every run that names the chain refused: the rebuild's transaction, then the reset and the mark rules.
  wrap_tool("/usr/sbin/nft", "case \"$*\" in list*) ;; '-f -'|*client_mark*) echo 'Error: refused' >&2; exit 1;; esac");
  testkit::LogCapture log;

  _setup_bandwidth_tree();

  EXPECT_THAT(with(log, "chain reset"),
              ElementsAre("WARNING nft client_mark chain reset failed: nft failed: Error: refused"));
  // tether_watch is not attempted, and neither chain is emptied: the leftover rules stay.
  EXPECT_THAT(with(log, "nft add chain inet quillet tether_watch"), IsEmpty());
  EXPECT_THAT(chain_rules("client_mark"), Contains(HasSubstr("\"mark:10.0.10.77:")));
  EXPECT_THAT(chain_rules("tether_watch"), Contains(HasSubstr("tether-own:10.0.10.77")));
  // Trees and clients are rebuilt all the same.
  EXPECT_EQ(tc_classes("eth1")["1:1"], "root 40Mbit");
  EXPECT_FALSE(tc_classes("eth1").count("1:4d"));
  EXPECT_EQ(tc_classes("eth1")["1:1e"], "1:1 5Mbit");
  EXPECT_THAT(authorized_macs(), ElementsAre(Pair("02:00:00:00:00:30", 30)));
  EXPECT_THAT(with(log, "tc reconcile: re-shaped 1 active vouchers"), Not(IsEmpty()));
}

// An unreadable table is no decision: whoever was shaped stays so, the
// leftover client too, and nobody new is let in.
TEST_F(Rebuild, AnUnreadableTableLeavesEveryClientAsItWas) {
  struct Case {
    const char* table;
    const char* warning;
  };
  const Case cases[] = {
      {"vouchers", "WARNING active-voucher reconcile read failed: no such table: vouchers"},
      {"client_grants", "WARNING active-grant reconcile read failed: no such table: client_grants"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    leftover_client();
    testkit::plant_neighbour("10.0.10.30", "02:00:00:00:00:30", "eth1");
    add_voucher({"V1", "02:00:00:00:00:30"});
    sql(std::string("ALTER TABLE ") + c.table + " RENAME TO away");
    testkit::LogCapture log;

    _setup_bandwidth_tree();

    sql(std::string("ALTER TABLE away RENAME TO ") + c.table);
    sql("DELETE FROM vouchers");
    EXPECT_THAT(with(log, "reconcile"), ElementsAre(c.warning));
    EXPECT_THAT(chain_rules("client_mark"), ElementsAre(HasSubstr("\"mark:10.0.10.77:")));
    EXPECT_EQ(chain_rules("tether_watch").size(), 2u);
    EXPECT_EQ(tc_classes("eth1")["1:4d"], "1:1 5Mbit");
    EXPECT_THAT(authorized_macs(), IsEmpty());
  }
}

TEST_F(Rebuild, DeviceRefusedByTheFirewallIsStillShapedAndCounted) {
  testkit::plant_neighbour("10.0.10.30", "02:00:00:00:00:30", "eth1");
  testkit::plant_neighbour("10.0.10.31", "02:00:00:00:00:31", "eth1");
  add_voucher({"REFUSED", "02:00:00:00:00:30"});
  add_voucher({"FINE", "02:00:00:00:00:31"});
  // The rebuild's one transaction refused with it, then its own step.
  wrap_tool("/usr/sbin/nft",
            "case \"$*\" in *authorized_macs*02:00:00:00:00:30*) echo 'Error: refused' >&2; exit 1;; esac");
  testkit::LogCapture log;

  _setup_bandwidth_tree();

  EXPECT_THAT(with(log, "step by step"), ElementsAre(HasSubstr("rebuild of 2 clients' rules in one transaction")));
  EXPECT_THAT(with(log, "reconcile"),
              ElementsAre("WARNING reconcile re-auth failed (mac=02:00:00:00:00:30): nft failed: Error: refused",
                          "INFO tc reconcile: re-shaped 2 active vouchers (total down=40000 up=10000 kbps)",
                          "INFO tc reconcile: re-shaped 0 active grants"));
  EXPECT_THAT(authorized_macs(), ElementsAre(Pair("02:00:00:00:00:31", 30)));
  EXPECT_EQ(tc_classes("eth1")["1:1e"], "1:1 5Mbit");
  EXPECT_EQ(tc_classes("eth1")["1:1f"], "1:1 5Mbit");
  EXPECT_EQ(chain_rules("client_mark").size(), 2u);
}

}  // namespace
}  // namespace quillet::quillet_portal
