// The setup wizard answered in process inside the sandbox: its own /etc
// (hosts, hostname), the recording hostnamectl and ping, the nmcli
// stand-in, and a local HTTP server for the cloud check.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "admin/box_state.h"
#include "admin/passwords.h"
#include "admin_fixture.h"
#include "admin/wizard/wizard.h"
#include "fake_commands.h"
#include "hardware/hardware.h"
#include "ifmgr/nm_standin.h"
#include "log_capture.h"
#include "platform/db.h"
#include "platform/read_file.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

using AdminPageTest = testing::AdminRequestTest;

using testkit::fake_calls;
using testkit::fake_reply;
using Calls = std::vector<std::vector<std::string>>;

// The function-local static is built on the first call, which comes from WizardTest::SetUp once
// the base fixture is ready, and not at program start. The one instance then lives on from test to
// test, so what one test leaves in it would reach the next without a reset.
ifmgr::testing::NmStandIn& nm() {
  static ifmgr::testing::NmStandIn instance;
  return instance;
}

// Missing parent directories are created first, so a test can write /etc/quillet/qlt_id without
// preparing the directory. Existing content is truncated and replaced, and no newline is added:
// the file holds the bytes given.
void write_text(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The cases sit on both sides of each limit: 2 and 3 characters, 32 and 33. The rule itself
// neither trims nor lower-cases, so "ABC" and "abc\n" are refused here; the form handler does that
// tidying before it asks, which is why " MyBox-01 " passes in the host name step's test.
TEST(WizardHostname, RuleAcceptsOnlyShortLowerCaseNames) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"ab", false},           {"abc", true},     {std::string(32, 'a'), true}, {std::string(33, 'a'), false},
      {"-abc", false},         {"abc-", false},   {"a.bc", false},              {"a_bc", false},
      {"ABC", false},          {"", false},       {"a--b", true},               {"123", true},
      {"quillet-abc123", true}, {"ab c", false},  {"abc\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_valid_hostname(c.name), c.valid) << c.name;
}

TEST(WizardHostname, HostsLinesThatAreNotOursStayByteForByte) {
  const struct {
    std::string before, after;
  } cases[] = {
      // The managed line loses its aliases; everything else is untouched.
      {"127.0.0.1\tlocalhost\n127.0.1.1\told alias # note\n::1  ip6-localhost\r\n",
       "127.0.0.1\tlocalhost\n127.0.1.1\tnewbox\n::1  ip6-localhost\r\n"},
      {"127.0.1.1 a\n10.0.0.1 x\n127.0.1.1\tb\n", "127.0.1.1\tnewbox\n10.0.0.1 x\n127.0.1.1\tnewbox\n"},
      // Indented, commented out or nameless entries are not ours.
      {" 127.0.1.1 old\n#127.0.1.1 old\n127.0.1.1   \n", " 127.0.1.1 old\n#127.0.1.1 old\n127.0.1.1\n127.0.1.1\tnewbox\n"},
      {"127.0.0.1 localhost\n\n\n  \n", "127.0.0.1 localhost\n127.0.1.1\tnewbox\n"},
      {"", "\n127.0.1.1\tnewbox\n"},
      {"127.0.1.1\tnewbox", "127.0.1.1\tnewbox"},
      {"127.0.1.10 other\n", "127.0.1.10 other\n127.0.1.1\tnewbox\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(hosts_with_name(c.before, "newbox"), c.after) << c.before;
}

class WizardTest : public AdminPageTest {
 protected:
  void SetUp() override {
    AdminPageTest::SetUp();
    nm().reset();
  }
};

// Reading is lenient: surrounding white space and case are ignored, and "1", "true", "yes" and
// "on" count as completed. Any other stored text here, "2" and "completed" included, leaves the
// wizard pending.
TEST_F(WizardTest, CompletionFlagReadRuleAndWriter) {
  const struct {
    std::string stored;
    bool completed;
  } cases[] = {{"1", true},   {" TRUE ", true}, {"Yes", true}, {"on\n", true}, {"0", false},
               {"false", false}, {"no", false}, {"2", false},  {"completed", false}, {"", false}};
  // Asked before the first set_config, so this covers the fresh box: a missing row reads as not
  // completed.
  EXPECT_FALSE(wizard_completed());
  for (const auto& c : cases) {
    set_config(WIZARD_COMPLETED_KEY, c.stored);
    EXPECT_EQ(wizard_completed(), c.completed) << c.stored;
  }
  // The row starts with a value that already reads as true, so the check for "1" below shows that
  // the writer replaces what is stored and does not merely leave a completed flag alone.
  set_config(WIZARD_COMPLETED_KEY, "yes");
  mark_wizard_completed();
  auto row = db::open_db(true)->execute("SELECT value, updated_at FROM config WHERE key = 'wizard_completed'").fetchone();
  EXPECT_EQ(row->get_text("value"), "1");
  // A NULL time stamp becomes 0 here and fails, so the writer has to stamp the row as well as set
  // its value.
  EXPECT_GT(row->get_int("updated_at").value_or(0), 1);
}

TEST_F(WizardTest, StepPagesSendAFinishedBoxAwayAndAStrangerToTheStart) {
  const std::vector<std::string> steps = {"/wizard/hostname", "/wizard/wan", "/wizard/test", "/wizard/done"};
  // With a ping that fails, /wizard/test must still answer 200: a failed check is a result shown
  // on the page, not an error of the page.
  fake_reply("ping", {}, {1});
  for (const auto& path : steps) {
    EXPECT_EQ(location(get(path, false)), "/wizard/welcome") << path;
    const auto page = get(path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_NE(page.body.find("Setup — Quillet"), std::string::npos) << path;
  }
  EXPECT_EQ(location(get("/wizard", false)), "/wizard/welcome");
  EXPECT_EQ(get("/wizard/welcome", false).status, 200);
  // Pending: the page shows an unknown error key's text nowhere but still renders.
  EXPECT_EQ(get("/wizard/wan?error=whatever").status, 200);

  // From here the flag is looked at before the session: the step pages send even a stranger to
  // /dashboard, where before they sent one to the start.
  set_config(WIZARD_COMPLETED_KEY, "1");
  for (const auto& path : steps) {
    const auto res = get(path, false);
    EXPECT_EQ(res.status, 302) << path;
    EXPECT_EQ(location(res), "/dashboard") << path;
  }
  // The two entry pages choose by session once the wizard is finished: a stranger goes to /login,
  // a logged-in operator to /dashboard.
  EXPECT_EQ(location(get("/wizard", false)), "/login");
  EXPECT_EQ(location(get("/wizard")), "/dashboard");
  EXPECT_EQ(location(get("/wizard/welcome", false)), "/login");
  EXPECT_EQ(location(get("/wizard/welcome")), "/dashboard");
  // Actions ignore the flag.
  EXPECT_EQ(location(post("/wizard/welcome/keep")), "/wizard/hostname");
}

TEST_F(WizardTest, ActionsWithoutASessionChangeNothing) {
  // The host name, WAN and role bodies are ones that other tests see accepted, so the missing
  // session is what stops them here. Set-up and login are not in the list because they are the two
  // actions that work without a session.
  const struct {
    std::string path, body;
  } cases[] = {
      {"/wizard/welcome/change", "current_password=x&password=abcdefgh&password_confirm=abcdefgh"},
      {"/wizard/welcome/keep", ""},
      {"/wizard/hostname", "hostname=newbox"},
      {"/wizard/wan", "mode=dhcp"},
      {"/wizard/test/skip", ""},
      {"/wizard/done", "device_role=server"},
  };
  for (const auto& c : cases) {
    const auto res = post(c.path, c.body, false);
    // 303 tells the browser to fetch the target with GET, so the refused form is not posted again
    // to the welcome page.
    EXPECT_EQ(res.status, 303) << c.path;
    EXPECT_EQ(location(res), "/wizard/welcome") << c.path;
  }
  // The redirect alone would not prove a refusal, so the side effects are checked too: no tool
  // ran, the flag is unset and no audit row was written.
  EXPECT_TRUE(fake_calls("hostnamectl").empty());
  EXPECT_TRUE(fake_calls("nmcli").empty());
  EXPECT_FALSE(wizard_completed());
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(WizardTest, SetUpStoresTheFirstPasswordOnceAndOpensASession) {
  // Length is checked before the two entries are compared: seven characters with the confirmation
  // "x" break both rules and are reported as too_short.
  const struct {
    std::string body, location;
  } refusals[] = {
      {"password=abcdefg&password_confirm=abcdefg", "/wizard/welcome?error=too_short"},
      {"password=abcdefg&password_confirm=x", "/wizard/welcome?error=too_short"},
      {"password=abcdefgh&password_confirm=abcdefgx", "/wizard/welcome?error=mismatch"},
  };
  for (const auto& c : refusals) EXPECT_EQ(location(post("/wizard/welcome/setup", c.body, false)), c.location);
  EXPECT_FALSE(password_is_set());

  testkit::LogCapture log(logging::Level::Info);
  // Eight characters, each two bytes in UTF-8.
  const std::string password = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  // The password's bytes lie outside ASCII and have to be percent-encoded to travel in a form
  // body. The handler must decode them to the same bytes, or verify_password below would not match
  // the stored hash.
  const auto res = post("/wizard/welcome/setup", "password=" + web::percent_encode(password) +
                                                     "&password_confirm=" + web::percent_encode(password), false);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(location(res), "/wizard/hostname");
  const std::string cookie = res.get_header_value("Set-Cookie");
  EXPECT_EQ(cookie.rfind("quillet_admin_session=", 0), 0u) << cookie;
  // 43200 seconds are 12 hours.
  EXPECT_NE(cookie.find("Max-Age=43200"), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  // The wizard is reached over plain http, and a browser does not send a Secure cookie back over
  // that, so with the attribute the operator would lose the session at the next step.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_TRUE(log.contains("wizard step 1: initial admin password set from 10.0.10.25"));
  const std::string first = config("owner_password_hash");
  EXPECT_TRUE(verify_password(password, first));

  // The second set-up, even from a logged-in operator, changes nothing.
  EXPECT_EQ(location(post("/wizard/welcome/setup", "password=zzzzzzzz&password_confirm=zzzzzzzz")),
            "/wizard/welcome?error=already_set");
  EXPECT_EQ(config("owner_password_hash"), first);
  // One row for five posts: neither the three refusals nor the second set-up leaves an audit
  // entry.
  EXPECT_EQ(audit_rows(), std::vector<std::string>{"wizard.password_set wizard NULL NULL"});
}

TEST_F(WizardTest, SetUpNeverOverwritesAStoredValueItCannotRead) {
  // A row that is no hash at all still counts as a stored password.
  set_config("owner_password_hash", "garbage");
  // What blocks a set-up is that a value is stored, not that it can be parsed. If an unreadable
  // row counted as "no password", anyone on the page could set a new one.
  EXPECT_EQ(location(post("/wizard/welcome/setup", "password=abcdefgh&password_confirm=abcdefgh", false)),
            "/wizard/welcome?error=already_set");
  EXPECT_EQ(config("owner_password_hash"), "garbage");
  // Login and change take it as a password that does not verify.
  EXPECT_EQ(location(post("/wizard/welcome/login", "password=abcdefgh", false)), "/wizard/welcome?error=invalid");
  // The current password typed here equals the stored text and is still refused, since the stored
  // value is only ever taken as a hash and not compared as plain text.
  EXPECT_EQ(location(post("/wizard/welcome/change", "current_password=garbage&password=abcdefgh&password_confirm=abcdefgh")),
            "/wizard/welcome?error=current_invalid");
  EXPECT_EQ(config("owner_password_hash"), "garbage");
}

TEST_F(WizardTest, LoginChangeAndKeep) {
  // With nothing stored, login has an error of its own (unset), while a change reports the current
  // password as wrong.
  EXPECT_EQ(location(post("/wizard/welcome/login", "password=abcdefgh", false)), "/wizard/welcome?error=unset");
  EXPECT_EQ(location(post("/wizard/welcome/change", "current_password=a&password=abcdefgh&password_confirm=abcdefgh")),
            "/wizard/welcome?error=current_invalid");
  ASSERT_TRUE(set_first_password("old-password"));

  EXPECT_EQ(location(post("/wizard/welcome/login", "password=wrong-one", false)), "/wizard/welcome?error=invalid");
  const auto ok = post("/wizard/welcome/login", "password=old-password", false);
  EXPECT_EQ(location(ok), "/wizard/hostname");
  EXPECT_NE(ok.get_header_value("Set-Cookie").find("quillet_admin_session="), std::string::npos);

  // The rows run in order against one stored password, so the successful change has to stay last.
  // Checks go current password, then length, then confirmation: the first row breaks the first two
  // rules and reports current_invalid.
  const struct {
    std::string body, location;
  } changes[] = {
      {"current_password=wrong&password=short&password_confirm=short", "/wizard/welcome?error=current_invalid"},
      {"current_password=old-password&password=short&password_confirm=short", "/wizard/welcome?error=too_short"},
      {"current_password=old-password&password=new-password&password_confirm=new-passwore",
       "/wizard/welcome?error=mismatch"},
      {"current_password=old-password&password=new-password&password_confirm=new-password", "/wizard/hostname"},
  };
  // Two other sessions, one of them perhaps someone who knew the old
  // password: a refused change leaves them, the change ends both.
  const std::string other = sessions.create(), another = sessions.create();
  for (const auto& c : changes) {
    // Checked ahead of each post, so the second, third and fourth rounds show that the refusal
    // just before them ended no session. The fourth post is the one that succeeds, and its effect
    // is checked after the loop.
    EXPECT_TRUE(sessions.validate(other)) << "before " << c.body;
    EXPECT_EQ(location(post("/wizard/welcome/change", c.body)), c.location) << c.body;
  }
  EXPECT_FALSE(sessions.validate(other));
  EXPECT_FALSE(sessions.validate(another));
  const std::string stored = config("owner_password_hash");
  EXPECT_TRUE(verify_password("new-password", stored));
  EXPECT_FALSE(verify_password("old-password", stored));
  // The session that made the change goes on.
  EXPECT_TRUE(sessions.validate(sid_));
  EXPECT_EQ(location(post("/wizard/welcome/keep")), "/wizard/hostname");
  EXPECT_EQ(location(post("/wizard/welcome/keep", "", false)), "/wizard/welcome");
  // Only the wrong login, the good login and the successful change are recorded. The login and
  // change tried while no password was stored, the refused changes and "keep" add no row.
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{"wizard.login_failed wizard NULL NULL", "wizard.login wizard NULL NULL",
                                                    "wizard.password_changed wizard NULL NULL"}));
}

TEST_F(WizardTest, HostNameStepSetsTheNameAndKeepsForeignHostsLines) {
  const std::string foreign = "127.0.0.1\tlocalhost\n# keep me  \n::1\tip6-localhost ip6-loopback\n";
  // The managed line stands between foreign ones, so the comparison further down also shows that
  // the new name goes in at the same place and not at the end.
  write_text(HOSTS_PATH, foreign + "127.0.1.1\told-name old-alias\n10.9.8.7 printer\n");
  ::chmod(HOSTS_PATH, 0640);
  // The suggestion comes from the six characters after "QLT-", in lower case: QLT-ABC123-DEF456
  // gives quillet-abc123.
  write_text("/etc/quillet/qlt_id", "QLT-ABC123-DEF456\n");

  const auto page = get("/wizard/hostname");
  EXPECT_NE(page.body.find("value=\"quillet-abc123\""), std::string::npos);

  // A refused name comes back as typed, in the form's field.
  const struct {
    // The name is trimmed before it is checked and echoed: " a.b " comes back as a.b, and a single
    // blank becomes empty, so the hostname parameter is left out altogether. The echo is encoded
    // again for the query, as a bare "&" in x&y would otherwise start a new parameter. The cut at
    // 63 keeps a body of a mebibyte from becoming a Location header of that size.
    std::string body, location;
  } refused[] = {
      {"hostname=-Bad", "/wizard/hostname?error=invalid_hostname&hostname=-Bad"},
      {"hostname=%20", "/wizard/hostname?error=invalid_hostname"},
      {"hostname=%20a.b%20", "/wizard/hostname?error=invalid_hostname&hostname=a.b"},
      {"hostname=x%26y", "/wizard/hostname?error=invalid_hostname&hostname=x%26y"},
      // What comes back is a bounded echo of it: its first 63 characters.
      {"hostname=" + std::string(60000, 'a'), "/wizard/hostname?error=invalid_hostname&hostname=" + std::string(63, 'a')},
      {"hostname=" + std::string(1 << 20, 'b'), "/wizard/hostname?error=invalid_hostname&hostname=" + std::string(63, 'b')},
      {"hostname=" + std::string(70, 'c') + "%C3%A9", "/wizard/hostname?error=invalid_hostname&hostname=" + std::string(63, 'c')},
  };
  for (const auto& c : refused) EXPECT_EQ(location(post("/wizard/hostname", c.body)), c.location) << c.body;
  EXPECT_TRUE(fake_calls("hostnamectl").empty());
  // The echoed name comes from the URL, so it must be escaped before it goes into the value
  // attribute: the quote in x&y" would otherwise end the attribute.
  const auto again = get("/wizard/hostname?error=invalid_hostname&hostname=x%26y%22");
  EXPECT_NE(again.body.find("value=\"x&amp;y&quot;\""), std::string::npos);
  EXPECT_NE(again.body.find("Suggested: quillet-abc123"), std::string::npos);

  // Trimmed and lower-cased first, " MyBox-01 " becomes the valid mybox-01, and that form is what
  // hostnamectl, the hosts file and the audit row all receive.
  EXPECT_EQ(location(post("/wizard/hostname", "hostname=%20MyBox-01%20")), "/wizard/wan");
  EXPECT_EQ(fake_calls("hostnamectl"), (Calls{{"set-hostname", "mybox-01"}}));
  EXPECT_EQ(read_file(HOSTS_PATH), foreign + "127.0.1.1\tmybox-01\n10.9.8.7 printer\n");
  struct stat st {};
  ASSERT_EQ(::stat(HOSTS_PATH, &st), 0);
  // The hosts file is replaced by a new one, so its mode has to be carried over explicitly. The
  // mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(audit_rows(), std::vector<std::string>{"wizard.hostname_set wizard mybox-01 {\"value\": \"mybox-01\"}"});

  // The same name again leaves the file as it is (no new inode).
  ASSERT_EQ(::stat(HOSTS_PATH, &st), 0);
  // An atomic replacement would put another file at this path, so an unchanged inode number shows
  // that no rewrite took place.
  const auto inode = st.st_ino;
  EXPECT_TRUE(apply_hostname("mybox-01").ok);
  ASSERT_EQ(::stat(HOSTS_PATH, &st), 0);
  EXPECT_EQ(st.st_ino, inode);
}

TEST_F(WizardTest, HostNameFailuresLeaveHostsAlone) {
  write_text(HOSTS_PATH, "127.0.1.1\told\n");
  // Two replies, each good for one call and used in this order. The first has no error text, so
  // the message falls back to the exit code, "1"; the second has one, which is trimmed to "Access
  // denied". Later calls get the fake's normal success again.
  fake_reply("hostnamectl", {}, {1, "", ""}, 1);
  fake_reply("hostnamectl", {}, {1, "", "  Access denied \n"}, 1);
  EXPECT_EQ(apply_hostname("newbox").error, "hostnamectl failed: 1");
  testkit::LogCapture log(logging::Level::Info);
  EXPECT_EQ(location(post("/wizard/hostname", "hostname=newbox")), "/wizard/hostname?error=apply_failed&hostname=newbox");
  EXPECT_TRUE(log.contains("apply_hostname('newbox') failed: hostnamectl failed: Access denied"));
  // apply_hostname applies the strict rule itself and does not lower-case, so a caller has to pass
  // the name already normalised.
  EXPECT_EQ(apply_hostname("Bad").error, "invalid hostname format");
  // hostnamectl runs before the hosts file is touched, so a failure there leaves the old name in
  // both places.
  EXPECT_EQ(read_file(HOSTS_PATH), "127.0.1.1\told\n");
  EXPECT_TRUE(audit_rows().empty());

  // hostnamectl worked but there is no hosts file: still a success, logged.
  std::filesystem::remove(HOSTS_PATH);
  EXPECT_TRUE(apply_hostname("newbox").ok);
  EXPECT_TRUE(log.contains("hostname applied but /etc/hosts rewrite failed: "));
  EXPECT_FALSE(std::filesystem::exists(HOSTS_PATH));
}

TEST_F(WizardTest, CurrentHostNameAndSuggestionFallBacks) {
  // The sandbox has a UTS namespace of its own.
  ASSERT_EQ(::sethostname("kernel-name", 11), 0);
  EXPECT_EQ(_current_hostname(), "kernel-name");
  std::filesystem::remove("/etc/quillet/qlt_id");
  // Without a code file the suffix falls back to "sbc".
  EXPECT_EQ(_default_hostname(), "quillet-sbc");
  // The code's prefix is matched with its case: the same code in lower case is not usable, and the
  // suggestion stays the fallback.
  write_text("/etc/quillet/qlt_id", "qlt-abc123-def456\n");
  EXPECT_EQ(_default_hostname(), "quillet-sbc");
}

TEST_F(WizardTest, WanStepChecksFieldsThenAppliesThroughNetworkManager) {
  // Checks stop at the first failure: mode, then missing static fields, then address, gateway and
  // DNS. So address=bad with an empty gateway reports static_missing and not invalid_address. The
  // address needs its prefix length, and DNS takes a comma-separated list of IP addresses, neither
  // ";" nor a name. Values in the redirect are encoded, "/" as %2F and ";" as %3B.
  const struct {
    std::string body, location;
  } refusals[] = {
      {"mode=", "/wizard/wan?error=invalid_mode"},
      {"mode=cable", "/wizard/wan?error=invalid_mode"},
      // A refusal brings the mode and its fields back as typed, never the password.
      {"mode=static&address=bad&gateway=", "/wizard/wan?error=static_missing&mode=static&address=bad&gateway=&dns="},
      {"mode=static&address=192.168.1.10&gateway=192.168.1.1",
       "/wizard/wan?error=invalid_address&mode=static&address=192.168.1.10&gateway=192.168.1.1&dns="},
      {"mode=static&address=192.168.1.10/24&gateway=192.168.1",
       "/wizard/wan?error=invalid_gateway&mode=static&address=192.168.1.10%2F24&gateway=192.168.1&dns="},
      {"mode=static&address=192.168.1.10/24&gateway=192.168.1.1&dns=1.1.1.1;8.8.8.8",
       "/wizard/wan?error=invalid_dns&mode=static&address=192.168.1.10%2F24&gateway=192.168.1.1&dns=1.1.1.1%3B8.8.8.8"},
      {"mode=static&address=192.168.1.10/24&gateway=192.168.1.1&dns=dns.google",
       "/wizard/wan?error=invalid_dns&mode=static&address=192.168.1.10%2F24&gateway=192.168.1.1&dns=dns.google"},
      {"mode=pppoe&username=%20&password=x", "/wizard/wan?error=pppoe_missing&mode=pppoe&username=%20"},
      {"mode=pppoe&username=isp", "/wizard/wan?error=pppoe_missing&mode=pppoe&username=isp"},
  };
  for (const auto& c : refusals) EXPECT_EQ(location(post("/wizard/wan", c.body)), c.location) << c.body;
  EXPECT_TRUE(fake_calls("nmcli").empty());

  EXPECT_EQ(location(post("/wizard/wan", "mode=%20Static%20&address=%20192.168.1.10/24&gateway=192.168.1.1"
                                         "&dns=8.8.8.8,%20%20,1.1.1.1,")),
            "/wizard/test");
  EXPECT_EQ(nm().profiles().at("quillet-wan-static").at("ipv4.dns"), "8.8.8.8,1.1.1.1");
  // The user name is trimmed, but a password of two blanks is accepted, since blanks may be part
  // of a password.
  EXPECT_EQ(location(post("/wizard/wan", "mode=pppoe&username=%20isp-user%20&password=%20%20")), "/wizard/test");
  // Fields that belong to another mode are ignored, so a junk address does not stop DHCP.
  EXPECT_EQ(location(post("/wizard/wan", "mode=dhcp&address=junk&username=x")), "/wizard/test");
  // Three modes were applied in turn and one profile is left: each change removes the profile of
  // the mode before it, so that two of them cannot compete for the uplink.
  EXPECT_EQ(nm().names(), std::vector<std::string>{"quillet-wan-dhcp"});
  // The details hold what was applied, as parsed, but for PPPoE the user name alone: the password
  // must not reach the audit log.
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{
                              "wizard.wan_set wizard static {\"address\": \"192.168.1.10/24\", \"gateway\": "
                              "\"192.168.1.1\", \"dns\": [\"8.8.8.8\", \"1.1.1.1\"]}",
                              "wizard.wan_set wizard pppoe {\"username\": \"isp-user\"}",
                              "wizard.wan_set wizard dhcp NULL"}));

  testkit::LogCapture log(logging::Level::Info);
  // The failure comes at activation, after the fields have passed their checks, so this takes the
  // apply path and not the refusal path above.
  fake_reply("nmcli", {"connection", "up"}, {4, "", "Error: activation failed"});
  EXPECT_EQ(location(post("/wizard/wan", "mode=dhcp")), "/wizard/wan?error=wan_apply_failed");
  EXPECT_TRUE(log.contains("wizard apply_dhcp failed: "));
  // A failed PPPoE bring-up comes back with PPPoE chosen and its user name,
  // but no trace of the password.
  const std::string failed_pppoe =
      location(post("/wizard/wan", "mode=pppoe&username=isp-user&password=Secret-99"));
  EXPECT_EQ(failed_pppoe, "/wizard/wan?error=wan_apply_failed&mode=pppoe&username=isp-user");
  const std::string page = get(failed_pppoe).body;
  EXPECT_NE(page.find(R"(value="pppoe" id="mode-pppoe" checked>)"), std::string::npos) << page;
  EXPECT_EQ(page.find(R"(id="mode-dhcp" checked)"), std::string::npos) << page;
  EXPECT_NE(page.find(R"(name="username" value="isp-user")"), std::string::npos) << page;
  EXPECT_EQ(page.find("Secret-99"), std::string::npos);
  // The failed step offers to go on without internet; other refusals do not.
  EXPECT_NE(get("/wizard/wan?error=wan_apply_failed").body.find("<form method=\"post\" action=\"/wizard/test/skip\""),
            std::string::npos);
  EXPECT_EQ(get("/wizard/wan?error=invalid_dns").body.find("/wizard/test/skip"), std::string::npos);
  // Still the three rows of the successful changes: a failed apply is logged but not audited.
  EXPECT_EQ(audit_rows().size(), 3u);
}

// A second change of the WAN or the host name posted while the first still
// waits on its slow tool (a double submit, or the wizard and the System page
// at once) waits its turn: the box ends as after the second, and both answer
// as they would alone.
TEST_F(WizardTest, TwoChangesOfTheWanOrTheHostNameNeverInterleave) {
  const std::string static_wan = "mode=static&address=192.168.1.10/24&gateway=192.168.1.1";
  // The cases pair the wizard with itself and with the System page in both orders, because a lock
  // held by one page's handler alone would pass the first case and fail the mixed ones.
  const struct {
    std::string name, first_path, first_body, second_path, second_body;
    std::string slow_tool;
    std::vector<std::string> slow_args;
    std::string first_location, second_location;
    std::string profile, host_name;  // the one left standing
  } cases[] = {
      {"wizard dhcp, then wizard static", "/wizard/wan", "mode=dhcp", "/wizard/wan", static_wan, "nmcli",
       {"connection", "up"}, "/wizard/test", "/wizard/test", "quillet-wan-static", ""},
      {"wizard static, then System page dhcp", "/wizard/wan", static_wan, "/system/wan", "mode=dhcp", "nmcli",
       {"connection", "up"}, "/wizard/test", "/system?flash=wan_applied", "quillet-wan-dhcp", ""},
      {"System page dhcp, then wizard pppoe", "/system/wan", "mode=dhcp", "/wizard/wan",
       "mode=pppoe&username=isp&password=pw", "nmcli", {"connection", "up"}, "/system?flash=wan_applied",
       "/wizard/test", "quillet-wan-pppoe", ""},
      {"host name twice", "/wizard/hostname", "hostname=alpha", "/wizard/hostname", "hostname=bravo", "hostnamectl",
       {"set-hostname"}, "/wizard/wan", "/wizard/wan", "", "bravo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nm().reset();
    write_text(HOSTS_PATH, "127.0.0.1\tlocalhost\n");
    // Only the first call is slow; the stand-in still keeps its table.
    fake_reply(c.slow_tool, c.slow_args, {0, ifmgr::testing::STATE_REPLY, "", 1500}, 1);
    web::Response first;
    // The first post runs in its own thread, as it blocks in the slow tool while this thread sends
    // the second.
    std::thread first_post([&] { first = post(c.first_path, c.first_body); });
    // Looks for a recorded call whose leading arguments equal slow_args, so {"connection", "up"}
    // matches whatever profile name follows. The size test comes first because std::equal would
    // otherwise read past the end of a shorter call.
    const auto first_is_waiting = [&] {
      for (const auto& call : fake_calls(c.slow_tool))
        if (call.size() >= c.slow_args.size() && std::equal(c.slow_args.begin(), c.slow_args.end(), call.begin()))
          return true;
      return false;
    };
    // Polls for up to 10 seconds (400 times 25 ms). Sending the second post sooner could let it
    // overtake the first, and the expected end state would then be the wrong one.
    for (int i = 0; i < 400 && !first_is_waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(first_is_waiting());
    const auto second = post(c.second_path, c.second_body);
    // The thread writes to first, so it must be joined before that response is read.
    first_post.join();
    EXPECT_EQ(location(first), c.first_location);
    EXPECT_EQ(location(second), c.second_location);
    if (!c.profile.empty()) {
      // Interleaved changes could leave both profiles, or neither; one at a time, the second finds
      // the first's profile complete and removes it.
      EXPECT_EQ(nm().names(), std::vector<std::string>{c.profile});
      EXPECT_EQ(nm().profiles()[c.profile]["connection.autoconnect"], "yes");
    } else {
      EXPECT_EQ(read_file(HOSTS_PATH), "127.0.0.1\tlocalhost\n127.0.1.1\t" + c.host_name + "\n");
      // The last call must carry the second name, so that the system's host name and the hosts
      // file agree.
      EXPECT_EQ(fake_calls("hostnamectl").back(), (std::vector<std::string>{"set-hostname", c.host_name}));
    }
  }
}

// A plain HTTP endpoint on loopback standing in for the cloud.
class LocalEndpoint {
 public:
  // httplib passes HEAD requests to the Get handlers, so these routes see the check's HEAD. /ok
  // answers 200 only to a HEAD with our User-Agent and 500 otherwise, which makes the status show
  // what arrived after the redirect from /moved.
  LocalEndpoint() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    server_.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      res.status = req.method == "HEAD" && req.get_header_value("User-Agent").starts_with("Quillet-SBC/") ? 200 : 500;
    });
    // Bound here and not in the thread, so port_ is set before url() can be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LocalEndpoint() {
    // stop() makes listen_after_bind return; without it join() would wait for ever. The join has
    // to come before the members go, as the thread uses server_ and a std::thread destroyed while
    // joinable ends the program.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(WizardTest, CloudCheckCountsAnyHttpAnswer) {
  LocalEndpoint endpoint;
  // Nothing listens on port 1, so the connection is refused: no HTTP answer, hence not reachable.
  const auto refused = cloud_reachable(1.0, "http://127.0.0.1:1/");
  EXPECT_FALSE(refused.reachable);
  EXPECT_EQ(refused.detail.rfind("network: ", 0), 0u) << refused.detail;
  // An error status still proves that the network path works, which is all this check asks.
  const auto not_allowed = cloud_reachable(1.0, endpoint.url("/"));
  EXPECT_TRUE(not_allowed.reachable);
  EXPECT_EQ(not_allowed.detail, "HTTP 405");
  // The redirect is followed and the final status reported. 200 and not 500 shows that the method
  // and the User-Agent survived it.
  EXPECT_EQ(cloud_reachable(1.0, endpoint.url("/moved")).detail, "HTTP 200");
  // No name resolution in the sandbox.
  const auto unresolved = cloud_reachable(1.0);
  EXPECT_FALSE(unresolved.reachable);
  EXPECT_EQ(unresolved.detail.rfind("network: ", 0), 0u) << unresolved.detail;
}

// The check's name lookup ends within the check's own limit, even when
// the WAN's name servers never answer (the system's lookup alone would wait
// for them half a minute here).
TEST_F(WizardTest, CloudCheckGivesUpOnNameServersThatNeverAnswer) {
  // A bound socket that is never read takes the queries in silence. With nothing on the port, the
  // kernel would report it unreachable and the lookup would fail at once, without testing the
  // limit.
  const int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.53", &at.sin_addr);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const std::string conf = testkit::scratch_dir() + "/resolv.conf";
  // One attempt of 30 seconds is what the system's resolver would wait, against the 1 second given
  // to the check below.
  std::ofstream(conf) << "nameserver 127.0.0.53\noptions timeout:30 attempts:1\n";
  // The bind mount covers /etc/resolv.conf without changing the file beneath, and the umount at
  // the end uncovers it for the tests that follow.
  ASSERT_EQ(mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  const auto check = cloud_reachable(1.0, "https://cloud.example/");
  EXPECT_FALSE(check.reachable);
  EXPECT_EQ(check.detail, "network: name lookup timed out");
  umount("/etc/resolv.conf");
  close(silent);
}

TEST_F(WizardTest, TestPageShowsBothChecksAndSkipGoesOn) {
  // One echo request with a wait of at most 2 seconds bounds how long the page can hang on the
  // ping. The call list below shows that a page load sends it once.
  fake_reply("ping", {"-c", "1", "-W", "2", "1.1.1.1"}, {0});
  const auto page = get("/wizard/test");
  EXPECT_NE(page.body.find("id=\"ping-result\">Reachable"), std::string::npos);
  EXPECT_NE(page.body.find("Not reachable"), std::string::npos);
  EXPECT_EQ(fake_calls("ping"), (Calls{{"-c", "1", "-W", "2", "1.1.1.1"}}));
  EXPECT_EQ(location(post("/wizard/test/skip")), "/wizard/done");
  EXPECT_EQ(audit_rows(), std::vector<std::string>{"wizard.wan_test_skipped wizard NULL NULL"});
}

TEST_F(WizardTest, FinishStoresAnExactRoleAndCompletesTheWizard) {
  testkit::LogCapture log(logging::Level::Info);
  const auto page = get("/wizard/done");
  EXPECT_NE(page.body.find("(not yet generated)"), std::string::npos);
  const std::string role_before = settings_store::device_role();
  // A role must match to the letter: another case, a leading blank, an unknown word and an empty
  // body are all passed over. The stored role stays, yet the wizard completes, so a bad value
  // cannot trap the operator on the last step.
  for (const std::string body : {"device_role=Server", "device_role=%20server", "device_role=hub", ""}) {
    const auto res = post("/wizard/done", body);
    EXPECT_EQ(location(res), "/dashboard?flash=wizard_done") << body;
    EXPECT_EQ(settings_store::device_role(), role_before) << body;
  }
  EXPECT_TRUE(wizard_completed());
  EXPECT_FALSE(log.contains("device_role persist failed"));
  EXPECT_EQ(location(post("/wizard/done", "device_role=server")), "/dashboard?flash=wizard_done");
  EXPECT_EQ(config("device_role"), "server");
  const auto rows = audit_rows();
  // Four posts with an unusable role leave one "completed" row each; the fifth adds the role and
  // then its own "completed" row, 4 + 2 = 6.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[4], "wizard.device_role config NULL {\"role\": \"server\"}");
  EXPECT_EQ(rows[5], "wizard.completed wizard NULL NULL");
  EXPECT_TRUE(log.contains("first-boot wizard completed from 10.0.10.25"));
  EXPECT_EQ(location(get("/wizard/done")), "/dashboard");
}

// The finish page's role choice agrees with its text and with what a
// browser posts: a board without a coin slot is offered the hub only, so
// the option it posts is the one checked, whatever role was stored before.
TEST_F(WizardTest, FinishOffersOnlyTheRolesTheBoardCanTake) {
  // The harder starting point: on a board without a coin slot this stored role cannot be offered,
  // so a page that simply checked the stored value would check a disabled option.
  settings_store::set_value("device_role", "vendo");
  const std::string body = get("/wizard/done").body;
  // Cuts out one input tag, from its start up to its ">", so that a "checked" or "disabled" found
  // in it belongs to that option and not to its neighbour. An option that is absent gives an empty
  // string.
  const auto radio = [&body](const std::string& value) {
    const std::string start = "<input type=\"radio\" name=\"device_role\" value=\"" + value + "\"";
    const auto at = body.find(start);
    return at == std::string::npos ? std::string() : body.substr(at, body.find('>', at) - at);
  };
  const std::string vendo = radio("vendo"), server = radio("server");
  ASSERT_FALSE(vendo.empty());
  ASSERT_FALSE(server.empty());
  // Which branch runs depends on the board the test runs on, so the page's wording is first held
  // against the hardware's own answer.
  const bool hub_only = body.find("can only serve as a hub") != std::string::npos;
  EXPECT_EQ(hub_only, !hardware::supports_vendo());
  if (hub_only) {
    // A browser posts neither a disabled nor an unchecked radio button, so "server" has to be the
    // checked one or the form would send no role.
    EXPECT_NE(vendo.find("disabled"), std::string::npos) << vendo;
    EXPECT_EQ(vendo.find("checked"), std::string::npos) << vendo;
    EXPECT_NE(server.find("checked"), std::string::npos) << server;
  } else {
    // Where the board can take either role, the stored one is preselected, and finishing without a
    // choice keeps it.
    EXPECT_NE(vendo.find("checked"), std::string::npos) << vendo;
    EXPECT_EQ(server.find("checked"), std::string::npos) << server;
  }
}

}  // namespace
}  // namespace quillet::quillet_admin
