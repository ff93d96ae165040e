/*
 * Tests the scrypt hash text from its making to its storage: known keys, malformed texts, the
 * turns that derivations wait for, the Base64 forms underneath, and the config row that holds the
 * owner's hash. The first tests need only strings and threads. Those on StoredHash open the real
 * database path, so they run only inside the sandbox. They take the store through its stages in
 * order, from no config table to an empty row to a stored hash, because reading and first set-up
 * behave differently at each.
 */
#include "admin/passwords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "admin/base64.h"
#include "admin/check_turns.h"
#include "state_db/state_db.h"
#include "sandbox.h"

namespace quillet::quillet_admin {
namespace {

// Made by another scrypt implementation (Python's hashlib over OpenSSL)
// with the salt bytes 0..15 and N=16384, r=8, p=1.
const std::string SALT = "AAECAwQFBgcICQoLDA0ODw==";
// The key is 32 bytes, ten groups of three and two left over, so its Base64 is 43 characters and
// one "=".
const std::string HORSE = "scrypt$" + SALT + "$JbN2hANm9NOw4h5BRHZnbjzQ6Jr0QwNWojTOC2WgIbU=";
// An empty password still derives a key of its own, which is not the same as having no hash.
const std::string EMPTY = "scrypt$" + SALT + "$0xv24VsXC2JG+Z8qF/PLNl4lrO4CjCW5okKsht1CLoY=";
// A 64-byte key: the key length comes from the stored text.
const std::string LONG_KEY =
    "scrypt$" + SALT +
    "$XePXvxZzRj6L1K6Fof7AUZumo8fHft2FRonOsXgR7YI3i/4NmTiuGCDcu0yPsKth6GGTOoNEVw04gn6ZshVvlw==";

TEST(Passwords, KnownAnswersFromAnotherImplementation) {
  EXPECT_TRUE(verify_password("correct horse", HORSE));
  // Spaces and letter case count: the password goes to scrypt byte for byte, neither trimmed nor
  // folded.
  EXPECT_FALSE(verify_password("correct horse ", HORSE));
  EXPECT_FALSE(verify_password("Correct horse", HORSE));
  EXPECT_TRUE(verify_password("", EMPTY));
  EXPECT_FALSE(verify_password("", HORSE));
  EXPECT_TRUE(verify_password("pässwörd", LONG_KEY));
  EXPECT_FALSE(verify_password("passwort", LONG_KEY));
}

TEST(Passwords, NewHashesHaveTheStoredFormAndFreshSalts) {
  const std::string a = hash_password("s3cret pass");
  const std::string b = hash_password("s3cret pass");
  // 16 salt bytes give 22 characters and "==", 32 key bytes give 43 and "=". With the prefix that
  // makes 7 + 24 + 1 + 44 = 76.
  const std::regex form(R"(scrypt\$[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=)");
  for (const auto& h : {a, b}) {
    EXPECT_EQ(h.size(), 76u) << h;
    EXPECT_TRUE(std::regex_match(h, form)) << h;
    EXPECT_TRUE(verify_password("s3cret pass", h));
    EXPECT_FALSE(verify_password("s3cret pas", h));
  }
  // The salts differ, so a password can't be checked by hashing it again and comparing the texts.
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify_password("", hash_password("")));
}

TEST(Passwords, MalformedOrForeignTextsNeverVerify) {
  // 44 characters with the padding, so the substr(0, 43) below drops just the final "=".
  const std::string key = HORSE.substr(HORSE.rfind('$') + 1);
  const struct {
    std::optional<std::string> hashed;
    bool ok;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"SCRYPT$" + SALT + "$" + key, false},
      {" scrypt$" + SALT + "$" + key, false},
      {"pbkdf2$" + SALT + "$" + key, false},
      {"scrypt$" + SALT + key, false},           // one "$"
      {"scrypt$$", false},                       // empty salt and key
      {"scrypt$" + SALT + "$", false},           // empty key
      {"scrypt$" + SALT + "$" + key.substr(0, 43), false},  // incomplete final group
      {"scrypt$" + SALT + "$" + key + "\n", true},          // trailing line break skipped
      {"scrypt$" + SALT + "$" + key.substr(0, 20) + "$" + key.substr(20), true},  // stray "$" in the key skipped
      {"scrypt$" + SALT + "$" + key.substr(0, 20) + "é" + key.substr(20), false},  // non-ASCII
  };
  // The password is the right one for each row, so a false can only come from the form of the
  // text. An empty key has to be refused before the comparison, since comparing zero bytes matches
  // whatever the password.
  for (const auto& c : cases) EXPECT_EQ(verify_password("correct horse", c.hashed), c.ok) << c.hashed.value_or("<none>");
}

// Checks take turns: one marked first goes before every ordinary one still
// waiting, the ordinary ones keep their order of arrival.
TEST(CheckTurnsOrder, AFirstCheckGoesBeforeTheOrdinaryOnesWaiting) {
  // A single turn, so that holding it keeps all the others in line.
  CheckTurns turns(1);
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<std::thread> checks;
  // Call this only while the turn is held. With the turn free the new thread would take it at
  // once, waiting() might never be seen to rise, and the loop below would spin on.
  const auto check = [&](const std::string& name, CheckOrder how) {
    const std::size_t before = turns.waiting();
    // name and how are copied because the thread goes on after this call returns; the rest is
    // taken by reference and lives until the joins.
    checks.emplace_back([&, name, how] {
      const CheckTurn turn(turns, how);
      std::lock_guard lock(mutex);
      order.push_back(name);
    });
    // Each takes its place in line before the next comes.
    while (turns.waiting() == before) std::this_thread::yield();
  };
  {
    // Released at the end of this block, which sets the line moving. The joins must come after it,
    // or they would wait for threads that wait for this turn.
    const CheckTurn held(turns, CheckOrder::Arrival);
    check("a", CheckOrder::Arrival);
    check("b", CheckOrder::Arrival);
    check("owner", CheckOrder::First);
    check("c", CheckOrder::Arrival);
    check("owner again", CheckOrder::First);
    EXPECT_EQ(turns.waiting(), 5u);
  }
  for (auto& t : checks) t.join();
  // The second First check stays behind the earlier one: among themselves they too go by arrival.
  EXPECT_EQ(order, (std::vector<std::string>{"owner", "owner again", "a", "b", "c"}));
  EXPECT_EQ(turns.waiting(), 0u);
}

TEST(Passwords, Base64Forms) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  EXPECT_EQ(base64_decode("Zm9vYg=="), "foob");
  EXPECT_EQ(base64_decode("Zm8="), "fo");
  EXPECT_EQ(base64_decode("Zm 9v\nYg=="), "foob");
  // Missing padding is refused, though white space inside the text, as in the case above, is
  // skipped.
  EXPECT_EQ(base64_decode("Zm9vYg"), std::nullopt);
  EXPECT_EQ(base64_decode("Zm9vY"), std::nullopt);
  // These 24 bits split into 62, 63, 63, 62, the two values where the alphabets differ: "-" and
  // "_" here, "+" and "/" in the standard form.
  EXPECT_EQ(base64url_encode(std::string("\xfb\xff\xfe", 3)), "-__-");
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xfe", 3)), "+//+");
}

class StoredHash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  }
  // Replaces whatever is stored, unlike set_first_password, and needs the config table to exist.
  static void store(const db::Value& value) {
    auto conn = db::open_db(false);
    conn->execute("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES ('owner_password_hash', ?, 1)",
                  {value});
    conn->commit();
  }
};

TEST_F(StoredHash, ReadFromTheSettingsTable) {
  // No database, then no config table before the coin service has run.
  EXPECT_FALSE(password_is_set());
  {
    // Now the database exists but has no config table, so the next false comes from the failing
    // query.
    auto conn = db::open_db(false);
    conn->execute("CREATE TABLE other (x INTEGER)");
    conn->commit();
  }
  EXPECT_FALSE(password_is_set());
  {
    auto conn = db::open_db(true);
    // The reader lets the error out, so a caller can tell "unreadable" from "no password";
    // password_is_set turns both into false.
    EXPECT_THROW(get_owner_password_hash(*conn), db::DbError);
  }
  state_db::init_db();
  EXPECT_FALSE(password_is_set());
  store("");
  EXPECT_FALSE(password_is_set());
  store(HORSE);
  EXPECT_TRUE(password_is_set());
  auto conn = db::open_db(true);
  EXPECT_EQ(get_owner_password_hash(*conn), HORSE);
}

TEST_F(StoredHash, TheFirstPasswordIsSetOnceAndNeverOverAnUnreadableStore) {
  // No config table: the set-up fails and writes nothing.
  EXPECT_THROW(set_first_password("first"), db::DbError);
  state_db::init_db();
  store("");  // an empty row counts as no password
  EXPECT_TRUE(set_first_password("first"));
  // The row now holds a hash, so the update's condition on an empty value matches nothing,
  // rowcount is 0 and the first hash stays.
  EXPECT_FALSE(set_first_password("second"));
  auto conn = db::open_db(true);
  const auto stored = get_owner_password_hash(*conn);
  EXPECT_TRUE(verify_password("first", stored));
  EXPECT_FALSE(verify_password("second", stored));
}

TEST_F(StoredHash, TwoSetUpsRacingAtFirstBootCannotBothWin) {
  state_db::init_db();
  // Atomic because the threads add to it side by side. Here no row exists yet, so one insert
  // succeeds and the other three meet its hash.
  std::atomic<int> won{0};
  std::vector<std::thread> browsers;
  for (const char* password : {"one", "two", "three", "four"})
    browsers.emplace_back([&won, password] { won += set_first_password(password) ? 1 : 0; });
  for (auto& b : browsers) b.join();
  EXPECT_EQ(won, 1);
  EXPECT_TRUE(password_is_set());
}

}  // namespace
}  // namespace quillet::quillet_admin
