/*
 * Runs the device list against a real database, lease file and kernel neighbour table, and checks
 * the merged rows, their order and the maps feeding them. The helpers insert straight into the
 * tables, write the lease file and create network ports, after which list_devices reads it all
 * back. One fixture only creates the tables; the one derived from it adds a full set of devices in
 * which sources overlap and disagree. Tests on that set compare whole rows, or take a source away
 * and check what remains. The sort key is tested alone, without any of this setup.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <ostream>

#include "client_grants/client_grants.h"
#include "state_db/state_db.h"
#include "device_census/device_census.h"
#include "fw_rules/fw_rules.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/db.h"
#include "static_leases/static_leases.h"

namespace quillet::device_census {

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the record's own
// namespace and outside the unnamed one below.
void PrintTo(const DeviceRecord& r, std::ostream* os) {
  *os << r.mac << " " << r.ip << " " << r.type << " " << r.segment << " " << r.status;
}

namespace {

// Rows on the primary LAN carry no VLAN number, even when a tagged port serves it.
const std::optional<std::int64_t> LAN = std::nullopt;

// Inserts a grant directly, always on VLAN 11, which is why the expected grant marks carry 11. The
// MAC is stored as given, so tests can plant upper-case or empty ones.
void add_grant(const std::string& name, const std::string& status, const std::string& mac, std::int64_t used,
               std::int64_t limit) {
  // Counts on across tests in the same process, so each inserted ros_id ("*1", "*2" and so on) is
  // distinct.
  static int serial = 0;
  auto conn = db::open_db(false);
  conn->execute(
      "INSERT INTO client_grants(vlan, ros_id, name, status, mac, used_s, limit_uptime_s, created_at, updated_at)"
      " VALUES (11, ?, ?, ?, ?, ?, ?, 1, 1)",
      {"*" + std::to_string(++serial), name, status, mac, used, limit});
  conn->commit();
}

void add_voucher(const std::string& code, const std::string& mac, const std::string& status) {
  auto conn = db::open_db(false);
  conn->execute(
      "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source,"
      " paid_pesos, paid_coins) VALUES (?, ?, 60, 1440, 1, 2, ?, 'coin', 5, 1)",
      {code, mac, status});
  conn->commit();
}

void add_unit(std::int64_t vlan) {
  auto conn = db::open_db(false);
  conn->execute("INSERT INTO remote_units(vlan, subnet, created_at) VALUES (?, ?, 1)",
                {vlan, "10.0." + std::to_string(vlan) + ".0/24"});
  conn->commit();
}

// Replaces the whole file on each call. The result of mkdir is ignored because the directory may
// already exist, and the temporary stream is closed at the end of its statement, so the content is
// on file before the next call reads it.
void write_leases(const std::string& content) {
  ::mkdir("/var/lib/misc", 0755);
  std::ofstream(LEASE_FILE) << content;
}

void port(const std::string& name, const std::string& cidr) {
  testkit::add_veth(name, name + "-peer");
  testkit::set_address(name, cidr);
  testkit::link_up(name);
}

std::vector<std::string> macs(const std::vector<DeviceRecord>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.mac);
  return out;
}

// Returns a pointer into the given vector, valid only as long as that vector lives unchanged, or
// null when no row has the MAC.
const DeviceRecord* find(const std::vector<DeviceRecord>& rows, const std::string& mac) {
  for (const auto& r : rows)
    if (r.mac == mac) return &r;
  return nullptr;
}

class DeviceList : public ::testing::Test {
 protected:
  // The tables must exist before any helper runs, since the helpers insert without creating them.
  void SetUp() override {
    state_db::init_db();
    static_leases::init();
    client_grants::init();
  }
};

// Segments alone produce no rows: both ports are up, but no reservation, lease or neighbour names
// a device.
TEST_F(DeviceList, NothingKnownIsAnEmptyList) {
  port("eth1", "10.0.10.1/24");
  add_unit(11);
  port("eth0.11", "10.0.11.1/24");
  EXPECT_TRUE(list_devices().empty());
}

// The primary LAN on eth1, remote units on VLANs 11 and 100; every merge rule
// shows in one row of the table below.
class Census : public DeviceList {
 protected:
  void SetUp() override {
    // Goes first, because the units and reservations below need the tables it creates.
    DeviceList::SetUp();
    port("eth1", "10.0.10.1/24");
    add_unit(11);
    add_unit(100);
    port("eth0.11", "10.0.11.1/24");
    port("eth0.100", "10.0.100.1/24");

    // The expected rows name reservation ids 1 to 4 in the order of these calls, so reordering or
    // inserting one changes the expected ids.
    static_leases::add("02:00:00:00:00:0a", "10.0.10.20", "  Printer  ");
    static_leases::add("02:00:00:00:00:0b", "10.0.10.21", "");
    static_leases::add("02:00:00:00:00:0c", "10.0.10.22", "");
    static_leases::add("02:00:00:00:00:1a", "10.0.11.20", "Till");

    // The lines are deliberately out of display order, so the expected order can only come from
    // sorting. They cover a lease away from its reserved address (0b), one at it (0c), one outside
    // every segment (0d) and a MAC that appears twice (0f).
    write_leases(
        "1765700000 02:00:00:00:00:0b 10.0.10.150 tablet 01:02:00:00:00:00:0b\n"
        "1765700000 02:00:00:00:00:0c 10.0.10.22 * *\n"
        "1765700000 02:00:00:00:00:0d 172.16.5.5 odd *\n"
        "1765700000 02:00:00:00:00:0f 10.0.11.60 first *\n"
        "1765700000 02:00:00:00:00:1b 10.0.11.9 * *\n"
        "1765700000 02:00:00:00:00:0f 10.0.11.61 second *\n"
        "1765700000 02:00:00:00:00:1c 10.0.100.5 * *\n"
        "1765700000 02:00:00:00:00:1a 10.0.11.21 * *\n");

    // The entries differ in state: reachable, stale and permanent ones make a device online, while
    // the failed one for 0c must leave it offline.
    testkit::plant_neighbour("10.0.10.150", "02:00:00:00:00:0b", "eth1", "reachable");
    testkit::plant_neighbour("10.0.10.23", "02:00:00:00:00:0c", "eth1", "failed");
    testkit::plant_neighbour("fe80::7", "02:00:00:00:00:07", "eth1", "stale");
    testkit::plant_neighbour("10.0.11.50", "02:00:00:00:00:0e", "eth0.11", "stale");
    testkit::plant_neighbour("192.168.99.9", "02:00:00:00:00:09", "eth0.11", "reachable");
    testkit::plant_neighbour("10.0.11.99", "02:00:00:00:00:1b", "eth0.11", "permanent");
    // Known by its lease already: the neighbour address must not replace it.
    testkit::plant_neighbour("10.0.100.77", "02:00:00:00:00:1c", "eth0.100", "reachable");

    add_voucher("VOUCH1", "02:00:00:00:00:0F", "active");
    add_voucher("VOUCH2", "02:00:00:00:00:1b", "paused");
    add_voucher("VOUCH3", "02:00:00:00:00:0e", "expired");
    add_voucher("VOUCH4", "02:00:00:00:00:ff", "active");  // no source names this MAC
    // 3600 - 1250 leaves 2350 s, shown as 39 minutes. G1B has no limit and therefore shows 0, and
    // the paused G0E must not reach its row.
    add_grant("G0F", "active", "02:00:00:00:00:0f", 1250, 3600);
    add_grant("G1B", "active", "02:00:00:00:00:1b", 300, 0);
    add_grant("G0E", "paused", "02:00:00:00:00:0e", 0, 3600);
  }
};

TEST_F(Census, MergesTheSourcesRowByRow) {
  struct Case {
    const char* what;
    DeviceRecord row;
  };
  // Derives the status text from the online flag, so a case sets only the flag and the two can't
  // disagree.
  const auto rec = [](DeviceRecord r) {
    r.status = r.online ? "online" : "offline";
    return r;
  };
  // The table gives both the content and the order of the answer, so a new case must go where its
  // row sorts. LAN rows come first, then VLAN 11, VLAN 100 and rows without a segment. Inside VLAN
  // 11 the addresses end in 9, 21, 50 and 61, an order that comparing them as text would break by
  // putting 21 before 9.
  const std::vector<Case> cases = {
      {"reserved, absent: label trimmed, ip from the reservation",
       rec({.mac = "02:00:00:00:00:0a", .ip = "10.0.10.20", .label = "Printer", .segment = "Server vendo",
            .segment_iface = "eth1", .vlan = LAN, .type = "reserved", .reservation_id = 1,
            .reserved_ip = "10.0.10.20"})},
      {"reserved with its lease at the reserved address, neighbour FAILED",
       rec({.mac = "02:00:00:00:00:0c", .ip = "10.0.10.22", .segment = "Server vendo", .segment_iface = "eth1",
            .vlan = LAN, .type = "reserved", .reservation_id = 3, .reserved_ip = "10.0.10.22",
            .current_ip = "10.0.10.22"})},
      {"reserved, lease elsewhere: lease address wins, label from the host name",
       rec({.mac = "02:00:00:00:00:0b", .ip = "10.0.10.150", .hostname = "tablet", .label = "tablet",
            .segment = "Server vendo", .segment_iface = "eth1", .vlan = LAN, .type = "reserved",
            .reservation_id = 2, .reserved_ip = "10.0.10.21", .current_ip = "10.0.10.150", .online = true,
            .reserved_diff = true})},
      {"dynamic on VLAN 11, numerically first; paused voucher, grant without limit",
       rec({.mac = "02:00:00:00:00:1b", .ip = "10.0.11.9", .segment = "Vendo 11", .segment_iface = "eth0.11",
            .vlan = 11, .type = "dynamic", .current_ip = "10.0.11.9", .online = true, .can_pin = true,
            .voucher_code = "VOUCH2", .voucher_status = "paused", .grant_code = "G1B",
            .grant_minutes_remaining = 0})},
      {"reserved on the LAN subnet, lease on VLAN 11: segment follows the lease",
       rec({.mac = "02:00:00:00:00:1a", .ip = "10.0.11.21", .label = "Till", .segment = "Vendo 11",
            .segment_iface = "eth0.11", .vlan = 11, .type = "reserved", .reservation_id = 4,
            .reserved_ip = "10.0.11.20", .current_ip = "10.0.11.21", .reserved_diff = true})},
      {"neighbour only: seen, expired voucher and paused grant ignored",
       rec({.mac = "02:00:00:00:00:0e", .ip = "10.0.11.50", .segment = "Vendo 11", .segment_iface = "eth0.11",
            .vlan = 11, .online = true})},
      {"two lease lines: later address, first host name; upper-case voucher MAC",
       rec({.mac = "02:00:00:00:00:0f", .ip = "10.0.11.61", .hostname = "first", .label = "first",
            .segment = "Vendo 11", .segment_iface = "eth0.11", .vlan = 11, .type = "dynamic",
            .current_ip = "10.0.11.61", .can_pin = true, .voucher_code = "VOUCH1", .voucher_status = "active",
            .grant_code = "G0F", .grant_minutes_remaining = 39})},
      {"VLAN 100 after VLAN 11; lease address beats the neighbour's",
       rec({.mac = "02:00:00:00:00:1c", .ip = "10.0.100.5", .segment = "Vendo 100", .segment_iface = "eth0.100",
            .vlan = 100, .type = "dynamic", .current_ip = "10.0.100.5", .online = true, .can_pin = true})},
      {"IPv6 neighbour only: no segment, address value 0",
       rec({.mac = "02:00:00:00:00:07", .ip = "fe80::7", .online = true})},
      {"lease outside every segment", rec({.mac = "02:00:00:00:00:0d", .ip = "172.16.5.5", .hostname = "odd",
                                           .label = "odd", .type = "dynamic", .current_ip = "172.16.5.5"})},
      {"on a segment's wire with a foreign address",
       rec({.mac = "02:00:00:00:00:09", .ip = "192.168.99.9", .online = true})},
  };

  const auto rows = list_devices();
  std::vector<std::string> expected_order;
  for (const auto& c : cases) expected_order.push_back(c.row.mac);
  // A wrong order doesn't stop the test, so the field-by-field differences below are still
  // reported.
  EXPECT_EQ(macs(rows), expected_order);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DeviceRecord* row = find(rows, c.row.mac);
    // Must be an ASSERT: the next line dereferences the pointer.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(*row, c.row);
  }
}

// Drops three tables, so reservations, vouchers and grants all fail to load, while leases and
// neighbours still supply rows.
TEST_F(Census, FailingSourcesOnlyShrinkTheAnswer) {
  {
    // The inner scope closes this connection before the device list opens its own.
    auto conn = db::open_db(false);
    conn->executescript("DROP TABLE static_leases; DROP TABLE vouchers; DROP TABLE client_grants");
  }
  testkit::LogCapture log;
  const auto rows = list_devices();
  EXPECT_TRUE(log.contains("DEBUG voucher map for /network failed: ")) << log.text();

  EXPECT_EQ(find(rows, "02:00:00:00:00:0a"), nullptr);  // known only by its reservation
  const DeviceRecord* b = find(rows, "02:00:00:00:00:0b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->type, "dynamic");
  EXPECT_TRUE(b->can_pin);
  EXPECT_FALSE(b->reserved_diff);
  EXPECT_EQ(b->reservation_id, std::nullopt);
  const DeviceRecord* f = find(rows, "02:00:00:00:00:0f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->voucher_code, "");
  EXPECT_EQ(f->grant_code, "");
  EXPECT_EQ(find(rows, "02:00:00:00:00:0e")->type, "seen");
  // The full set has 11 rows. Only 0a is lost, because the other three reserved devices also have
  // leases.
  EXPECT_EQ(rows.size(), 10u);
}

// Without leases no row has a current_ip, so none can be dynamic, pinnable or marked as differing
// from its reservation.
TEST_F(Census, MissingLeaseFileLeavesReservationsAndNeighbours) {
  // Also proves that the setup had written the file, as unlink fails on a missing one.
  ASSERT_EQ(::unlink(LEASE_FILE), 0);
  const auto rows = list_devices();
  const DeviceRecord* b = find(rows, "02:00:00:00:00:0b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ip, "10.0.10.21");  // reserved address beats the neighbour's
  EXPECT_EQ(b->current_ip, "");
  EXPECT_TRUE(b->online);
  EXPECT_FALSE(b->reserved_diff);
  // Its reservation has no label, and the host name "tablet" that stood in for it came from the
  // lease.
  EXPECT_EQ(b->label, "");
  const DeviceRecord* seen = find(rows, "02:00:00:00:00:1b");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->type, "seen");
  EXPECT_EQ(seen->ip, "10.0.11.99");
  EXPECT_FALSE(seen->can_pin);
  // This device was known only from its lease line.
  EXPECT_EQ(find(rows, "02:00:00:00:00:0d"), nullptr);
}

// A device known only from the neighbour table is shown with the address
// the kernel lists first for it, not the one that sorts first as text.
TEST_F(DeviceList, NeighbourOnlyDeviceShowsItsFirstListedAddress) {
  port("eth1", "10.0.10.1/24");
  for (int host = 60; host < 120; host += 3)
    testkit::plant_neighbour("10.0.10." + std::to_string(host), "02:00:00:00:00:77", "eth1", "stale");
  const auto first_listed = [] {
    for (const auto& entry : fw_rules::neighbours("eth1"))
      if (entry.lladdr == "02:00:00:00:00:77") return entry.dst;
    return std::string();
  };
  // The kernel's table is shared by every namespace and rehashed as it
  // grows, so the listing's order is read on both sides of the device list's
  // own reading: a rehash can fall on one side, not on both.
  const std::string before = first_listed();
  const auto rows = list_devices();
  const std::string after = first_listed();
  // All the addresses belong to one MAC and must collapse into a single row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].ip == before || rows[0].ip == after) << rows[0].ip << " " << before << " " << after;
  EXPECT_EQ(rows[0].type, "seen");
}

TEST_F(DeviceList, LanOnItsFallbackInterfaceStillComesFirst) {
  // No eth1: the LAN is served by eth0.10.
  port("eth0.10", "10.0.10.1/24");
  add_unit(11);
  port("eth0.11", "10.0.11.1/24");
  // The LAN device comes second in the file, so its first place in the answer is the sort's doing.
  write_leases("1765700000 02:00:00:00:00:02 10.0.11.5 * *\n"
               "1765700000 02:00:00:00:00:01 10.0.10.200 * *\n");
  testkit::plant_neighbour("10.0.10.200", "02:00:00:00:00:01", "eth0.10", "reachable");
  const auto rows = list_devices();
  ASSERT_EQ(macs(rows), (std::vector<std::string>{"02:00:00:00:00:01", "02:00:00:00:00:02"}));
  EXPECT_EQ(rows[0].segment_iface, "eth0.10");
  // The port name carries the number 10, yet the row has no VLAN because this port is the LAN.
  EXPECT_EQ(rows[0].vlan, std::nullopt);
  EXPECT_TRUE(rows[0].online);
  EXPECT_EQ(rows[1].vlan, 11);
}

TEST(SortKey, GroupsThenNumericAddress) {
  struct Case {
    const char* iface;
    const char* ip;
    DeviceSortKey key;
  };
  for (const Case& c : {
           Case{"eth1", "10.0.10.9", {{0, 0}, 0x0A000A09}},
           Case{"eth1", "", {{0, 0}, 0}},
           Case{"eth0.10", "10.0.10.10", {{1, 10}, 0x0A000A0A}},  // not the LAN when eth1 serves it
           Case{"eth0.12", "10.0.12.5", {{1, 12}, 0x0A000C05}},
           Case{"eth0.100", "10.0.100.5", {{1, 100}, 0x0A006405}},
           Case{"eth0.11.3", "10.0.11.5", {{1, 11}, 0x0A000B05}},
           Case{"eth0.", "10.0.11.5", {{2, 0}, 0x0A000B05}},
           Case{"eth0.x", "", {{2, 0}, 0}},
           Case{"", "172.16.5.5", {{3, 0}, 0xAC100505}},
           Case{"", "fe80::7", {{3, 0}, 0}},
           Case{"wlan0", "010.0.0.1", {{3, 0}, 0}},
       }) {
    DeviceRecord row{.mac = "02:00:00:00:00:01", .ip = c.ip, .segment_iface = c.iface};
    EXPECT_EQ(_sort_key(row, "eth1"), c.key) << c.iface << " " << c.ip;
  }
  // The same port that gave group 1 above gives group 0 once it is the LAN interface.
  EXPECT_EQ(_sort_key(DeviceRecord{.segment_iface = "eth0.10"}, "eth0.10").first, (std::pair<int, std::int64_t>{0, 0}));
}

// A is 1250 s used and 2350 s left, so 20 and 39 minutes. B has used more than its limit and shows
// 0 left, as does C, which has no limit. D has no MAC and E is revoked, so neither appears. F1 and
// F2 share a MAC, and the later F2 replaces F1.
TEST_F(DeviceList, GrantMapMinutesAndLastGrantWins) {
  add_grant("A", "active", "AA:00:00:00:00:01", 1250, 3600);
  add_grant("B", "active", "aa:00:00:00:00:02", 900, 600);
  add_grant("C", "active", "aa:00:00:00:00:03", 300, 0);
  add_grant("D", "active", "", 0, 3600);
  add_grant("E", "revoked", "aa:00:00:00:00:04", 0, 3600);
  add_grant("F1", "active", "aa:00:00:00:00:05", 0, 600);
  add_grant("F2", "active", "aa:00:00:00:00:05", 0, 1200);
  EXPECT_EQ(_active_grant_by_mac(), (std::map<std::string, GrantMark>{
                                        {"aa:00:00:00:00:01", {"A", 11, 20, 39}},
                                        {"aa:00:00:00:00:02", {"B", 11, 15, 0}},
                                        {"aa:00:00:00:00:03", {"C", 11, 5, 0}},
                                        {"aa:00:00:00:00:05", {"F2", 11, 0, 20}},
                                    }));
}

// Only V1 and V2 qualify: the query drops the other statuses and V6's empty MAC, and V1's
// upper-case MAC comes back in lower case.
TEST_F(DeviceList, VoucherMapActiveAndPausedByLowerCaseMac) {
  add_voucher("V1", "AA:00:00:00:00:01", "active");
  add_voucher("V2", "aa:00:00:00:00:02", "paused");
  add_voucher("V3", "aa:00:00:00:00:03", "expired");
  add_voucher("V4", "aa:00:00:00:00:04", "revoked");
  add_voucher("V5", "aa:00:00:00:00:05", "pending");
  add_voucher("V6", "", "active");
  EXPECT_EQ(_voucher_by_mac(), (std::map<std::string, VoucherMark>{{"aa:00:00:00:00:01", {"V1", "active"}},
                                                                   {"aa:00:00:00:00:02", {"V2", "paused"}}}));
}

TEST_F(DeviceList, VoucherMapWithoutItsTableIsEmptyWithADebugLine) {
  // The connection is a temporary that ends with this statement, before the map is read.
  db::open_db(false)->executescript("DROP TABLE vouchers");
  testkit::LogCapture log;
  EXPECT_TRUE(_voucher_by_mac().empty());
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // exception's own text open.
  EXPECT_EQ(log.lines()[0].rfind("DEBUG voucher map for /network failed: ", 0), 0u) << log.text();
}

}  // namespace
}  // namespace quillet::device_census
