#include <gtest/gtest.h>

#include "state_db/state_db.h"
#include "lan_settings/lan_settings.h"
#include "log_capture.h"
#include "platform/db.h"
#include "settings_store/settings_store.h"
#include "static_leases/static_leases.h"

namespace quillet::lan_settings {
namespace {

using Strings = std::vector<std::string>;

class Retarget : public ::testing::Test {
 protected:
  void SetUp() override {
    state_db::init_db();
    static_leases::init();
  }
  // Plain SQL goes round static_leases::add, so a test can store a row with a malformed MAC or a
  // blank address.
  static void insert_lease_raw(const std::string& mac, const std::string& ip) {
    auto conn = db::open_db(false);
    conn->execute("INSERT INTO static_leases(mac, ip, label, created_at, updated_at) VALUES (?, ?, 'raw', 0, 0)",
                  {mac, ip});
    conn->commit();
  }
  static std::string setting(const char* key) { return settings_store::get(key)->to_text(); }
  // Pool, subnet and every lease address, in one comparable list.
  static Strings stored() {
    Strings out = {setting("lan_dhcp_pool_start"), setting("lan_dhcp_pool_end"), setting("lan_subnet")};
    for (const auto& lease : static_leases::list_all()) out.push_back(lease.mac + "=" + lease.ip);
    return out;
  }
};

TEST_F(Retarget, MovesPoolLeasesAndSubnetAndMovesBack) {
  static_leases::add("aa:bb:cc:dd:ee:01", "10.0.10.137", "cam");
  static_leases::add("aa:bb:cc:dd:ee:02", "10.0.10.5", "printer");
  const Strings before = stored();

  testkit::LogCapture log;
  const auto summary = retarget_db("192.168.50.0/24");
  EXPECT_EQ(summary, (RetargetSummary{"192.168.50.0/24", "192.168.50.1", "192.168.50.100", "192.168.50.250", 2, 0}));
  // Leases come back ordered by address, not by insertion: .5 precedes .137 although .137 was
  // added first.
  EXPECT_EQ(stored(), (Strings{"192.168.50.100", "192.168.50.250", "192.168.50.0/24",
                               "aa:bb:cc:dd:ee:02=192.168.50.5", "aa:bb:cc:dd:ee:01=192.168.50.137"}));
  EXPECT_EQ(log.lines(), (Strings{"INFO retarget_db -> 192.168.50.0/24 (sbc=192.168.50.1, "
                                  "pool=192.168.50.100..192.168.50.250, reservations moved=2 failed=0)"}));

  retarget_db("10.0.10.0/24");
  EXPECT_EQ(stored(), before);
}

TEST_F(Retarget, HostBitsInTheTargetAreCleared) {
  // No static leases at all: both counters stay 0 and the subnet is still written.
  const auto summary = retarget_db(" 192.168.50.7/24 ");
  EXPECT_EQ(summary, (RetargetSummary{"192.168.50.0/24", "192.168.50.1", "192.168.50.100", "192.168.50.250", 0, 0}));
  EXPECT_EQ(setting("lan_subnet"), "192.168.50.0/24");
}

TEST_F(Retarget, RefusedTargetMovesNothing) {
  static_leases::add("aa:bb:cc:dd:ee:01", "10.0.10.137");
  const Strings before = stored();
  // In turn: empty, blank, not a network, a prefix above 32, a public network, and a private one
  // whose prefix is /16 instead of /24.
  for (const char* target : {"", "   ", "not a network", "192.168.50.0/33", "8.8.8.0/24", "192.168.0.0/16"}) {
    EXPECT_THROW(retarget_db(target), settings_store::ValueError) << target;
    // Compared after each target, so a refusal has to come before the first write.
    EXPECT_EQ(stored(), before) << target;
  }
}

TEST_F(Retarget, CurrentSubnetRewritesEverythingUnchanged) {
  static_leases::add("aa:bb:cc:dd:ee:01", "10.0.10.137");
  static_leases::add("aa:bb:cc:dd:ee:02", "10.0.10.138");
  const Strings before = stored();
  const auto summary = retarget_db("10.0.10.0/24");
  // A lease that already has its target address still counts as moved, and its own address does
  // not count as taken.
  EXPECT_EQ(summary.reservations_moved, 2);
  EXPECT_EQ(summary.reservations_failed, 0);
  EXPECT_EQ(stored(), before);
}

TEST_F(Retarget, BadLeasesAreCountedOrSkippedAndTheRestMoves) {
  static_leases::add("aa:bb:cc:dd:ee:01", "192.168.50.7");
  static_leases::add("aa:bb:cc:dd:ee:02", "10.0.10.7");  // would take .7 again
  insert_lease_raw("not-a-mac", "10.0.10.9");
  insert_lease_raw("aa:bb:cc:dd:ee:04", "   ");  // no address: skipped
  insert_lease_raw("aa:bb:cc:dd:ee:05", "10.0.10.x");
  static_leases::add("aa:bb:cc:dd:ee:06", "10.0.10.20");

  testkit::LogCapture log;
  const auto summary = retarget_db("192.168.50.0/24");
  EXPECT_EQ(summary.reservations_moved, 2);
  EXPECT_EQ(summary.reservations_failed, 3);
  EXPECT_EQ(setting("lan_subnet"), "192.168.50.0/24");
  EXPECT_EQ(stored(), (Strings{"192.168.50.100", "192.168.50.250", "192.168.50.0/24",
                               "aa:bb:cc:dd:ee:01=192.168.50.7", "aa:bb:cc:dd:ee:02=10.0.10.7",
                               "not-a-mac=10.0.10.9", "aa:bb:cc:dd:ee:06=192.168.50.20",
                               "aa:bb:cc:dd:ee:04=   ", "aa:bb:cc:dd:ee:05=10.0.10.x"}));
  const Strings lines = log.lines();
  // ASSERT stops the test here if lines are lacking, since the checks below index into the list.
  ASSERT_EQ(lines.size(), 4u) << log.text();
  EXPECT_EQ(lines[0], "WARNING retarget_db: reservation id=2 ip='10.0.10.7' translate/update failed: ip_taken");
  // rfind with position 0 tests for a prefix, which leaves the rest of the message free.
  EXPECT_EQ(lines[1].rfind("WARNING retarget_db: reservation id=3 ip='10.0.10.9' translate/update failed: MAC", 0), 0u);
  EXPECT_EQ(lines[2].rfind("WARNING retarget_db: reservation id=5 ip='10.0.10.x' translate/update failed: ", 0), 0u);
}

TEST_F(Retarget, FailedSubnetWriteIsRaisedAfterTheRestMoved) {
  static_leases::add("aa:bb:cc:dd:ee:01", "10.0.10.137");
  {
    auto conn = db::open_db(false);
    // Without config neither the pool nor the subnet can be written, while the leases live in
    // their own table and still move. The pool failure is just a warning; the subnet failure is
    // logged as an error and thrown.
    conn->execute("DROP TABLE config");
    conn->commit();
  }
  testkit::LogCapture log;
  EXPECT_THROW(retarget_db("192.168.50.0/24"), db::DbError);
  EXPECT_EQ(static_leases::list_all()[0].ip, "192.168.50.137");
  EXPECT_TRUE(log.contains("ERROR retarget_db: failed to set lan_subnet=192.168.50.0/24: "));
  EXPECT_TRUE(log.contains("WARNING retarget_db: pool lan_dhcp_pool_start translate failed ('10.0.10.100'): "));
}

}  // namespace
}  // namespace quillet::lan_settings
