#include "admin/sessions.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/clock.h"

namespace quillet::quillet_admin {
namespace {

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    clock::set_now_source([this] { return now_; });
  }
  void TearDown() override { clock::set_now_source({}); }
  std::int64_t now_ = 1'800'000'000;
};

TEST_F(Sessions, IdsAreRandomUrlSafeAndIndependent) {
  SessionStore store;
  const std::string a = store.create();
  const std::string b = store.create();
  EXPECT_TRUE(std::regex_match(a, std::regex("[A-Za-z0-9_-]{43}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(store.validate(a));
  EXPECT_TRUE(store.validate(b));
  store.destroy(a);
  EXPECT_FALSE(store.validate(a));
  EXPECT_TRUE(store.validate(b));
  for (const std::optional<std::string>& nothing : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_FALSE(store.validate(nothing));
    store.destroy(nothing);
  }
  store.destroy("never-issued");
  EXPECT_FALSE(store.validate("never-issued"));
  EXPECT_TRUE(store.validate(b));
}

TEST_F(Sessions, LifetimeIsFixedFromCreationAndEndsStrictlyAfterExpiry) {
  SessionStore store;
  const std::string sid = store.create();
  now_ += SESSION_TTL_S - 1;
  EXPECT_TRUE(store.validate(sid));  // use does not renew
  now_ += 1;
  EXPECT_TRUE(store.validate(sid));  // expiry == now still counts
  now_ += 1;
  EXPECT_FALSE(store.validate(sid));
  now_ -= 10;  // the entry is gone, not just out of date
  EXPECT_FALSE(store.validate(sid));

  // A clock step backward lengthens a session by the same amount.
  const std::string other = store.create();
  now_ -= 100;
  now_ += SESSION_TTL_S + 100;
  EXPECT_TRUE(store.validate(other));
}

// The box knows the ids it issued after they run out (the browser of an
// owner who logged in here), but not those a logout or a password change
// ended, nor any it never issued.
TEST_F(Sessions, IssuedIdsAreKnownAfterTheyRunOutUntilEndedOnPurpose) {
  SessionStore store;
  const std::string ran_out = store.create();
  const std::string logged_out = store.create();
  const std::string kept = store.create();
  const std::string other = store.create();
  now_ += SESSION_TTL_S + 1;
  EXPECT_FALSE(store.validate(ran_out));
  EXPECT_TRUE(store.issued_recently(ran_out));
  store.destroy(logged_out);
  EXPECT_FALSE(store.issued_recently(logged_out));
  store.destroy_all_but(kept);
  EXPECT_TRUE(store.issued_recently(kept));
  EXPECT_FALSE(store.issued_recently(other));
  EXPECT_FALSE(store.issued_recently(ran_out));
  EXPECT_FALSE(store.issued_recently("never-issued"));
  EXPECT_FALSE(store.issued_recently(std::nullopt));
}

TEST_F(Sessions, TheCookieCarriesTheSession) {
  const std::string sid = sessions.create();
  web::Request with;
  with.set_header("Cookie", std::string("other=1; ") + SESSION_COOKIE + "=" + sid);
  EXPECT_TRUE(is_authenticated(with));
  web::Request empty;
  empty.set_header("Cookie", std::string(SESSION_COOKIE) + "=");
  EXPECT_FALSE(is_authenticated(empty));
  EXPECT_FALSE(is_authenticated(web::Request()));

  web::Response set;
  set_session_cookie(set, sid);
  EXPECT_EQ(set.get_header_value("Set-Cookie"),
            "quillet_admin_session=" + sid + "; HttpOnly; Max-Age=43200; Path=/; SameSite=lax");
  web::Response deleted;
  delete_session_cookie(deleted);
  EXPECT_EQ(deleted.get_header_value("Set-Cookie").rfind("quillet_admin_session=\"\"; expires=Thu, 01 Jan 1970", 0),
            0u);
  EXPECT_NE(deleted.get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
}

}  // namespace
}  // namespace quillet::quillet_admin
