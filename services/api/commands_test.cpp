/*
 * Drives the hotspot user and profile commands as a remote unit does, sentence by sentence over a
 * logged-in connection, and checks whole replies, log lines and stored rows. An ordinary segment's
 * users become client grants; a centralized segment's become rows of the vouchers table, open to
 * extension and removal from the other segments. The later tests call the functions behind the
 * commands directly, on rows they insert under a clock they set. Expected ids such as *1 follow
 * from the order of the adds in a test, so a new add ahead of them shifts the numbers.
 */
#include <filesystem>
#include <tuple>

#include "api/test_fixture.h"
#include "api/vouchers.h"
#include "platform/clock.h"
#include "platform/db.h"

namespace quillet::quillet_api::testing {
namespace {

using Users = ApiServerTest;

// The reply when a set or remove carries no id, and when a well-formed voucher id has no row. An
// unknown grant id gets a different text, with the id in brackets.
const Sentences NOT_FOUND{{"!trap", "=message=no such item"}, {"!done"}};

// Uses a connection of its own and commits before it closes; SQLite would roll an uncommitted
// change back, and the server's connections would not see it.
void exec(const std::string& sql, const db::Params& params = {}) {
  auto conn = db::open_db(false);
  conn->execute(sql, params);
  conn->commit();
}

// The rowid is asked for by name because SQLite leaves an implicit rowid out of *, and the voucher
// ids are built from it.
std::optional<db::Row> voucher_row(const std::string& code) {
  return db::open_db(true)->execute("SELECT rowid, * FROM vouchers WHERE code=?", {code}).fetchone();
}

// Takes the id out of a successful add: "=ret=*1" gives "*1". The checks are EXPECT because ASSERT
// needs a function that returns nothing; at() throws on a reply that is too short, which also
// fails the test.
std::string ret_of(const Sentences& reply) {
  EXPECT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply.at(0).size(), 2u);
  return reply.at(0).at(1).substr(std::string("=ret=").size());
}

// ---- Hotspot users on an ordinary segment -------------------------------------------

TEST_F(Users, AUnitAddsListsExtendsAndRemovesItsUsers) {
  add_unit(11);
  Client unit = unit_client(11);
  ASSERT_TRUE(unit.login());
  // The comment's fields are minutes, pesos, a name and the validity in minutes. Only the last
  // sets the expiry here: 1440 minutes are 86400 s after creation, while limit-uptime, 5400 s, is
  // kept apart.
  const std::string id = ret_of(unit.call({"/ip/hotspot/user/add", "=name=ab12cd", "=password=", "=profile=default",
                                           "=server=hotspot1", "=limit-uptime=1h30m", "=comment=90m|5|Shop|1440m"}));
  EXPECT_EQ(id, "*1");
  EXPECT_TRUE(eventually_logged(log_, "INFO api: user/add vlan=11 name=ab12cd id=*1 uptime=5400s"));
  const auto grant = client_grants::get_grant_by_name(11, "ab12cd");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->expires_at, grant->created_at + 1440 * 60) << "validity from the comment";

  EXPECT_EQ(unit.call({"/ip/hotspot/user/print", "?name=ab12cd"}),
            (Sentences{{"!re", "=.id=*1", "=name=ab12cd", "=profile=default", "=limit-uptime=1h30m",
                        "=comment=90m|5|Shop|1440m"},
                       {"!done"}}));
  // A property list decides both the choice and the order: nosuch is left out without an error,
  // name asked twice is printed twice, and an unset mac-address appears empty. The print above,
  // without a list, shows fewer properties.
  EXPECT_EQ(unit.call({"/ip/hotspot/user/print", "?name=ab12cd",
                       "=.proplist=limit-uptime,comment,mac-address,server,uptime,bytes-in,disabled,nosuch,name,name"}),
            (Sentences{{"!re", "=limit-uptime=1h30m", "=comment=90m|5|Shop|1440m", "=mac-address=", "=server=hotspot1",
                        "=uptime=0s", "=bytes-in=0", "=disabled=false", "=name=ab12cd", "=name=ab12cd"},
                       {"!done"}}));
  EXPECT_EQ(unit.call({"/ip/hotspot/user/print", "?name=AB12CD"}), (Sentences{{"!done"}}))
      << "grant names match exactly";

  // The new validity counts from the grant's creation and not from the set: 2880 minutes give
  // created_at + 172800. The name and the disabled flag are accepted but change nothing, so the
  // log names only the two fields written.
  EXPECT_EQ(unit.call({"/ip/hotspot/user/set", "=.id=*1", "=limit-uptime=3h", "=comment=180m|5|Shop|2880m",
                       "=name=ignored", "=disabled=no"}),
            (Sentences{{"!done"}}));
  EXPECT_TRUE(eventually_logged(log_, "INFO api: user/set vlan=11 id=*1 ['comment', 'limit_uptime_s']"));
  const auto extended = client_grants::get_grant_by_name(11, "ab12cd");
  EXPECT_EQ(extended->limit_uptime_s, 10800);
  EXPECT_EQ(extended->expires_at, grant->created_at + 2880 * 60);
  // With nothing to write, the set still answers done and logs an empty list, so a unit cannot
  // tell from the reply that its rename was ignored.
  EXPECT_EQ(unit.call({"/ip/hotspot/user/set", "=.id=*1", "=name=x"}), (Sentences{{"!done"}}));
  EXPECT_TRUE(eventually_logged(log_, "INFO api: user/set vlan=11 id=*1 []"));

  // Removing is repeatable: a unit that lost the first reply can send it again and gets done, not
  // a trap.
  EXPECT_EQ(unit.call({"/ip/hotspot/user/remove", "=.id=*1"}), (Sentences{{"!done"}}));
  EXPECT_EQ(unit.call({"/ip/hotspot/user/remove", "=.id=*1"}), (Sentences{{"!done"}})) << "a second remove";
  EXPECT_TRUE(eventually_logged(log_, "INFO api: user/remove vlan=11 id=*1"));
  EXPECT_FALSE(client_grants::get_grant_by_name(11, "ab12cd"));
}

TEST_F(Users, RefusalsAreTrapsFollowedByDone) {
  add_unit(11);
  add_unit(12);
  Client unit = unit_client(11);
  ASSERT_TRUE(unit.login());
  Client other = unit_client(12);
  ASSERT_TRUE(other.login());
  // This grant must exist before the cases run, since one of them adds the same name again.
  // Without a limit-uptime the stored limit is 0.
  const std::string id = ret_of(unit.call({"/ip/hotspot/user/add", "=name=dup"}));
  EXPECT_EQ(client_grants::get_grant_by_name(11, "dup")->limit_uptime_s, 0);

  // *VZZ is not hexadecimal, so it is no voucher id and is refused like an unknown grant id. *V1A
  // reads as voucher rowid 26: a set with a comment finds no such row, but one with nothing to
  // write is done, and so is a remove.
  const std::pair<Words, Sentences> cases[] = {
      {{"/ip/hotspot/user/add"}, {{"!trap", "=message=missing name"}, {"!done"}}},
      {{"/ip/hotspot/user/add", "=name="}, {{"!trap", "=message=missing name"}, {"!done"}}},
      {{"/ip/hotspot/user/add", "=name=dup"},
       {{"!trap", "=message=failure: already have user with this name"}, {"!done"}}},
      {{"/ip/hotspot/user/set", "=limit-uptime=1h"}, NOT_FOUND},
      {{"/ip/hotspot/user/remove"}, NOT_FOUND},
      {{"/ip/hotspot/user/set", "=.id=*7", "=comment=x"}, {{"!trap", "=message=no such item (*7)"}, {"!done"}}},
      {{"/ip/hotspot/user/set", "=.id=*VZZ", "=comment=x"}, {{"!trap", "=message=no such item (*VZZ)"}, {"!done"}}},
      {{"/ip/hotspot/user/set", "=.id=*V1A", "=comment=x"}, NOT_FOUND},
      {{"/ip/hotspot/user/set", "=.id=*V1A"}, {{"!done"}}},
      {{"/ip/hotspot/user/remove", "=.id=*V1A"}, {{"!done"}}},
      {{"/ip/hotspot/user/remove", "=.id=*99"}, {{"!done"}}},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(unit.call(request), reply) << request.back();

  // A grant belongs to its segment: another segment neither sees nor changes it.
  EXPECT_EQ(other.call({"/ip/hotspot/user/print"}), (Sentences{{"!done"}}));
  // A set on another segment's grant fails as if the id did not exist. The remove below answers
  // done and yet leaves the grant in place, which is why the store is checked and not just the
  // reply.
  EXPECT_EQ(other.call({"/ip/hotspot/user/set", "=.id=" + id, "=comment=x"}),
            (Sentences{{"!trap", "=message=no such item (" + id + ")"}, {"!done"}}));
  EXPECT_EQ(other.call({"/ip/hotspot/user/remove", "=.id=" + id}), (Sentences{{"!done"}}));
  EXPECT_TRUE(client_grants::get_grant_by_name(11, "dup"));
  // Names are unique per segment, but ids are numbered across segments: the first grant of segment
  // 12 is *2.
  EXPECT_EQ(ret_of(other.call({"/ip/hotspot/user/add", "=name=dup"})), "*2") << "the same name on another segment";
  EXPECT_EQ(unit.call({"/ip/hotspot/user/print", "=.proplist=name"}), (Sentences{{"!re", "=name=dup"}, {"!done"}}));
}

TEST_F(Users, AGrantStoreFailureIsAFailureTrapWithItsText) {
  // A loopback client counts as segment 10, which is the vlan in the log lines and the grant
  // lookups below.
  Client unit = Client::loopback();
  ASSERT_TRUE(unit.login());
  // The trigger makes the insert fail with a text of the test's own, so finding that text in the
  // trap shows that the store's message is passed on unchanged.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON client_grants BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  EXPECT_EQ(unit.call({"/ip/hotspot/user/add", "=name=x"}),
            (Sentences{{"!trap", "=message=failure: disk says no"}, {"!done"}}));
  EXPECT_TRUE(eventually_logged(log_, "WARNING api: user/add failed vlan=10 name=x: disk says no"));

  // A grant whose identifier cannot be written, and a database that cannot
  // be opened at all, are failures of the store as well.
  exec("DROP TRIGGER refuse");
  // This time the insert succeeds and the update that writes the identifier fails. The half-made
  // grant has to go as well, or name y would stay taken by a user whose id the unit never got.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON client_grants BEGIN SELECT RAISE(ABORT, 'no identifier'); END");
  EXPECT_EQ(unit.call({"/ip/hotspot/user/add", "=name=y"}),
            (Sentences{{"!trap", "=message=failure: no identifier"}, {"!done"}}));
  EXPECT_FALSE(client_grants::get_grant_by_name(10, "y")) << "nothing stays";
  // A directory stands in the database's place because a path that is merely empty might let
  // SQLite create a new file there. This step comes last, as nothing can use the database
  // afterwards.
  std::filesystem::remove("/var/lib/quillet/state.db");
  std::filesystem::create_directory("/var/lib/quillet/state.db");
  EXPECT_EQ(unit.call({"/ip/hotspot/user/add", "=name=z"}),
            (Sentences{{"!trap", "=message=failure: unable to open database file"}, {"!done"}}));
  EXPECT_FALSE(log_.contains("internal error")) << log_.text();
  EXPECT_FALSE(log_.contains("ERROR")) << log_.text();
}

TEST_F(Users, AUserSetKeepsAMacAddressInCanonicalFormAndRefusesOneThatIsNone) {
  Client unit = Client::loopback();
  ASSERT_TRUE(unit.login());
  const std::string id = ret_of(unit.call({"/ip/hotspot/user/add", "=name=m1"}));
  // (sent, reply, stored afterwards)
  const std::tuple<std::string, Sentences, std::string> cases[] = {
      {"48-E7-DA-01-02-0F", {{"!done"}}, "48:e7:da:01:02:0f"},
      {"not-a-mac", {{"!trap", "=message=failure: invalid MAC address 'not-a-mac'"}, {"!done"}}, "48:e7:da:01:02:0f"},
      {"48:e7:da:01:02", {{"!trap", "=message=failure: invalid MAC address '48:e7:da:01:02'"}, {"!done"}},
       "48:e7:da:01:02:0f"},
      {"", {{"!done"}}, ""},
  };
  // The cases build on each other: the first stores the address in lower case with colons, the two
  // refused ones must leave that value alone, and the empty one clears it. Reordering them changes
  // the expected stored values.
  for (const auto& [sent, reply, stored] : cases) {
    EXPECT_EQ(unit.call({"/ip/hotspot/user/set", "=.id=" + id, "=mac-address=" + sent, "=comment=c"}), reply) << sent;
    EXPECT_EQ(client_grants::get_grant_by_name(10, "m1")->mac, stored) << sent;
  }
  EXPECT_TRUE(eventually_logged(log_, "WARNING api: user/set failed vlan=10 id=*1: invalid MAC address 'not-a-mac'"));
  EXPECT_FALSE(log_.contains("ERROR")) << log_.text();
  EXPECT_FALSE(log_.contains("internal error")) << log_.text();
}

// ---- Profiles -----------------------------------------------------------------------

TEST_F(Users, AProfilePrintedByNameExistsFromThenOnAndTakesASet) {
  add_unit(11);
  add_unit(12);
  Client unit = unit_client(11);
  ASSERT_TRUE(unit.login());
  // Has to come before the print by name below, which creates a profile and would make this list
  // non-empty.
  EXPECT_EQ(unit.call({"/ip/hotspot/user/profile/print"}), (Sentences{{"!done"}}));
  EXPECT_TRUE(client_grants::list_profiles(11).empty()) << "a print without a name creates nothing";

  const Sentences created{{"!re", "=.id=*1", "=name=5mbps", "=rate-limit=", "=keepalive-timeout="}, {"!done"}};
  EXPECT_EQ(unit.call({"/ip/hotspot/user/profile/print", "?name=5mbps"}), created);
  // The second print must return the same id: the first one created the row, and a repeat finds it
  // instead of adding another.
  EXPECT_EQ(unit.call({"/ip/hotspot/user/profile/print", "?name=5mbps"}), created);
  // Only the rate limit is written. The name sent along is dropped, as the log's field list and
  // the next print show.
  EXPECT_EQ(unit.call({"/ip/hotspot/user/profile/set", "=.id=*1", "=rate-limit=1M/2M", "=name=other"}),
            (Sentences{{"!done"}}));
  EXPECT_TRUE(eventually_logged(log_, "INFO api: profile/set vlan=11 id=*1 ['rate_limit']"));
  EXPECT_EQ(unit.call({"/ip/hotspot/user/profile/print", "=.proplist=name,rate-limit"}),
            (Sentences{{"!re", "=name=5mbps", "=rate-limit=1M/2M"}, {"!done"}}));
  EXPECT_EQ(unit.call({"/ip/hotspot/user/profile/set", "=.id=*1", "=name=x"}), (Sentences{{"!done"}}));
  EXPECT_TRUE(eventually_logged(log_, "INFO api: profile/set vlan=11 id=*1 []"));

  EXPECT_EQ(unit.call({"/ip/hotspot/user/profile/set", "=rate-limit=1M"}), NOT_FOUND);
  EXPECT_EQ(unit.call({"/ip/hotspot/user/profile/set", "=.id=*7", "=rate-limit=1M"}),
            (Sentences{{"!trap", "=message=no such item (*7)"}, {"!done"}}));
  Client other = unit_client(12);
  ASSERT_TRUE(other.login());
  EXPECT_EQ(other.call({"/ip/hotspot/user/profile/set", "=.id=*1", "=rate-limit=9M"}),
            (Sentences{{"!trap", "=message=no such item (*1)"}, {"!done"}}));
  // An empty name in the query still counts as a name, so it creates a profile called "" where a
  // print without any name creates none. Its id is *2 because profiles, too, are numbered across
  // segments.
  EXPECT_EQ(other.call({"/ip/hotspot/user/profile/print", "?name="}),
            (Sentences{{"!re", "=.id=*2", "=name=", "=rate-limit=", "=keepalive-timeout="}, {"!done"}}));
}

// ---- Centralized vouchers --------------------------------------------------------------

TEST_F(Users, TwoCentralizedSegmentsShareOneVoucherPool) {
  // The server runs in this process and reads the same clock, so the expiry times can be compared
  // exactly. The source is cleared at the end, since it would otherwise stay set for later tests.
  clock::set_now_source([] { return 1'700'000'000; });
  add_unit(11, true, true);
  add_unit(12, true, true);
  Client seller = unit_client(11);
  ASSERT_TRUE(seller.login());
  Client other = unit_client(12);
  ASSERT_TRUE(other.login());

  // The spaces around the name are trimmed and the letters upper-cased before storing, hence the
  // lookup of AB12CD.
  const std::string id = ret_of(seller.call({"/ip/hotspot/user/add", "=name=  ab12cd ", "=limit-uptime=1h",
                                             "=comment=60m|5|unit-a|1440m", "=password=p", "=profile=x"}));
  const auto row = voucher_row("AB12CD");
  ASSERT_TRUE(row);
  EXPECT_EQ(id, _voucher_ros_id(*row->get_int("rowid")));
  EXPECT_EQ(row->get_int("minutes_total"), 60);
  EXPECT_EQ(row->get_int("validity_minutes"), 1440);
  EXPECT_EQ(row->get_int("shelf_life_minutes"), 1440);
  // For an unused voucher this is the deadline to start using it: creation plus the validity, 1440
  // * 60 = 86400 s.
  EXPECT_EQ(row->get_int("expires_at"), 1'700'000'000 + 86400);
  EXPECT_EQ(row->get_int("paid_pesos"), 5);
  EXPECT_EQ(row->get_int("paid_coins"), 5);
  EXPECT_EQ(row->get_int("source_vlan"), 11);
  EXPECT_EQ(row->get_text("status"), "pending");
  EXPECT_EQ(row->get_text("source"), "esp");
  EXPECT_EQ(row->get_text("mac"), "");
  EXPECT_TRUE(
      eventually_logged(log_, "INFO api: user/add CENTRALIZED vlan=11 code=AB12CD id=" + id + " uptime=3600s ₱5"));
  // A sale on a centralized segment must not leave a grant as well, or the same user would be
  // listed twice.
  EXPECT_TRUE(client_grants::list_grants(11).empty());

  // The other segment finds it by code in any case, extends it by id, and
  // the seller sees the extension; only the seller lists it.
  const Sentences printed{
      {"!re", "=.id=" + id, "=name=AB12CD", "=profile=", "=limit-uptime=1h0m", "=comment=60m|5||1440m"}, {"!done"}};
  // The comment is rebuilt from the row's columns and not echoed, so the seller's "unit-a" comes
  // back as an empty third field, and the limit is written 1h0m where 1h was sent.
  EXPECT_EQ(other.call({"/ip/hotspot/user/print", "?name=ab12cd"}), printed);
  // The total rises from 60 to 120 minutes, so the 5 pesos of the comment are added to the 5
  // already paid. The voucher is unused, so its deadline stays at 1700086400 although the validity
  // doubles.
  EXPECT_EQ(other.call({"/ip/hotspot/user/set", "=.id=" + id, "=limit-uptime=2h", "=comment=120m|5|unit-b|2880m"}),
            (Sentences{{"!done"}}));
  EXPECT_EQ(seller.call({"/ip/hotspot/user/print", "=.proplist=limit-uptime,comment,mac-address"}),
            (Sentences{{"!re", "=limit-uptime=2h0m", "=comment=120m|10||2880m", "=mac-address="}, {"!done"}}));
  // A print without a name goes by the segment that sold the voucher, and segment 12 has sold
  // none. Extending one does not move it there.
  EXPECT_EQ(other.call({"/ip/hotspot/user/print"}), (Sentences{{"!done"}}));
  EXPECT_TRUE(eventually_logged(log_, "INFO api: user/set CENTRALIZED rowid=" + std::to_string(*row->get_int("rowid")) +
                                          " minutes_total=120 validity=2880m expires_at=1700086400 paid=₱10/10c"));

  // A code taken anywhere, by the box or another segment, is a duplicate.
  exec(
      "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source, "
      "paid_pesos, paid_coins) VALUES ('BOX1', '', 30, 0, 0, 0, 'pending', 'vend', 5, 5)");
  const Sentences duplicate{{"!trap", "=message=failure: already have user with this name"}, {"!done"}};
  EXPECT_EQ(other.call({"/ip/hotspot/user/add", "=name=box1"}), duplicate);
  EXPECT_EQ(other.call({"/ip/hotspot/user/add", "=name=AB12CD"}), duplicate);
  EXPECT_TRUE(eventually_logged(log_, "WARNING api: centralized user/add code-collision vlan=12 code=BOX1: UNIQUE"));
  EXPECT_EQ(other.call({"/ip/hotspot/user/print", "?name=box1"}), (Sentences{{"!done"}})) << "box vouchers stay hidden";
  EXPECT_EQ(other.call({"/ip/hotspot/user/add", "=name=   "}),
            (Sentences{{"!trap", "=message=missing name"}, {"!done"}}));

  // Removing marks it expired, from any segment, as often as asked.
  EXPECT_EQ(other.call({"/ip/hotspot/user/remove", "=.id=" + id}), (Sentences{{"!done"}}));
  EXPECT_EQ(other.call({"/ip/hotspot/user/remove", "=.id=" + id}), (Sentences{{"!done"}}));
  EXPECT_EQ(voucher_row("AB12CD")->get_text("status"), "expired");
  EXPECT_EQ(seller.call({"/ip/hotspot/user/print", "=.proplist=name"}), (Sentences{{"!re", "=name=AB12CD"}, {"!done"}}))
      << "expired vouchers are still listed";
  clock::set_now_source({});
}

TEST_F(Users, ACentralizedCodeIsUpperCasedAsText) {
  add_unit(11, true, true);
  Client unit = unit_client(11);
  ASSERT_TRUE(unit.login());
  // The letter ñ is two bytes in UTF-8, so upper-casing byte by byte, or with SQLite's built-in
  // upper(), would leave it small and make a second code of the same word.
  const std::string id = ret_of(unit.call({"/ip/hotspot/user/add", "=name=\u00f1andu", "=limit-uptime=1h"}));
  ASSERT_TRUE(voucher_row("\u00d1ANDU"));
  for (const std::string name : {"\u00d1ANDU", "\u00f1andu", "\u00d1andu"})
    EXPECT_EQ(unit.call({"/ip/hotspot/user/print", "?name=" + name, "=.proplist=.id,name"}),
              (Sentences{{"!re", "=.id=" + id, "=name=\u00d1ANDU"}, {"!done"}}))
        << name;
}

TEST_F(Users, ACentralizedSegmentListsItsVouchersBeforeTheGrantsItStillHolds) {
  add_unit(11);
  Client unit = unit_client(11);
  ASSERT_TRUE(unit.login());
  ret_of(unit.call({"/ip/hotspot/user/add", "=name=old-grant"}));
  // The switch happens while the unit is connected: its next add already makes a voucher, without
  // a new login.
  remote_units::set_centralize_vouchers(11, true);
  // Vouchers count whole minutes, rounded down: 90 s becomes 1m in the list below. The comment is
  // empty there because these vouchers have no validity.
  ret_of(unit.call({"/ip/hotspot/user/add", "=name=new1", "=limit-uptime=90s"}));
  ret_of(unit.call({"/ip/hotspot/user/add", "=name=new2", "=limit-uptime=0m"}));
  EXPECT_EQ(unit.call({"/ip/hotspot/user/print", "=.proplist=name,limit-uptime,comment"}),
            (Sentences{{"!re", "=name=NEW1", "=limit-uptime=1m", "=comment="},
                       {"!re", "=name=NEW2", "=limit-uptime=0m", "=comment="},
                       {"!re", "=name=old-grant", "=limit-uptime=0m", "=comment="},
                       {"!done"}}));
  EXPECT_EQ(unit.call({"/ip/hotspot/user/print", "?name=old-grant", "=.proplist=name"}),
            (Sentences{{"!re", "=name=old-grant"}, {"!done"}}))
      << "a name no voucher has falls back to the grants";
  const auto row = voucher_row("NEW2");
  EXPECT_EQ(row->get_int("expires_at"), *row->get_int("created_at") + 7 * 86400) << "no validity: a week to sell";
  EXPECT_TRUE((*row)["shelf_life_minutes"].is_null());
}

// The extend's arithmetic, on rows written directly.
class CentralizedExtend : public ::testing::Test {
 protected:
  // The clock reads the member through this, so a test moves time by assigning to now.
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db();
    clock::set_now_source([this] { return now; });
  }
  // The source holds a pointer to the fixture, which is gone after the test, so it must be cleared
  // here.
  void TearDown() override { clock::set_now_source({}); }

  // Inserts one row and returns its rowid, which the functions under test take. The paid amount
  // fills both pesos and coins, and the counter gives each row its own code, C1, C2 and so on.
  std::int64_t voucher(std::int64_t total, std::int64_t used, std::int64_t validity, std::int64_t expires_at,
                       std::optional<std::int64_t> first_used, std::int64_t paid,
                       const std::string& status = "active") {
    auto conn = db::open_db(false);
    const auto id =
        conn->execute(
                "INSERT INTO vouchers(code, mac, minutes_total, minutes_used, validity_minutes, "
                "created_at, first_used_at, expires_at, status, source, source_vlan, paid_pesos, "
                "paid_coins) VALUES (?, '', ?, ?, ?, ?, ?, ?, ?, 'esp', 11, ?, ?)",
                {"C" + std::to_string(++n), total, used, validity, now, first_used, expires_at, status, paid, paid})
            .lastrowid();
    conn->commit();
    return id;
  }
  // minutes_total, validity_minutes, expires_at, paid_pesos, paid_coins, status
  std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::string> read(std::int64_t id) {
    const auto r = db::open_db(true)->execute("SELECT * FROM vouchers WHERE rowid=?", {id}).fetchone();
    return {*r->get_int("minutes_total"), *r->get_int("validity_minutes"), *r->get_int("expires_at"),
            *r->get_int("paid_pesos"),    *r->get_int("paid_coins"),       *r->get_text("status")};
  }

  std::int64_t now = 1'700'000'000;
  int n = 0;
};

TEST_F(CentralizedExtend, ComputesTotalsMoneyValidityAndExpiry) {
  // First use lies 3000 s, or 50 minutes, before now, to match the 50 minutes used below. F stays
  // fixed while the tests move now.
  const std::int64_t F = now - 3000;
  const Attrs extend_2h{{"limit-uptime", "2h"}, {"comment", "120m|5|unit-a|2880m"}};

  // Never used: the activate-by deadline stays; a repeat pays nothing.
  const auto fresh = voucher(60, 0, 1440, now + 86400, std::nullopt, 5, "pending");
  EXPECT_EQ(_user_set_centralized(fresh, extend_2h), done());
  EXPECT_EQ(read(fresh), std::make_tuple(120, 2880, now + 86400, 10, 10, std::string("pending")));
  // The same request again finds the total already at 120, so no money is added: a unit repeating
  // a lost request does not count the payment twice.
  EXPECT_EQ(_user_set_centralized(fresh, extend_2h), done());
  EXPECT_EQ(read(fresh), std::make_tuple(120, 2880, now + 86400, 10, 10, std::string("pending")));

  // Used, with 70 minutes left after the extend: the expiry moves out to
  // cover them, and the validity follows, rounded up.
  const Attrs to_120{{"limit-uptime", "120m"}, {"comment", "120m|5||60m"}};
  // Left are 120 - 50 = 70 minutes, 4200 s from now, and now is F + 3000, so the expiry must reach
  // F + 7200. The 60 minutes sent would end at F + 3600, so the validity becomes 7200 / 60 = 120.
  const auto used = voucher(60, 50, 60, F + 3600, F, 5);
  EXPECT_EQ(_user_set_centralized(used, to_120), done());
  EXPECT_EQ(read(used), std::make_tuple(120, 120, F + 7200, 10, 10, std::string("active")));
  now += 1;
  // One second later the expiry is F + 7201, and 7201 / 60 rounds up to 121 minutes. The expiry
  // itself keeps the exact second and is not stretched to 121 full minutes.
  const auto later = voucher(60, 50, 60, F + 3600, F, 5);
  EXPECT_EQ(_user_set_centralized(later, to_120), done());
  EXPECT_EQ(read(later), std::make_tuple(120, 121, F + 7201, 10, 10, std::string("active")));

  // A window that already covers the remaining minutes is taken as sent.
  now = F + 600;
  // Left are 110 minutes from F + 600, which end at F + 7200. The 1440 minutes sent reach F +
  // 86400, so neither the validity nor the expiry is adjusted.
  const auto covered = voucher(60, 10, 60, F + 3600, F, 5);
  EXPECT_EQ(_user_set_centralized(covered, {{"limit-uptime", "2h"}, {"comment", "120m|5||1440m"}}), done());
  EXPECT_EQ(read(covered), std::make_tuple(120, 1440, F + 86400, 10, 10, std::string("active")));

  // A total below what is used leaves nothing to cover, even in the past.
  now = F + 100000;
  // 30 - 50 is below zero and counts as nothing left, so the expiry is simply F plus the 60
  // minutes sent, long before now.
  const auto spent = voucher(60, 50, 60, F + 3600, F, 5);
  EXPECT_EQ(_user_set_centralized(spent, {{"limit-uptime", "30m"}, {"comment", "30m|0||60m"}}), done());
  EXPECT_EQ(read(spent), std::make_tuple(30, 60, F + 3600, 5, 5, std::string("active")));

  // An empty limit sets the total to 0 and adds no money; a revoked voucher
  // takes the numbers and stays revoked.
  const auto revoked = voucher(60, 0, 0, now, std::nullopt, 5, "revoked");
  EXPECT_EQ(_user_set_centralized(revoked, {{"limit-uptime", ""}, {"comment", "0m|9||0m"}}), done());
  EXPECT_EQ(read(revoked), std::make_tuple(0, 0, now, 5, 5, std::string("revoked")));

  // Only a comment: the total and the money stay.
  const auto comment_only = voucher(60, 0, 60, now + 3600, std::nullopt, 5, "pending");
  // The total comes from limit-uptime alone, so the comment's 999m is ignored, and with no rise in
  // the total its 9 pesos are too. The validity of 90 minutes is still taken.
  EXPECT_EQ(_user_set_centralized(comment_only, {{"comment", "999m|9||90m"}}), done());
  EXPECT_EQ(read(comment_only), std::make_tuple(60, 90, now + 3600, 5, 5, std::string("pending")));
}

TEST_F(CentralizedExtend, RemoveExpiresOnceAndFailuresAreStillDone) {
  testkit::LogCapture log;
  const auto active = voucher(60, 0, 60, now, std::nullopt, 5, "active");
  const auto revoked = voucher(60, 0, 60, now, std::nullopt, 5, "revoked");
  // Removing twice, removing a revoked voucher and removing an unknown rowid all answer done. The
  // log line for 999 says expired although no row exists, so it records the request and not a
  // change.
  for (const auto id : {active, active, revoked, std::int64_t{999}}) EXPECT_EQ(_user_remove_centralized(id), done());
  EXPECT_EQ(std::get<5>(read(active)), "expired");
  EXPECT_EQ(std::get<5>(read(revoked)), "revoked");
  EXPECT_TRUE(log.contains("INFO api: user/remove CENTRALIZED rowid=999 -> expired"));

  // Without the table, a remove still answers done and logs a warning, while a set and an add trap
  // with the store's text. The lookup and the list behave as if nothing were found. This must stay
  // last, as the rows are gone.
  exec("DROP TABLE vouchers");
  EXPECT_EQ(_user_remove_centralized(active), done());
  EXPECT_TRUE(log.contains("WARNING api: centralized user/remove failed rowid=" + std::to_string(active) +
                           ": no such table: vouchers"));
  EXPECT_EQ(_user_set_centralized(active, {{"comment", "x"}}), trap("failure: no such table: vouchers"));
  EXPECT_TRUE(log.contains("ERROR api: centralized user/set failed rowid=" + std::to_string(active) +
                           ": no such table: vouchers"));
  EXPECT_EQ(_voucher_lookup_by_name("C1"), std::nullopt);
  EXPECT_TRUE(_voucher_list_for_vlan(11).empty());
  EXPECT_EQ(_user_add_centralized(11, {{"name", "x"}}), trap("failure: no such table: vouchers"));
}

// The id is "*V" and the rowid in capital hexadecimal: 26 is 1A, 4096 is 1000. The V keeps it
// apart from a grant's id such as *1A.
TEST(ApiVoucherIds, EncodeAndDecode) {
  EXPECT_EQ(_voucher_ros_id(1), "*V1");
  EXPECT_EQ(_voucher_ros_id(26), "*V1A");
  EXPECT_EQ(_voucher_ros_id(255), "*VFF");
  EXPECT_EQ(_voucher_ros_id(4096), "*V1000");
  // Reading is looser than writing for the digits, where small letters and leading zeros pass, but
  // not for the V or a trailing space. The last case is 2^63, one more than a signed 64-bit rowid
  // can hold.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"*V1A", 26},
      {"*V1a", 26},
      {"*V001A", 26},
      {"*VFF", 255},
      {"*v1A", std::nullopt},
      {"*V", std::nullopt},
      {"*1A", std::nullopt},
      {"*VXYZ", std::nullopt},
      {"", std::nullopt},
      {"*V1A ", std::nullopt},
      {"*V8000000000000000", std::nullopt},
  };
  for (const auto& [id, rowid] : cases) EXPECT_EQ(_voucher_rowid_from_ros_id(id), rowid) << id;
  // The second field shows the coins paid and the third is left empty. A validity of 0 empties the
  // whole comment, even with minutes and coins present.
  EXPECT_EQ(_voucher_comment({.minutes_total = 90, .validity_minutes = 1440, .paid_coins = 5}), "90m|5||1440m");
  EXPECT_EQ(_voucher_comment({.minutes_total = 0, .validity_minutes = 60}), "0m|0||60m");
  EXPECT_EQ(_voucher_comment({.minutes_total = 90, .validity_minutes = 0, .paid_coins = 5}), "");
}

}  // namespace
}  // namespace quillet::quillet_api::testing
