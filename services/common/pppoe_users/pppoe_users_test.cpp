/*
 * Exercises the account store end to end: validators, create, lookup, update, delete, listing and
 * table setup, all against a real SQLite table. The fixture installs a controllable clock and then
 * calls init, so each of its tests starts with the table in place and a known second. Errors are
 * compared as reason strings through reason_of, and stored rows are changed or inspected through
 * separate connections where the store's own functions would hide the difference. Log captures
 * separate failures that are reported from those that stay silent.
 */
#include "pppoe_users/pppoe_users.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "state_db/state_db.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/db.h"

namespace quillet::pppoe_users {
namespace {

constexpr std::int64_t T0 = 1'700'000'000;

// Tests move time by assigning now_; the clock source reads it on every call, so the new second
// counts at once.
class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds a pointer to this fixture, so TearDown has to take it out again before the
    // fixture is destroyed.
    clock::set_now_source([this] { return now_; });
    init();
  }
  void TearDown() override { clock::set_now_source({}); }

  // The reason of the AccountError that call raises, "(none)" otherwise.
  static std::string reason_of(const std::function<void()>& call) {
    // AccountExists is caught first and gets a prefix, so a test can tell a taken name
    // ("exists:Joe") from any other account error ("rate_invalid"). An exception of an unrelated
    // type passes through and fails the test.
    try {
      call();
    } catch (const AccountExists& e) {
      return "exists:" + e.reason();
    } catch (const AccountError& e) {
      return e.reason();
    }
    return "(none)";
  }
  // Keeps the order of the accounts, so one comparison checks both membership and sorting.
  static std::vector<std::string> names(const std::vector<Account>& accounts) {
    std::vector<std::string> out;
    for (const auto& a : accounts) out.push_back(a.username);
    return out;
  }
  // Reads the raw row past the store's own mapping, which lets a test see a stored NULL. The id
  // must exist, as the result is dereferenced unchecked.
  static db::Row row_of(std::int64_t id) {
    auto conn = db::open_db(true);
    return *conn->execute("SELECT * FROM pppoe_users WHERE id = ?", {id}).fetchone();
  }
  // The commit makes the loss of the table visible to other connections.
  static void drop_table() {
    auto conn = db::open_db(false);
    conn->execute("DROP TABLE pppoe_users");
    conn->commit();
  }

  std::int64_t now_ = T0;
};

TEST_F(Accounts, UsernameIsTrimmedAndLimitedToItsCharacters) {
  EXPECT_EQ(validate_username("  joe.doe@isp_1-a \t"), "joe.doe@isp_1-a");
  EXPECT_EQ(validate_username(std::string(64, 'a')), std::string(64, 'a'));
  // Numbers are taken by their text, but a numeric zero in the list below is refused like a
  // missing name.
  EXPECT_EQ(validate_username(42), "42");
  // 65 characters is one past the longest accepted name; the rest are inner blanks, characters
  // outside the allowed set, and forms of "nothing given".
  for (const Loose& bad : {Loose(std::string(65, 'a')), Loose("joe doe"), Loose("jos\u00e9"), Loose(""), Loose("   "),
                           Loose(), Loose(0), Loose("a\"b"), Loose("a/b")})
    EXPECT_EQ(reason_of([&] { validate_username(bad); }), "username_invalid") << bad.as_text().value_or("None");
}

TEST_F(Accounts, PasswordIsKeptAsTypedAndRefusesWhatBreaksItsLine) {
  EXPECT_EQ(validate_password(std::string(64, 'p')), std::string(64, 'p'));
  // DEL and letters outside ASCII are allowed; only the control characters below 0x20 are tried as
  // refusals further down.
  EXPECT_EQ(validate_password("p\x7f\u00e9\u4e2d"), "p\x7f\u00e9\u4e2d");
  EXPECT_EQ(validate_password(1234), "1234");
  // Unlike a username, a password is not trimmed: a blank at either end is an error. Quote and
  // backslash would upset the quoted field in the secrets file, Unicode blanks such as U+00A0 and
  // U+3000 count as blanks too, and the lone byte 0xff is not valid UTF-8.
  for (const Loose& bad :
       {Loose(std::string(65, 'p')), Loose(""), Loose(), Loose(" lead"), Loose("trail "), Loose("a\"b"),
        Loose("a\\b"), Loose("a\tb"), Loose("a\x01"), Loose("a\x1f"), Loose("a\u00a0b"), Loose("a\u2028b"),
        Loose("a\u3000b"), Loose(std::string("a\xff"))})
    EXPECT_EQ(reason_of([&] { validate_password(bad); }), "password_invalid") << bad.as_text().value_or("None");
}

TEST_F(Accounts, RatesAreZeroOrWithinTheirRange) {
  struct Case {
    Loose in;
    // No value means that the input must raise rate_invalid.
    std::optional<std::int64_t> out;
  };
  // Both ends of the range are included: 64 and 10000000 pass, 63 and 10000001 do not, and 0 is
  // allowed apart from the range. A fractional number is cut (100.9 gives 100), while the text
  // "1.5" is refused.
  for (const Case& c : {Case{0, 0}, Case{64, 64}, Case{10000000, 10000000}, Case{100.9, 100}, Case{" 512 ", 512},
                        Case{"0", 0}, Case{63, {}}, Case{-1, {}}, Case{10000001, {}}, Case{"fast", {}},
                        Case{"1.5", {}}, Case{Loose(), {}}}) {
    if (c.out)
      EXPECT_EQ(validate_rate(c.in), *c.out) << c.in.as_text().value_or("None");
    else
      EXPECT_EQ(reason_of([&] { validate_rate(c.in); }), "rate_invalid") << c.in.as_text().value_or("None");
  }
}

TEST_F(Accounts, StatusAndExpiryAreNormalised) {
  EXPECT_EQ(validate_status("  SUSPENDED "), "suspended");
  EXPECT_EQ(validate_status("Active"), "active");
  EXPECT_EQ(reason_of([] { validate_status("banned"); }), "status_invalid");
  EXPECT_EQ(reason_of([] { validate_status(Loose()); }), "status_invalid");

  // Missing, empty and zero all mean "no expiry", whether given as number or text.
  for (const Loose& none : {Loose(), Loose(""), Loose(0), Loose(0.0), Loose("0")})
    EXPECT_EQ(_coerce_expiry(none), std::nullopt) << none.as_text().value_or("None");
  EXPECT_EQ(_coerce_expiry(" 1700000500 "), 1700000500);
  // A negative time is kept as a real moment long past, so such an account counts as expired, not
  // as unlimited.
  EXPECT_EQ(_coerce_expiry(-5), -5);
  EXPECT_EQ(reason_of([] { _coerce_expiry("tomorrow"); }), "expiry_invalid");
}

TEST_F(Accounts, CreateStoresTheValidatedRecord) {
  // Every argument comes in a loose form here: padded name, rate and time as text, status with a
  // blank and a capital.
  const Account made = create_account(" joe ", "s3cret", 2048, "512", "1700003600", " Suspended");
  const Account expected{.id = made.id, .username = "joe", .password = "s3cret", .down_kbps = 2048, .up_kbps = 512,
                         .expires_at = 1700003600, .status = "suspended", .created_at = T0, .updated_at = T0};
  EXPECT_EQ(made, expected);
  EXPECT_EQ(get_by_id(made.id), expected);
  EXPECT_EQ(get_account("joe"), expected);

  const Account plain = create_account("ann", "pw");
  EXPECT_EQ(plain.status, "active");
  EXPECT_EQ(plain.expires_at, std::nullopt);
  // The raw row shows that a missing expiry is stored as NULL and not as 0.
  EXPECT_TRUE(row_of(plain.id)["expires_at"].is_null());
  EXPECT_EQ(count(), 2);
}

TEST_F(Accounts, ValidationFailuresWriteNothing) {
  // Each call has exactly one bad argument; 10 is bad because it lies between 0 and the smallest
  // rate of 64.
  EXPECT_EQ(reason_of([] { create_account("bad name", "pw"); }), "username_invalid");
  EXPECT_EQ(reason_of([] { create_account("joe", "pw", 10); }), "rate_invalid");
  EXPECT_EQ(reason_of([] { create_account("joe", "pw", 0, 0, "x"); }), "expiry_invalid");
  EXPECT_EQ(count(), 0);
}

TEST_F(Accounts, TakenNameRaisesExistsButLetterCaseMakesANewAccount) {
  create_account("Joe", "pw");
  // The name is trimmed before the insert, so " Joe" collides with "Joe"; "joe" differs in case
  // and does not.
  EXPECT_EQ(reason_of([] { create_account(" Joe", "other"); }), "exists:Joe");
  EXPECT_NO_THROW(create_account("joe", "pw"));
  EXPECT_EQ(count(), 2);
  // Lookup takes the name literally: the blank that create_account would trim makes this miss.
  EXPECT_EQ(get_account(" joe"), std::nullopt);
  EXPECT_EQ(get_account("JOE"), std::nullopt);
}

TEST_F(Accounts, OtherInsertFailuresCarryTheDatabaseText) {
  auto conn = db::open_db(false);
  // The trigger aborts the insert for a reason other than a duplicate name, so the error must
  // carry the trigger's text and no "exists:" prefix.
  conn->execute("CREATE TRIGGER refuse BEFORE INSERT ON pppoe_users BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  conn->commit();
  EXPECT_EQ(reason_of([] { create_account("joe", "pw"); }), "disk says no");
}

TEST_F(Accounts, IdsAreNeverHandedOutAgain) {
  const auto first = create_account("a", "pw").id;
  EXPECT_TRUE(delete_account(first));
  // By default SQLite gives a new row the largest id plus one, which would return the deleted id
  // here; a larger one needs a table that remembers past ids.
  EXPECT_GT(create_account("b", "pw").id, first);
}

TEST_F(Accounts, ExpiryCountsFromItsOwnSecond) {
  const Account account{.expires_at = T0 + 100};
  // The boundary is inclusive: with expiry at T0 + 100 the account is still good at T0 + 99 and
  // expired at T0 + 100.
  EXPECT_FALSE(is_expired(account, T0 + 99));
  EXPECT_TRUE(is_expired(account, T0 + 100));
  now_ = T0 + 100;
  EXPECT_TRUE(is_expired(account));
  // Without an expiry even the largest possible time does not expire the account, and a stored 0
  // is read the same way.
  EXPECT_FALSE(is_expired(Account{}, INT64_MAX));
  EXPECT_FALSE(is_expired(Account{.expires_at = 0}, T0));
}

TEST_F(Accounts, ListingIsNewestFirstAndAuthorizableLeavesOutSuspendedAndExpired) {
  create_account("old", "pw");
  now_ = T0 + 10;
  // This account and the three after it share one creation second, so their order in the listing
  // depends on the id, highest first.
  const auto twin1 = create_account("twin1", "pw").id;
  create_account("twin2", "pw", 0, 0, T0 + 50);
  create_account("paused", "pw", 0, 0, {}, "suspended");
  create_account("gone", "pw", 0, 0, -5);
  EXPECT_EQ(names(list_accounts()), (std::vector<std::string>{"gone", "paused", "twin2", "twin1", "old"}));
  EXPECT_EQ(names(authorizable_accounts()), (std::vector<std::string>{"twin2", "twin1", "old"}));
  // twin2 expires at exactly T0 + 50 and drops out in that second.
  EXPECT_EQ(names(authorizable_accounts(T0 + 50)), (std::vector<std::string>{"twin1", "old"}));

  // A status written in capitals by someone else still counts.
  auto conn = db::open_db(false);
  conn->execute("UPDATE pppoe_users SET status = 'ACTIVE' WHERE id = ?", {twin1});
  conn->commit();
  EXPECT_EQ(names(authorizable_accounts(T0 + 50)), (std::vector<std::string>{"twin1", "old"}));
}

TEST_F(Accounts, UpdateWritesOnlyWhitelistedFieldsInOrder) {
  const auto id = create_account("joe", "pw", 128, 128, T0 + 500).id;
  now_ = T0 + 60;
  // The id may be given as text. The username is not an updatable field and is ignored without an
  // error, while an empty expires_at clears the stored expiry.
  EXPECT_TRUE(update_account(std::to_string(id), {{"down_kbps", 4096}, {"up_kbps", "0"}, {"expires_at", ""},
                                                  {"username", "mallory"}, {"password", "new"}}));
  const Account after = *get_by_id(id);
  EXPECT_EQ(after.username, "joe");
  EXPECT_EQ(after.password, "new");
  EXPECT_EQ(after.down_kbps, 4096);
  EXPECT_EQ(after.up_kbps, 0);
  EXPECT_EQ(after.expires_at, std::nullopt);
  EXPECT_EQ(after.updated_at, T0 + 60);
  EXPECT_EQ(after.created_at, T0);

  now_ = T0 + 120;
  EXPECT_TRUE(update_account(id, {{"down_kbps", 4096}}));  // same value: still a match
  EXPECT_EQ(get_by_id(id)->updated_at, T0 + 120);
  EXPECT_FALSE(update_account(id + 1, {{"down_kbps", 4096}}));
}

TEST_F(Accounts, UpdateWithoutKnownFieldsOnlyReportsExistence) {
  const auto id = create_account("joe", "pw").id;
  now_ = T0 + 60;
  // With no updatable field nothing is written, not even updated_at, as the last check of this
  // test shows; the result only tells whether the id exists.
  EXPECT_TRUE(update_account(id, {{"username", "x"}}));
  EXPECT_TRUE(update_account(id, {}));
  EXPECT_FALSE(update_account(id + 1, {}));
  EXPECT_FALSE(update_account("seven", {}));
  EXPECT_EQ(get_by_id(id)->updated_at, T0);
}

TEST_F(Accounts, InvalidUpdateRaisesTheFirstReasonAndWritesNothing) {
  const auto id = create_account("joe", "pw", 128).id;
  // Both the rate and the status are bad and the rate is the one reported. The valid password must
  // not be stored either.
  EXPECT_EQ(reason_of([&] { update_account(id, {{"password", "new"}, {"down_kbps", 5}, {"status", "x"}}); }),
            "rate_invalid");
  EXPECT_EQ(reason_of([&] { set_status(id, "banned"); }), "status_invalid");
  EXPECT_EQ(get_by_id(id)->password, "pw");
  EXPECT_EQ(get_by_id(id)->status, "active");
  // An unreadable id together with a known field throws, whereas without fields it just gives
  // false.
  EXPECT_THROW(update_account("seven", {{"down_kbps", 0}}), std::invalid_argument);
}

TEST_F(Accounts, SetStatusStoresTheNormalisedWord) {
  const auto id = create_account("joe", "pw").id;
  EXPECT_TRUE(set_status(id, " SUSPENDED "));
  EXPECT_EQ(get_by_id(id)->status, "suspended");
  EXPECT_FALSE(set_status(id + 1, "active"));
}

TEST_F(Accounts, DeleteReportsWhetherARowWent) {
  const auto id = create_account("joe", "pw").id;
  testkit::LogCapture log;
  EXPECT_TRUE(delete_account(id));
  // A row that is already gone is an ordinary false and logs nothing; only the unreadable id below
  // produces warnings.
  EXPECT_FALSE(delete_account(id));
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  EXPECT_FALSE(delete_account("seven"));
  EXPECT_FALSE(get_by_id("seven").has_value());
  ASSERT_EQ(log.lines().size(), 2u);
  // rfind with position 0 tests for a prefix, which leaves the wording of the underlying error
  // open.
  EXPECT_EQ(log.lines()[0].rfind("WARNING delete_account(seven) failed: ", 0), 0u) << log.lines()[0];
  EXPECT_EQ(log.lines()[1].rfind("WARNING get_by_id(seven) failed: ", 0), 0u) << log.lines()[1];
}

TEST_F(Accounts, BrokenTableGivesNeutralValues) {
  create_account("joe", "pw");
  drop_table();
  testkit::LogCapture log;
  EXPECT_EQ(count(), 0);
  // count gives 0 for the missing table without logging it, unlike the four calls below.
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  EXPECT_EQ(list_accounts(), std::vector<Account>{});
  EXPECT_EQ(authorizable_accounts(), std::vector<Account>{});
  EXPECT_EQ(get_account("joe"), std::nullopt);
  EXPECT_FALSE(delete_account(1));
  // Updating is the exception among these calls: a database error reaches the caller instead of
  // becoming a neutral value.
  EXPECT_THROW(update_account(1, {{"status", "active"}}), db::DbError);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "WARNING list_accounts failed: no such table: pppoe_users");
  EXPECT_EQ(lines[2].rfind("WARNING get_account(joe) failed: no such table", 0), 0u) << lines[2];
}

TEST_F(Accounts, InitMatchesTheStateSchemaAndIsQuietOnRepeat) {
  testkit::LogCapture log;
  // SetUp has already run init, so this is the repeated call.
  init();
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  // The coin service's schema declares the same table and index.
  drop_table();
  // The table now comes from the other schema; creating and reading an account shows that the
  // store can work with it.
  state_db::init_db();
  const auto id = create_account("joe", "pw", 64, 64, 99).id;
  EXPECT_EQ(get_by_id(id)->expires_at, 99);
  auto conn = db::open_db(true);
  EXPECT_TRUE(conn->execute("SELECT 1 FROM sqlite_master WHERE name = 'idx_pppoe_users_username'").fetchone());
}

// Not a test of the fixture, whose SetUp would call init and open the database before the
// directory could take its place.
TEST(AccountsInit, LogsAndReturnsWhenTheDatabaseCannotBeOpened) {
  // A directory where the database file should be: nothing can open it.
  std::filesystem::create_directory(db::STATE_DB_PATH);
  testkit::LogCapture log;
  init();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("WARNING pppoe_users.init failed: ", 0), 0u) << log.lines()[0];
}

}  // namespace
}  // namespace quillet::pppoe_users
