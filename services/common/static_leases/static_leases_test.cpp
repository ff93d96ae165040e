/*
 * Exercises the lease store against a real database: canonical forms, refusals, sort order and
 * behaviour when the table or the database is absent. Tests on the fixture get a fixed clock and a
 * created table, then go through the public functions and compare whole leases. The two suites at
 * the end use plain TEST, because the fixture's init() would create the very table they need to be
 * missing. Several tests check exact counts, so they depend on starting with an empty table.
 */
#include "static_leases/static_leases.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/db.h"
#include "log_capture.h"

namespace quillet::static_leases {
namespace {

// Replaces the clock with now_ and creates the table, so timestamps can be compared exactly.
class StaticLeases : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads now_ at each call, so a test moves time forward just by changing the field.
    // It captures this, which is why TearDown() has to remove it before the fixture is destroyed.
    clock::set_now_source([this] { return now_; });
    init();
  }
  void TearDown() override { clock::set_now_source({}); }

  // Turns a refused write into its reason for a one-line comparison. Only ReservationError is
  // caught, so a std::invalid_argument from a bad MAC would escape and fail the test.
  static std::string reason_of(const std::function<void()>& write) {
    try {
      write();
    } catch (const ReservationError& e) {
      return e.reason();
    }
    return "(no error)";
  }
  static std::vector<std::string> ips() {
    std::vector<std::string> out;
    for (const auto& lease : list_all()) out.push_back(lease.ip);
    return out;
  }

  std::int64_t now_ = 1'700'000'000;
};

// The last form shows that stray letters outside a-f are dropped rather than refused: both z's go
// and twelve digits remain.
TEST(NormaliseMac, AcceptsEveryWrittenForm) {
  for (const char* raw : {"aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF", "aabbccddeeff", "aabb.ccdd.eeff",
                          "  AABBCCDDEEFF  ", "aa bb cc dd ee ff", "zaabbccddeeffz"}) {
    EXPECT_EQ(normalise_mac(raw), "aa:bb:cc:dd:ee:ff") << raw;
  }
}

TEST(NormaliseMac, RefusesWrongDigitCountQuotingTheInput) {
  const std::string prefix = "MAC address must have 12 hex digits (e.g. aa:bb:cc:dd:ee:ff), got ";
  struct Case {
    const char* raw;
    std::string message;
  };
  // Ten, fourteen and zero digits: too few, too many and none.
  for (const Case& c : {Case{"aa:bb:cc:dd:ee", prefix + "'aa:bb:cc:dd:ee'"},
                        Case{"aa:bb:cc:dd:ee:ff:00", prefix + "'aa:bb:cc:dd:ee:ff:00'"}, Case{"", prefix + "''"}}) {
    try {
      normalise_mac(c.raw);
      // Reached only if nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << c.raw;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST_F(StaticLeases, AddStoresCanonicalValuesAndTrimmedLabel) {
  // The label is trimmed before it is cut, so the 60 x's lose ten characters and the leading
  // spaces use up none of the 50.
  const auto id = add("AA-BB-CC-DD-EE-01", " 10.0.10.20 ", "  " + std::string(60, 'x') + "  ");
  const auto lease = get(id);
  ASSERT_TRUE(lease);
  EXPECT_EQ(*lease, (StaticLease{id, "aa:bb:cc:dd:ee:01", "10.0.10.20", std::string(50, 'x'), now_, now_}));

  EXPECT_EQ(get(add("aa:bb:cc:dd:ee:02", "10.0.10.21", "   "))->label, "");
  EXPECT_EQ(get(add("aa:bb:cc:dd:ee:03", "10.0.10.22"))->label, "");
  // Characters, not bytes: fifty two-byte letters survive whole.
  std::string accented;
  for (int i = 0; i < 55; ++i) accented += "\xC3\xA9";
  // 55 letters of two bytes make 110 bytes; the first 50 letters are 100 bytes.
  EXPECT_EQ(get(add("aa:bb:cc:dd:ee:04", "10.0.10.23", accented))->label, accented.substr(0, 100));
  EXPECT_EQ(count(), 4);
}

TEST_F(StaticLeases, AddRefusesAnythingButADottedAddress) {
  // The entry with a line break matters most: stored as given, it would put a second line into the
  // dnsmasq file. The last one shows that a leading zero is refused, not rewritten.
  for (const char* ip : {"", "10.0.10.256", "10.0.10", "host.example", "10.0.10.5\nserver=1.2.3.4", "010.0.10.5"}) {
    EXPECT_EQ(reason_of([&] { add("aa:bb:cc:dd:ee:01", ip); }), "invalid_ip") << ip;
  }
  EXPECT_EQ(count(), 0);
  EXPECT_THROW(add("not a mac", "10.0.10.5"), std::invalid_argument);
}

TEST_F(StaticLeases, ClashesNameTheirColumnAndLeaveTheTableAlone) {
  add("aa:bb:cc:dd:ee:01", "10.0.10.20", "first");
  add("aa:bb:cc:dd:ee:02", "10.0.10.21", "second");
  const auto before = list_all();
  // Written differently from the stored MAC, so the clash is found only because add() normalises
  // first.
  EXPECT_EQ(reason_of([] { add("AA-BB-CC-DD-EE-01", "10.0.10.30"); }), "mac_taken");
  EXPECT_EQ(reason_of([] { add("aa:bb:cc:dd:ee:09", "10.0.10.20"); }), "ip_taken");
  // Both taken (by two different leases): the MAC is reported.
  EXPECT_EQ(reason_of([] { add("aa:bb:cc:dd:ee:01", "10.0.10.21"); }), "mac_taken");
  EXPECT_EQ(list_all(), before);
}

TEST_F(StaticLeases, UpdateRewritesAndRefuses) {
  const auto first = add("aa:bb:cc:dd:ee:01", "10.0.10.20", "first");
  const auto second = add("aa:bb:cc:dd:ee:02", "10.0.10.21", "second");

  now_ += 60;
  // Saving a lease with its own MAC and address must not clash with itself; only updated_at moves.
  update(first, "aa:bb:cc:dd:ee:01", "10.0.10.20", "first");
  EXPECT_EQ(*get(first), (StaticLease{first, "aa:bb:cc:dd:ee:01", "10.0.10.20", "first", now_ - 60, now_}));

  const auto before = list_all();
  EXPECT_EQ(reason_of([] { update(999, "aa:bb:cc:dd:ee:05", "10.0.10.50"); }), "not_found");
  EXPECT_EQ(reason_of([&] { update(second, "aa:bb:cc:dd:ee:01", "10.0.10.21"); }), "mac_taken");
  // The second lease keeps its own MAC here, so the lookup in rethrow_clash() finds the row being
  // updated and must still report the address.
  EXPECT_EQ(reason_of([&] { update(second, "aa:bb:cc:dd:ee:02", "10.0.10.20"); }), "ip_taken");
  // Both values belong to the first lease, and the MAC is the one reported.
  EXPECT_EQ(reason_of([&] { update(second, "aa:bb:cc:dd:ee:01", "10.0.10.20"); }), "mac_taken");
  EXPECT_EQ(reason_of([&] { update(second, "aa:bb:cc:dd:ee:02", "bad"); }), "invalid_ip");
  EXPECT_EQ(list_all(), before);

  update(second, "AABBCCDDEE0F", " 192.168.50.21 ", "moved");
  // Created before the clock moved by 60 seconds and updated after it, hence the two different
  // times.
  EXPECT_EQ(*get(second), (StaticLease{second, "aa:bb:cc:dd:ee:0f", "192.168.50.21", "moved", now_ - 60, now_}));
}

TEST_F(StaticLeases, DeleteAndIdsThatOnlyGrow) {
  const auto id = add("aa:bb:cc:dd:ee:01", "10.0.10.20");
  EXPECT_TRUE(delete_(id));
  EXPECT_FALSE(delete_(id));
  EXPECT_FALSE(get(id));
  // The deleted lease had the highest id. AUTOINCREMENT in the schema keeps that id from being
  // handed out again, so an old id can't come to mean a new lease.
  EXPECT_GT(add("aa:bb:cc:dd:ee:01", "10.0.10.20"), id);
}

TEST_F(StaticLeases, ListsByLastOctetNumericallyWithOddAddressesLast) {
  add("aa:bb:cc:dd:ee:01", "10.0.10.100");
  add("aa:bb:cc:dd:ee:02", "10.0.10.5");
  {
    // Rows written before addresses were checked.
    auto conn = db::open_db(false);
    // Inserted directly, because add() would refuse printer.lan as invalid_ip.
    conn->execute("INSERT INTO static_leases(mac, ip, label, created_at, updated_at) VALUES (?, ?, '', 0, 0)",
                  {"aa:bb:cc:dd:ee:03", "printer.lan"});
    conn->commit();
  }
  add("aa:bb:cc:dd:ee:04", "10.0.10.20");
  add("aa:bb:cc:dd:ee:05", "192.168.1.20");
  // The sort keys are 5, 20, 20, 100 and 99999. Compared as text, 100 would come before 20 and 5;
  // the two 20s stay in the order they were added.
  EXPECT_EQ(ips(), (std::vector<std::string>{"10.0.10.5", "10.0.10.20", "192.168.1.20", "10.0.10.100",
                                             "printer.lan"}));
}

// The LAN reconciliation at boot reads the leases before the admin first
// created their table: that is no leases, not a fault.
TEST(StaticLeasesWithoutTable, ReadsAreEmptyAndQuietWritesCarryTheDatabaseText) {
  // Creates a database with some other table, so opening it works and only static_leases is
  // missing.
  db::open_db(false)->executescript("CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT)");
  testkit::LogCapture log;
  EXPECT_TRUE(list_all().empty());
  EXPECT_FALSE(get(1));
  EXPECT_EQ(count(), 0);
  // Checked before the writes below, since those do log their failures.
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(delete_(1));
  try {
    add("aa:bb:cc:dd:ee:01", "10.0.10.20");
    ADD_FAILURE();
  } catch (const ReservationError& e) {
    // Not a duplicate, so the database's own text becomes the reason instead of a code.
    EXPECT_EQ(e.reason(), "no such table: static_leases");
  }
  EXPECT_TRUE(log.contains("ERROR static_leases.add(aa:bb:cc:dd:ee:01, 10.0.10.20) failed: "));
}

// No database has been created here, so the read-only open itself fails. Unlike a missing table
// this is logged, except by count(), which stays silent.
TEST(StaticLeasesWithoutDatabase, ReadsAreNeutralAndSayWhy) {
  testkit::LogCapture log;
  EXPECT_TRUE(list_all().empty());
  EXPECT_FALSE(get(1));
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(log.contains("WARNING static_leases.list_all failed: unable to open database file")) << log.text();
  EXPECT_TRUE(log.contains("WARNING static_leases.get(1) failed: unable to open database file")) << log.text();
}

}  // namespace
}  // namespace quillet::static_leases
