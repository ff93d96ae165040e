/*
 * Checks the coin box totals against rows inserted straight into the vouchers, client_grants and
 * remote_units tables. Tests of the listing go through list_devices, mostly by way of the entry
 * helper, while others call the voucher, grant and period functions directly. Several record a
 * collection, change the rows and read again, so the steps inside a test depend on their order.
 * The last two tests take away tables or the database itself and expect zeros instead of an
 * exception.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "cash_pickups/cash_pickups.h"
#include "state_db/state_db.h"
#include "log_capture.h"
#include "platform/db.h"

using namespace quillet;
using namespace quillet::cash_pickups;

namespace {

class Totals : public ::testing::Test {
 protected:
  // Creates the whole state database, since the totals read vouchers, grants and units besides the
  // ledger.
  void SetUp() override { state_db::init_db(); }

  // The VLAN also becomes part of the subnet, so units with different VLANs don't share one.
  static void add_unit(std::int64_t vlan, bool centralized) {
    auto conn = db::open_db(false);
    conn->execute(
        "INSERT INTO remote_units (vlan, subnet, created_at, centralize_vouchers) VALUES (?, ?, 1, ?)",
        {vlan, fmt::format("10.0.{}.0/24", vlan), centralized ? 1 : 0});
    conn->commit();
  }

  // The defaults describe a voucher of the own slot with nothing paid and no first use. A test
  // names only the fields that matter to it.
  struct Voucher {
    std::string code;
    std::string source = "vend";
    std::optional<std::int64_t> source_vlan;
    std::int64_t paid_coins = 0;
    std::int64_t paid_pesos = 0;
    std::int64_t created_at = 100;
    std::optional<std::int64_t> first_used_at;
  };

  static void add_voucher(const Voucher& v) {
    auto conn = db::open_db(false);
    conn->execute(
        "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, first_used_at, "
        "expires_at, status, source, source_vlan, paid_pesos, paid_coins) "
        "VALUES (?, '', 60, 60, ?, ?, 0, 'pending', ?, ?, ?, ?)",
        {v.code, v.created_at, v.first_used_at, v.source, v.source_vlan, v.paid_pesos, v.paid_coins});
    conn->commit();
  }

  static void sql(const std::string& statement, const db::Params& params = {}) {
    auto conn = db::open_db(false);
    conn->execute(statement, params);
    conn->commit();
  }

  // Both timestamps get the given time, and created_at is the one that decides which period the
  // grant falls in.
  static void add_grant(std::int64_t vlan, const std::string& name, const std::string& comment,
                        std::int64_t created_at) {
    sql("INSERT INTO client_grants (vlan, ros_id, name, comment, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {vlan, "*" + name, name, comment, created_at, created_at});
  }

  static CoinBoxEntry entry(const std::string& key) {
    // Builds the list anew on each call, so the entry shows the rows as they are now. An entry
    // taken earlier doesn't change with them.
    for (auto& e : list_devices())
      if (e.device_key == key) return e;
    // This marks the test as failed but doesn't stop it, so an empty entry is returned for the
    // checks that follow.
    ADD_FAILURE() << "no box " << key;
    return {};
  }
};

const CoinBoxTotals ZERO{};

}  // namespace

TEST_F(Totals, OwnSlotAloneWithoutRemoteUnits) {
  const auto boxes = list_devices();
  ASSERT_EQ(boxes.size(), 1u);
  // The centralized field is unset because the flag means nothing for the own slot, even though
  // list_devices holds a true for it internally.
  EXPECT_EQ(boxes[0], (CoinBoxEntry{.device_key = "opi",
                                    .vlan = std::nullopt,
                                    .label = "This vendo (coin slot)",
                                    .centralized = std::nullopt,
                                    .uses_grants = false,
                                    .uncollected = ZERO,
                                    .lifetime = ZERO,
                                    .last_collection = std::nullopt,
                                    .collecting_since = 0}));
}

TEST_F(Totals, RemoteUnitsFollowTheOwnSlotByVlan) {
  // VLAN 20 is added before 12, so the order checked below can't come from the order of insertion.
  add_unit(20, true);
  add_unit(12, false);
  const auto boxes = list_devices();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].device_key, "opi");
  EXPECT_EQ(boxes[1].device_key, "vlan:12");
  EXPECT_EQ(boxes[1].vlan, 12);
  EXPECT_EQ(boxes[1].label, "Sub-vendo 12");
  EXPECT_EQ(boxes[1].centralized, false);
  EXPECT_TRUE(boxes[1].uses_grants);
  EXPECT_EQ(boxes[2].device_key, "vlan:20");
  EXPECT_EQ(boxes[2].label, "Sub-vendo 20");
  EXPECT_EQ(boxes[2].centralized, true);
  EXPECT_FALSE(boxes[2].uses_grants);
}

TEST(UsesGrants, OnlyANonCentralizedRemoteUnit) {
  EXPECT_FALSE(_uses_grants(std::nullopt, false));
  // Without a VLAN the flag makes no difference.
  EXPECT_FALSE(_uses_grants(std::nullopt, true));
  EXPECT_TRUE(_uses_grants(12, false));
  EXPECT_FALSE(_uses_grants(12, true));
}

// The voucher kinds differ in when they count as sold: coin and batch vouchers count here without
// a first use, a custom voucher only once it has one.
TEST_F(Totals, VoucherSalesCountByKindAndSaleTime) {
  add_voucher({.code = "VEND0001", .paid_coins = 10, .paid_pesos = 10});
  add_voucher({.code = "VEND0002", .paid_coins = 5, .paid_pesos = 5});
  add_voucher({.code = "CUSTUSED", .source = "custom", .paid_pesos = 50, .first_used_at = 300});
  add_voucher({.code = "CUSTIDLE", .source = "custom", .paid_pesos = 70});  // never used: not sold yet
  add_voucher({.code = "BATCH001", .source = "batch"});
  add_voucher({.code = "ESP00001", .source = "esp", .source_vlan = 20, .paid_coins = 3, .paid_pesos = 3});

  // Coins are 10 + 5 and custom pesos are the 50 of CUSTUSED. The four sales are the two coin
  // vouchers, CUSTUSED and the unpaid batch voucher. The voucher with a source VLAN belongs to box
  // 20 alone.
  EXPECT_EQ(_voucher_lifetime(std::nullopt), (CoinBoxTotals{15, 15, 50, 4}));
  EXPECT_EQ(_voucher_lifetime(20), (CoinBoxTotals{3, 3, 0, 1}));
  // A unit without vouchers gives zeros as a normal answer, not as a failure.
  EXPECT_EQ(_voucher_lifetime(21), ZERO);

  // Once used, the custom voucher counts: pesos and a sale, but no coins.
  sql("UPDATE vouchers SET first_used_at = 400 WHERE code = 'CUSTIDLE'");
  // Custom pesos rise by 70 to 120 and sales from 4 to 5.
  EXPECT_EQ(_voucher_lifetime(std::nullopt), (CoinBoxTotals{15, 15, 120, 5}));
}

// The unit has both a voucher and a grant, with different amounts, so the result shows which table
// was read.
TEST_F(Totals, CentralizedUnitCountsItsEspVouchersAndOtherwiseItsGrants) {
  add_unit(20, true);
  add_voucher({.code = "ESP00001", .source = "esp", .source_vlan = 20, .paid_coins = 7, .paid_pesos = 7});
  add_grant(20, "g1", "x|4|y", 200);

  EXPECT_EQ(entry("vlan:20").lifetime, (CoinBoxTotals{7, 7, 0, 1}));
  // The voucher carries a source VLAN, so the own slot doesn't count the same coins again.
  EXPECT_EQ(entry("opi").lifetime, ZERO);

  // Only the flag changes. The same box then reports the 4 coins from the second field of the
  // grant's comment instead of the voucher's 7.
  sql("UPDATE remote_units SET centralize_vouchers = 0 WHERE vlan = 20");
  const auto grants_box = entry("vlan:20");
  EXPECT_TRUE(grants_box.uses_grants);
  EXPECT_EQ(grants_box.lifetime, (CoinBoxTotals{4, 4, 0, 1}));
  EXPECT_EQ(entry("opi").lifetime, ZERO);
}

TEST_F(Totals, VoucherBoxPeriodIsTheLifetimeMinusTheOdometer) {
  add_voucher({.code = "VEND0001", .paid_coins = 10, .paid_pesos = 10});
  auto box = entry("opi");
  EXPECT_EQ(box.uncollected, box.lifetime);
  EXPECT_EQ(box.collecting_since, 0);

  // The lifetime is stored as the odometer. With no new sales, the next reading minus this one is
  // zero in each field.
  const auto id = record_collection("opi", box.uncollected, box.lifetime, 10, "", 1000);
  ASSERT_TRUE(id);
  box = entry("opi");
  EXPECT_EQ(box.uncollected, ZERO);
  EXPECT_EQ(box.collecting_since, 1000);
  ASSERT_TRUE(box.last_collection);
  EXPECT_EQ(box.last_collection->id, *id);

  // Extended by 5 coins after the collection, on the voucher's own row.
  sql("UPDATE vouchers SET paid_coins = paid_coins + 5, paid_pesos = paid_pesos + 5 WHERE code = 'VEND0001'");
  add_voucher({.code = "VEND0002", .paid_coins = 1, .paid_pesos = 1, .created_at = 1500});
  box = entry("opi");
  // 10 coins, 5 from the extension and 1 from the new voucher make 16, on two vouchers.
  EXPECT_EQ(box.lifetime, (CoinBoxTotals{16, 16, 0, 2}));
  // Against the odometer of 10 coins and 1 sale this leaves 6 and 1. The extension brings in coins
  // but no further sale, because it has no row of its own.
  EXPECT_EQ(box.uncollected, (CoinBoxTotals{6, 6, 0, 1}));
}

TEST_F(Totals, UncollectedFieldsNeverGoBelowZero) {
  const CoinBoxTotals lifetime{10, 12, 5, 3};
  struct Case {
    std::optional<CollectionRecord> last;
    CoinBoxTotals want;
  };
  // In the second case 10 - 4 gives 6, 12 - 20 is held at 0, 5 - 5 gives 0 and 3 - 1 gives 2. An
  // odometer left unset is all zeros, so the whole lifetime counts as uncollected.
  for (const Case& c : {
           Case{std::nullopt, lifetime},
           Case{CollectionRecord{.collected_at = 50, .odometer = {4, 20, 5, 1}}, {6, 0, 0, 2}},
           Case{CollectionRecord{.collected_at = 50}, lifetime},  // no odometer readings
           Case{CollectionRecord{.collected_at = 50, .odometer = {11, 13, 6, 4}}, ZERO},
       })
    EXPECT_EQ(uncollected_totals(std::nullopt, false, c.last, lifetime), c.want);

  // Without a lifetime record it is read from the vouchers.
  add_voucher({.code = "VEND0001", .paid_coins = 9, .paid_pesos = 9});
  // No lifetime is passed, so the 9 coins come from the table and 9 - 4 leaves 5.
  EXPECT_EQ(uncollected_totals(std::nullopt, true, CollectionRecord{.odometer = {4, 4, 0, 0}}),
            (CoinBoxTotals{5, 5, 0, 1}));
}

// The grants lie on both sides of a collection at 1000, with one exactly on it, and one belongs to
// another VLAN.
TEST_F(Totals, GrantBoxCountsGrantsCreatedAfterItsLastCollection) {
  add_unit(12, false);
  add_grant(12, "g1", "sale|5|x|60", 100);
  add_grant(12, "g2", "sale| 3 |x", 1000);  // same second as the collection below
  add_grant(12, "g3", "", 1200);            // no coins, still a sale
  add_grant(12, "g4", "only-one-field", 1300);
  add_grant(12, "g5", "sale|10", 1400);
  add_grant(13, "other", "sale|50", 1500);

  auto box = entry("vlan:12");
  // Coins are 5 + 3 + 0 + 0 + 10, where the spaces around the 3 are ignored. Grants without
  // readable coins still count among the five sales, and the 50 of VLAN 13 stays out.
  EXPECT_EQ(box.lifetime, (CoinBoxTotals{18, 18, 0, 5}));
  EXPECT_EQ(box.uncollected, box.lifetime);

  ASSERT_TRUE(record_collection("vlan:12", box.uncollected, box.lifetime, std::nullopt, "", 1000));
  box = entry("vlan:12");
  EXPECT_EQ(box.collecting_since, 1000);
  // g3, g4 and g5 are left, with 10 coins between them. g2 was created in the very second of the
  // collection and counts as collected.
  EXPECT_EQ(box.uncollected, (CoinBoxTotals{10, 10, 0, 3}));

  // A lifetime handed in is ignored for a grant box.
  const auto last = last_collection("vlan:12");
  EXPECT_EQ(uncollected_totals(12, false, last, CoinBoxTotals{999, 999, 999, 999}), (CoinBoxTotals{10, 10, 0, 3}));
  // The bound excludes g4, created at exactly 1300, and only g5 remains.
  EXPECT_EQ(_grant_totals(12, 1300), (CoinBoxTotals{10, 10, 0, 1}));

  // A deleted grant leaves the box's totals, which is why no odometer is used.
  sql("DELETE FROM client_grants WHERE name = 'g5'");
  // g3 and g4 remain, two sales without coins.
  EXPECT_EQ(entry("vlan:12").uncollected, (CoinBoxTotals{0, 0, 0, 2}));
}

// The database still opens here and only the queries fail, each on its own missing table.
TEST_F(Totals, ReadFailuresAnswerZerosAndLogAtDebug) {
  testkit::LogCapture log;
  sql("DROP TABLE client_grants");
  sql("DROP TABLE vouchers");
  // No start time is given, so the default applies.
  EXPECT_EQ(_grant_totals(12), ZERO);
  EXPECT_EQ(_voucher_lifetime(std::nullopt), ZERO);
  EXPECT_EQ(_voucher_lifetime(12), ZERO);
  EXPECT_TRUE(log.contains("DEBUG _grant_totals(vlan=12) failed: no such table: client_grants")) << log.text();
  // The own slot has no VLAN number, so the log line shows None in its place.
  EXPECT_TRUE(log.contains("DEBUG _voucher_lifetime(vlan=None) failed: no such table: vouchers")) << log.text();
  EXPECT_TRUE(log.contains("DEBUG _voucher_lifetime(vlan=12) failed: no such table: vouchers")) << log.text();
}

TEST(TotalsFailures, DatabaseCannotBeOpenedGivesTheOwnSlotWithZeros) {
  // A directory at the database path can't be opened as a database. The path must still be free at
  // this point, which is why the test doesn't use the fixture that creates the file.
  std::filesystem::create_directory(db::STATE_DB_PATH);
  const auto boxes = list_devices();
  // The units can't be read, yet the own slot stays in the list, with zeros and no last
  // collection.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].device_key, "opi");
  EXPECT_EQ(boxes[0].lifetime, ZERO);
  EXPECT_EQ(boxes[0].uncollected, ZERO);
  EXPECT_EQ(boxes[0].last_collection, std::nullopt);
  EXPECT_EQ(boxes[0].collecting_since, 0);
}
