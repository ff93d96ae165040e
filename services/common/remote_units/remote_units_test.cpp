/*
 * Checks the remote-unit segment library through its public calls: VLAN and address conversion,
 * the registry table, address pools and bandwidth caps. Conversion tests run tables of input and
 * expected result; registry tests write rows through the library or raw SQL and read them back
 * through the library's own readers. State is shared through the database file on disk, so a table
 * must exist before rows go in, and tests that count rows expect to begin with none. Failure paths
 * are reached by making that file impossible to open, then comparing the returned value or error
 * with the log lines captured meanwhile. A log capture is therefore created after the set-up whose
 * messages should not count.
 */
#include "remote_units/remote_units.h"
#include "remote_units/unit_logins.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "state_db/state_db.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/db.h"

namespace quillet::remote_units {
namespace {

using db::Value;
using testkit::LogCapture;

// Turns a refusal into its reason text so that it can be compared in one line. Only SubVendoError
// is caught: a std::invalid_argument, say, passes through and fails the test. The marker returned
// when nothing is thrown equals none of the library's reasons, so a missing error also shows up as
// a mismatch.
std::string reason_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const SubVendoError& e) {
    return e.reason();
  }
  return "<no error>";
}

// Makes the state database impossible to open.
void break_database() {
  // The file has to go first, because create_directory fails where a regular file of that name
  // exists. If there is no file yet, remove just returns false, so this works before or after
  // init(). SQLite cannot open a directory as a database.
  std::filesystem::remove("/var/lib/quillet/state.db");
  std::filesystem::create_directory("/var/lib/quillet/state.db");
}

// Changes rows behind the library's back, for states its own functions do not produce. The commit
// makes the change visible to the later calls, which open their own connections.
void exec(const std::string& sql, const db::Params& params = {}) {
  auto conn = db::open_db(false);
  conn->execute(sql, params);
  conn->commit();
}

// Gives a null Value both for a missing row and for a NULL column, so a test for null means
// something only when the row is known to exist. A misspelt column name throws from at().
Value column(std::int64_t vlan, const std::string& name) {
  auto rec = get(vlan);
  if (!rec) return {};
  return rec->at(name);
}

// ---- Addressing -------------------------------------------------------------

TEST(SegmentAddressing, ValidateVlanAcceptsSegmentRangeAndLenientWholeNumbers) {
  // Text is read as decimal, so "011" is 11 and not octal 9, and a real number loses its fraction:
  // 12.7 becomes 12.
  const std::vector<std::pair<Value, int>> cases = {
      {11, 11}, {254, 254}, {"12", 12}, {" 12 ", 12}, {"011", 11}, {12.7, 12}, {"+13", 13},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(validate_vlan(in), want) << *in.as_text();
}

TEST(SegmentAddressing, ValidateVlanRefusals) {
  // Conversion comes before the range check: "4094" converts and is then out of range, while
  // "11.0" already fails as text although a real 11.0 would pass. 10 and 255 sit just outside the
  // accepted 11..254.
  const std::vector<std::pair<Value, std::string>> cases = {
      {10, "vlan_out_of_range"},  {255, "vlan_out_of_range"}, {0, "vlan_out_of_range"},
      {-1, "vlan_out_of_range"},  {"4094", "vlan_out_of_range"}, {"abc", "vlan_not_int"},
      {"11.0", "vlan_not_int"},   {"", "vlan_not_int"},       {Value(), "vlan_not_int"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(reason_of([&] { validate_vlan(in); }), want) << in.as_text().value_or("None");
}

TEST(SegmentAddressing, VlanForIp) {
  const std::vector<std::pair<Value, std::optional<int>>> cases = {
      {"10.0.11.0", 11},   {"10.0.11.5", 11},     {"10.0.11.255", 11}, {"10.0.254.1", 254},
      {" 10.0.12.7 ", 12}, {"10.0.10.5", {}},     {"10.0.255.1", {}},  {"10.0.0.1", {}},
      {"10.1.11.5", {}},   {"192.168.11.5", {}},  {"10.0.012.7", {}},  {"10.0.12", {}},
      {"10.0.12.7/24", {}}, {"10.0.12.256", {}},  {"", {}},            {"router", {}},
      {Value(), {}},       {"10.0.12.7.1", {}},   {"10.0.1a.7", {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(vlan_for_ip(in), want) << in.as_text().value_or("None");
}

TEST(SegmentAddressing, NamesAndAddressesFollowTheVlan) {
  // The number and its text form must give identical names, since callers hold VLANs as either.
  for (const Value& v : {Value(11), Value("11")}) {
    EXPECT_EQ(subnet_for_vlan(v), "10.0.11.0/24");
    EXPECT_EQ(gateway_for_vlan(v), "10.0.11.1");
    EXPECT_EQ(vlan_iface(v), "eth0.11");
    EXPECT_EQ(profile_name(v), "quillet-vlan-11");
  }
  EXPECT_EQ(gateway_for_vlan(254), "10.0.254.1");
  // The index is VLAN minus VLAN_BASE, so the box's own LAN is 0 and VLAN 254 gives 254 - 10 =
  // 244. VLAN 10 is accepted because no segment range is applied here.
  EXPECT_EQ(vendo_index_for_vlan(10), 0);
  EXPECT_EQ(vendo_index_for_vlan(11), 1);
  EXPECT_EQ(vendo_index_for_vlan(254), 244);
  EXPECT_EQ(_network_for_vlan(12).host(0), "10.0.12.0");
}

TEST(SegmentAddressing, UnconvertibleOrOversizedVlanIsAValueError) {
  // 256 and -1 convert to whole numbers but do not fit the third octet. The error is
  // std::invalid_argument, not the SubVendoError that validate_vlan raises.
  EXPECT_THROW(subnet_for_vlan(256), std::invalid_argument);
  EXPECT_THROW(gateway_for_vlan(-1), std::invalid_argument);
  EXPECT_THROW(_network_for_vlan("abc"), std::invalid_argument);
  EXPECT_THROW(vlan_iface("abc"), std::invalid_argument);
  EXPECT_THROW(profile_name(Value()), std::invalid_argument);
  // The name builders check no range.
  EXPECT_EQ(vlan_iface(300), "eth0.300");
}

TEST(SegmentAddressing, IntDefault) {
  // Text with a decimal point does not convert and gives 0, whereas the real 99.9 is truncated to
  // 99. Negative numbers are kept, as there is no range check.
  const std::vector<std::pair<Value, std::int64_t>> cases = {
      {"5000", 5000}, {" 64 ", 64}, {"-5", -5}, {"5000.0", 0}, {"abc", 0}, {Value(), 0}, {99.9, 99}, {7, 7},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_int_default(in), want) << in.as_text().value_or("None");
}

// ---- Registry ---------------------------------------------------------------

class SegmentRegistry : public ::testing::Test {
 protected:
  // The clock is replaced before init(), and the lambda reads the member at call time, so a test
  // that advances it changes the time the library sees from then on.
  void SetUp() override {
    clock::set_now_source([this] { return now; });
    init();
  }
  // The installed source captures this fixture, so it has to be removed before the fixture is
  // destroyed; otherwise the next clock read would go through a dangling pointer.
  void TearDown() override { clock::set_now_source({}); }
  std::int64_t now = 1'700'000'000;
};

// One record per address, the latest login's; a device that logs in from
// a new address of the same VLAN leaves its old one, a device on another
// VLAN or one seen without a MAC leaves nothing.
TEST_F(SegmentRegistry, LoginRecordsKeepTheLatestLoginOfEachAddress) {
  // An empty table gives an engaged, empty list, which differs from the no-value result for an
  // unreadable table at the end of this test.
  EXPECT_EQ(read_logins(), std::vector<UnitLogin>{});
  record_login({"10.0.11.253", "02:00:00:00:00:0b", 11, 100, true});
  record_login({"10.0.10.25", "02:00:00:00:00:0b", 10, 110, false});
  record_login({"127.0.5.1", "", 10, 120, false});
  record_login({"127.0.5.2", "", 10, 130, false});
  record_login({"10.0.11.253", "02:00:00:00:00:0c", 11, 140, false});
  record_login({"10.0.11.2", "02:00:00:00:00:0c", 11, 150, true});
  EXPECT_EQ(read_logins(), (std::vector<UnitLogin>{{"10.0.10.25", "02:00:00:00:00:0b", 10, 110, false},
                                                   {"127.0.5.1", "", 10, 120, false},
                                                   {"127.0.5.2", "", 10, 130, false},
                                                   {"10.0.11.2", "02:00:00:00:00:0c", 11, 150, true}}));
  db::open_db(false)->executescript("DROP TABLE unit_logins");
  EXPECT_FALSE(read_logins());
}

TEST_F(SegmentRegistry, EmptyTableGivesNeutralValues) {
  LogCapture log;
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(list_all().empty());
  EXPECT_FALSE(get(11));
  EXPECT_FALSE(get_esp_ip(11));
  EXPECT_FALSE(centralize_vouchers(11));
  EXPECT_EQ(reason_of([] { set_centralize_vouchers(11, true); }), "not_found");
  EXPECT_FALSE(_delete_row(11));
  // Recording an address updates an existing row only; it must not create one, as the count
  // afterwards shows. A missing row is an ordinary case and is not logged.
  set_esp_ip(11, "10.0.11.50");
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SegmentRegistry, InsertStoresSubnetAndTimeAndListsInVlanOrder) {
  // Inserted out of order on purpose, so that the ascending list below proves sorting by VLAN and
  // not insertion order.
  for (int v : {40, 11, 12}) _insert_row(v);
  const auto all = list_all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].at("vlan"), Value(11));
  EXPECT_EQ(all[1].at("vlan"), Value(12));
  EXPECT_EQ(all[2].at("vlan"), Value(40));
  EXPECT_EQ(all[2].at("subnet"), Value("10.0.40.0/24"));
  EXPECT_EQ(all[2].at("created_at"), Value(now));
  EXPECT_EQ(all[2].at("centralize_vouchers"), Value(0));
  EXPECT_TRUE(all[2].at("pool_start_octet").is_null());
  EXPECT_EQ(all[2].size(), 12u);
  EXPECT_EQ(count(), 3);
}

TEST_F(SegmentRegistry, DuplicateInsertIsVlanTakenAndLeavesRowAlone) {
  _insert_row(11);
  // Marks the row, so that an insert that replaced it instead of being refused would lose the
  // address and be noticed.
  exec("UPDATE remote_units SET esp_ip='10.0.11.9'");
  LogCapture log;
  // Written out instead of using reason_of(), because the nested cause can be examined only while
  // the exception object is at hand.
  try {
    _insert_row(11);
    FAIL() << "no error";
  } catch (const SubVendoError& e) {
    EXPECT_EQ(e.reason(), "vlan_taken");
    // The database's refusal stays attached as the cause.
    EXPECT_THROW(std::rethrow_if_nested(e), db::DbError);
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(get_esp_ip(11), "10.0.11.9");
  EXPECT_EQ(count(), 1);
}

TEST_F(SegmentRegistry, InsertFailureCarriesTheDatabaseText) {
  break_database();
  LogCapture log;
  const std::string reason = reason_of([] { _insert_row(11); });
  // Only a duplicate may read as "vlan_taken"; other failures pass on the database's own text.
  // They are also logged as an error, while a duplicate leaves the log empty.
  EXPECT_NE(reason, "vlan_taken");
  EXPECT_NE(reason.find("unable to open database"), std::string::npos) << reason;
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "ERROR remote_units._insert_row(11) failed: " + reason);
}

TEST_F(SegmentRegistry, InitIsIdempotentAndUpgradesAnOldTable) {
  {
    LogCapture log;
    init();
    EXPECT_TRUE(log.lines().empty());
  }
  // Rebuilds the table with just its three oldest columns and one row, so that init() has nine
  // columns to add to existing data.
  exec("DROP TABLE remote_units");
  exec("CREATE TABLE remote_units (vlan INTEGER PRIMARY KEY, subnet TEXT NOT NULL, created_at INTEGER NOT NULL)");
  exec("INSERT INTO remote_units VALUES (11, '10.0.11.0/24', 5)");
  LogCapture log;
  init();
  // The order matters: it is compared with the order of the log lines and, further down, with the
  // column positions in the table.
  const std::vector<std::string> added = {"pool_start_octet",   "pool_end_octet",          "bw_per_client_down_kbps",
                                          "bw_per_client_up_kbps", "bw_total_down_kbps",   "bw_total_up_kbps",
                                          "esp_ip",             "esp_seen_at",             "centralize_vouchers"};
  ASSERT_EQ(log.lines().size(), added.size());
  for (std::size_t i = 0; i < added.size(); ++i)
    EXPECT_EQ(log.lines()[i], "INFO remote_units: migrated — added remote_units." + added[i]);
  auto rec = get(11);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("centralize_vouchers"), Value(0));
  // Stops before the last entry, because centralize_vouchers is NOT NULL with default 0: the old
  // row receives 0 there and NULL in the other added columns.
  for (std::size_t i = 0; i + 1 < added.size(); ++i) EXPECT_TRUE(rec->at(added[i]).is_null()) << added[i];
  // The column order of the upgraded table is the migration order.
  auto conn = db::open_db(true);
  auto info = conn->execute("PRAGMA table_info(remote_units)").fetchall();
  ASSERT_EQ(info.size(), 12u);
  // Skips the three original columns, so added[0] is compared with info[3]. Field 1 of a
  // table_info row is the column name.
  for (std::size_t i = 0; i < added.size(); ++i) EXPECT_EQ(info[i + 3][1].as_text(), added[i]);
}

// Every column as "cid name type notnull default pk".
std::vector<std::string> table_shape(const std::string& table) {
  auto conn = db::open_db(true);
  std::vector<std::string> out;
  const auto info = conn->execute("SELECT * FROM pragma_table_info(?)", {table});
  for (const auto& row : info.fetchall()) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) line += row[i].as_text().value_or("NULL") + " ";
    out.push_back(line);
  }
  return out;
}

TEST(SegmentRegistrySchema, MatchesTheStateDatabaseSchema) {
  // The table is created by the state database module first and by init() afterwards, and both
  // shapes must agree in column order, type, NOT NULL, default and key. A column added to one
  // definition only fails here.
  state_db::init_db();
  const auto from_state_db = table_shape("remote_units");
  ASSERT_EQ(from_state_db.size(), 12u);
  LogCapture log;
  init();  // nothing to add to the state database's table
  EXPECT_TRUE(log.lines().empty());
  std::filesystem::remove("/var/lib/quillet/state.db");
  // The write-ahead log and shared-memory files belong to the database just removed and must not
  // be left beside the new one. Removing a file that does not exist is no error.
  std::filesystem::remove("/var/lib/quillet/state.db-wal");
  std::filesystem::remove("/var/lib/quillet/state.db-shm");
  init();
  EXPECT_EQ(table_shape("remote_units"), from_state_db);
}

TEST_F(SegmentRegistry, InitLogsAndReturnsWhenTheDatabaseFails) {
  break_database();
  LogCapture log;
  init();
  ASSERT_EQ(log.lines().size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // line is the database's own text and is left open.
  EXPECT_EQ(log.lines()[0].rfind("WARNING remote_units.init failed: ", 0), 0u) << log.lines()[0];
}

TEST_F(SegmentRegistry, EspIpIsRecordedAndOverwritten) {
  _insert_row(11);
  set_esp_ip(11, "10.0.11.50");
  EXPECT_EQ(get_esp_ip(11), "10.0.11.50");
  EXPECT_EQ(column(11, "esp_seen_at"), Value(now));
  // Moving the clock lets the second check tell a refreshed esp_seen_at from the one stored first.
  now += 30;
  set_esp_ip(11, "10.0.11.51");
  EXPECT_EQ(get_esp_ip(11), "10.0.11.51");
  EXPECT_EQ(column(11, "esp_seen_at"), Value(now));
  // The box's own LAN has no row: nothing changes.
  set_esp_ip(10, "10.0.10.2");
  EXPECT_EQ(count(), 1);
  // An empty string in the column reads as no address, the same as NULL.
  exec("UPDATE remote_units SET esp_ip='' WHERE vlan=11");
  EXPECT_FALSE(get_esp_ip(11));
}

TEST_F(SegmentRegistry, EspIpEmptyAddressOpensNoConnectionAndFailuresStayQuiet) {
  break_database();
  LogCapture log;
  // With the database broken, an attempt to open it would be logged, as the next call shows. An
  // empty log therefore proves that the empty address returned first.
  set_esp_ip(11, "");
  EXPECT_TRUE(log.lines().empty());
  set_esp_ip(11, "10.0.11.50");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("DEBUG set_esp_ip(11,10.0.11.50) failed: ", 0), 0u) << log.lines()[0];
}

TEST_F(SegmentRegistry, CentralizeVouchersFlag) {
  _insert_row(11);
  set_centralize_vouchers(11, true);
  EXPECT_TRUE(centralize_vouchers(11));
  set_centralize_vouchers(11, true);  // unchanged value still counts as a change
  EXPECT_EQ(column(11, "centralize_vouchers"), Value(1));
  set_centralize_vouchers(11, false);
  EXPECT_FALSE(centralize_vouchers(11));
  EXPECT_EQ(reason_of([] { set_centralize_vouchers(12, true); }), "not_found");
}

TEST_F(SegmentRegistry, CentralizeVouchersDatabaseFailure) {
  break_database();
  LogCapture log;
  // Callers get the fixed reason "db_error" here, not the database's text as from _insert_row();
  // the details go to the log only.
  EXPECT_EQ(reason_of([] { set_centralize_vouchers(11, true); }), "db_error");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("WARNING set_centralize_vouchers(11,True) failed: ", 0), 0u) << log.lines()[0];
  EXPECT_FALSE(centralize_vouchers(11));
  EXPECT_EQ(count(), 0);
}

TEST_F(SegmentRegistry, DeleteRow) {
  _insert_row(11);
  EXPECT_TRUE(_delete_row(11));
  EXPECT_FALSE(get(11));
  LogCapture log;
  EXPECT_FALSE(_delete_row(11));
  EXPECT_TRUE(log.lines().empty());
  break_database();
  // A missing row and a failed delete both return false; only the error line in the log tells them
  // apart.
  EXPECT_FALSE(_delete_row(11));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("ERROR remote_units._delete_row(11) failed: ", 0), 0u) << log.lines()[0];
}

TEST_F(SegmentRegistry, ReadersLogAsSpecifiedOnFailure) {
  break_database();
  LogCapture log;
  EXPECT_TRUE(list_all().empty());
  EXPECT_FALSE(get(11));
  EXPECT_EQ(count(), 0);
  EXPECT_FALSE(get_esp_ip(11));
  // Four reads fail but only two lines appear: count() and get_esp_ip() give their neutral value
  // without logging.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].rfind("WARNING remote_units.list_all failed: ", 0), 0u);
  EXPECT_EQ(log.lines()[1].rfind("WARNING remote_units.get(11) failed: ", 0), 0u);
}

// ---- Pools and bandwidth ------------------------------------------------------

TEST(SegmentPools, StoredOctetsCoerceToRangeOrDefault) {
  // A start octet outside 2..254 is replaced by the default 100, not moved to the nearest limit:
  // 255 gives 100, not 254. Stored text and reals convert first, so 120.9 gives 120.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(), "10.0.11.100"}, {1, "10.0.11.100"},   {255, "10.0.11.100"}, {2, "10.0.11.2"},
      {254, "10.0.11.254"},     {"120", "10.0.11.120"}, {"abc", "10.0.11.100"}, {120.9, "10.0.11.120"},
  };
  for (const auto& [stored, want] : cases) {
    // The record has no pool_end_octet key at all, which must count like NULL and give the default
    // 250.
    SegmentRecord rec{{"vlan", 11}, {"pool_start_octet", stored}};
    EXPECT_EQ(pool_for_vlan(11, rec).first, want) << stored.as_text().value_or("None");
    EXPECT_EQ(pool_for_vlan(11, rec).second, "10.0.11.250");
  }
  EXPECT_EQ(pool_for_vlan(11, SegmentRecord{{"pool_start_octet", 180}}),
            std::make_pair(std::string("10.0.11.180"), std::string("10.0.11.250")));
  EXPECT_EQ(pool_for_vlan(11, SegmentRecord{{"pool_start_octet", 200}, {"pool_end_octet", 150}}),
            std::make_pair(std::string("10.0.11.200"), std::string("10.0.11.150")));
}

TEST(SegmentPools, ReadsTheRegistryWithoutARecord) {
  init();
  const auto defaults = std::make_pair(std::string("10.0.11.100"), std::string("10.0.11.250"));
  EXPECT_EQ(pool_for_vlan(11), defaults);  // no row
  _insert_row(11);
  EXPECT_EQ(pool_for_vlan(11), defaults);  // both NULL
  set_pool(11, 20, 60);
  EXPECT_EQ(pool_for_vlan("11"), std::make_pair(std::string("10.0.11.20"), std::string("10.0.11.60")));
  // Null clears the columns instead of storing the defaults, so the pool goes back to following
  // the library's constants.
  set_pool(11, Value(), Value());
  EXPECT_EQ(pool_for_vlan(11), defaults);
  EXPECT_TRUE(column(11, "pool_start_octet").is_null());
}

TEST(SegmentPools, RecordInHandOrBadVlanTouchNoDatabase) {
  // Breaking the database first turns an unwanted access into a log line. A record passed by the
  // caller, or a VLAN that is refused, must leave the log empty.
  break_database();
  LogCapture log;
  EXPECT_EQ(pool_for_vlan(12, SegmentRecord{{"pool_start_octet", 30}}).first, "10.0.12.30");
  EXPECT_THROW(pool_for_vlan(300), std::invalid_argument);
  EXPECT_THROW(pool_for_vlan("x"), std::invalid_argument);
  EXPECT_TRUE(log.lines().empty());
  // An unreadable registry falls back to the defaults; get() logs it.
  EXPECT_EQ(pool_for_vlan(12).second, "10.0.12.250");
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(SegmentBandwidth, OwnLanTakesTheGlobalsUnclamped) {
  const auto caps = bandwidth_for_vlan(Value(), {{"per_client_down_kbps", "5000"}, {"per_client_up_kbps", 2000}});
  EXPECT_EQ(caps, (SegmentCaps{{"per_client_down_kbps", 5000},
                               {"per_client_up_kbps", 2000},
                               {"total_down_kbps", 0},
                               {"total_up_kbps", 0}}));
  // 20 is below BW_MIN_KBPS (64) and still comes back unchanged: the range applies to stored
  // overrides, not to global caps. An unusable value under another key does not disturb this one.
  EXPECT_EQ(bandwidth_for_vlan(Value(), {{"total_up_kbps", 20}, {"total_down_kbps", "x"}}).at("total_up_kbps"), 20);
}

TEST(SegmentBandwidth, OverrideCountsOnlyInsideItsRange) {
  const CapDefaults globals{{"per_client_down_kbps", 5000}, {"per_client_up_kbps", 20}};
  // Both limits are inclusive: 64 and 10000000 are used, while 63 and 10000001 give way to the
  // global 5000. An override of 0 therefore means the global cap, not an unlimited or blocked
  // client.
  const std::vector<std::pair<Value, std::int64_t>> cases = {
      {1000, 1000}, {64, 64},       {10000000, 10000000}, {63, 5000}, {0, 5000},
      {10000001, 5000}, {Value(), 5000}, {"abc", 5000},     {"800", 800},
  };
  for (const auto& [stored, want] : cases) {
    const auto caps = bandwidth_for_vlan(11, globals, SegmentRecord{{"bw_per_client_down_kbps", stored}});
    EXPECT_EQ(caps.at("per_client_down_kbps"), want) << stored.as_text().value_or("None");
    EXPECT_EQ(caps.at("per_client_up_kbps"), 20);  // not overridden: the global, unclamped
  }
}

TEST(SegmentBandwidth, SetBandwidthStoresAllFourAndReadsBack) {
  init();
  _insert_row(11);
  // The null leaves the per-client upload column NULL, so that cap reads as the global 6000 below,
  // while the text "3000" is stored as a usable override.
  set_bandwidth(11, 1000, Value(), "3000", 4000);
  const CapDefaults globals{{"per_client_down_kbps", 5000}, {"per_client_up_kbps", 6000},
                            {"total_down_kbps", 7000}, {"total_up_kbps", 8000}};
  EXPECT_EQ(bandwidth_for_vlan(11, globals), (SegmentCaps{{"per_client_down_kbps", 1000},
                                                          {"per_client_up_kbps", 6000},
                                                          {"total_down_kbps", 3000},
                                                          {"total_up_kbps", 4000}}));
  set_bandwidth(11, 1000, Value(), 3000, 4000);  // same values: still a match
  EXPECT_EQ(bandwidth_for_vlan(12, globals).at("total_up_kbps"), 8000);  // no row
  // The values 1 to 4 lie below the override range, yet the reason reported is the missing row.
  EXPECT_EQ(reason_of([] { set_bandwidth(12, 1, 2, 3, 4); }), "vlan_not_found");
}

TEST(SegmentPools, SetPoolRefusals) {
  init();
  EXPECT_EQ(reason_of([] { set_pool(11, 20, 30); }), "vlan_not_found");
  break_database();
  LogCapture log;
  EXPECT_THROW(set_pool(11, "abc", 30), std::invalid_argument);  // before the database
  EXPECT_TRUE(log.lines().empty());
  const std::string reason = reason_of([] { set_pool(11, 20, 30); });
  EXPECT_NE(reason.find("unable to open database"), std::string::npos) << reason;
  ASSERT_EQ(log.lines().size(), 1u);
  // The logged text and the reason thrown to the caller must be the same failure text.
  EXPECT_EQ(log.lines()[0], "ERROR remote_units.set_pool(11) failed: " + reason);
}

}  // namespace
}  // namespace quillet::remote_units
