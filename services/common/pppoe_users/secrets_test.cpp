// The managed block of chap-secrets against hand-written lines around it.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "log_capture.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "platform/read_file.h"
#include "pppoe_users/pppoe_users.h"

namespace quillet::pppoe_users {
namespace secrets_test {

namespace fs = std::filesystem;

constexpr std::int64_t T0 = 1'700'000'000;

// The expected text is spelled out here, not taken from render_secrets, so a change in its wording
// shows up as a failure.
const std::string HEAD = std::string(MANAGED_BEGIN) +
                         "\n# Managed by quillet \u2014 PPPoE subscriber accounts (ROV-0018).\n"
                         "# Regenerated on every account change; manual edits inside the markers are lost.\n"
                         "# client\tserver\tsecret\tIP\n";
const std::string EMPTY_BLOCK = HEAD + MANAGED_END + "\n";

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    clock::set_now_source([] { return T0; });
    init();
    fs::create_directories("/etc/ppp");
    // Each test starts without a secrets file, whatever the one before it left.
    fs::remove(SECRETS_PATH);
  }
  void TearDown() override { clock::set_now_source({}); }

  static void put(const std::string& content, const std::string& path = SECRETS_PATH) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string file(const std::string& path = SECRETS_PATH) { return read_file(path); }
  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and keeps the permission and special bits, so the result
    // compares directly with 0600.
    return st.st_mode & 07777;
  }
  // The whole file after a rewrite with no authorizable account.
  static std::string rewritten(const std::string& before) {
    put(before);
    EXPECT_TRUE(write_secrets().ok);
    return file();
  }
};

TEST_F(Secrets, BlockListsAuthorizableAccountsNewestFirst) {
  create_account("old", "pw1");
  // One second later, so that the next account is newer than "old" and must come first.
  clock::set_now_source([] { return T0 + 1; });
  create_account("new@isp", "p\u00e9!#", 128, 128, T0 + 100);
  create_account("paused", "pw", 0, 0, {}, "suspended");
  // Its expiry T0 is already past at the current T0 + 1.
  create_account("lapsed", "pw", 0, 0, T0);
  EXPECT_EQ(render_secrets(), HEAD + "\"new@isp\"\t*\t\"p\u00e9!#\"\t*\n\"old\"\t*\t\"pw1\"\t*\n" + MANAGED_END + "\n");
  // An explicit time replaces the clock: at T0 + 100 the account "new@isp" has just expired.
  EXPECT_EQ(render_secrets(T0 + 100), HEAD + "\"old\"\t*\t\"pw1\"\t*\n" + MANAGED_END + "\n");
}

TEST_F(Secrets, NoAccountsGiveTheBareBlock) {
  EXPECT_EQ(render_secrets(), EMPTY_BLOCK);
  auto conn = db::open_db(false);
  conn->execute("DROP TABLE pppoe_users");
  conn->commit();
  // A missing table yields an empty account list and so the bare block, not an exception.
  EXPECT_EQ(render_secrets(), EMPTY_BLOCK);
}

TEST_F(Secrets, RowsThatWouldBreakTheFileAreLeftOutWithoutShowingThePassword) {
  create_account("good", "pw");
  auto conn = db::open_db(false);
  // Inserted by SQL because create_account would refuse these values. Their earlier creation time
  // puts them behind "good" in the output.
  for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{
           {"quote", "a\"b\"\t*"}, {"back", "a\\b"}, {"space", "two words"}, {"nl", "x\n\"evil\"\t*\t\"y"},
           {"bad name", "pw"}, {"empty", ""}}) {
    conn->execute("INSERT INTO pppoe_users(username, password, created_at, updated_at) VALUES (?, ?, ?, ?)",
                  {name, password, T0 - 10, T0 - 10});
  }
  conn->commit();
  testkit::LogCapture log;
  // A record without a password shows an empty secret; the rest are kept out.
  EXPECT_EQ(render_secrets(), HEAD + "\"good\"\t*\t\"pw\"\t*\n\"empty\"\t*\t\"\"\t*\n" + MANAGED_END + "\n");
  // One warning for each left-out row; "empty" is written and causes none.
  EXPECT_EQ(log.lines().size(), 5u);
  for (const char* secret : {"a\\b", "two words", "evil"}) EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST_F(Secrets, StripRemovesEveryBlockAndKeepsOtherLines) {
  const std::string B = MANAGED_BEGIN, E = MANAGED_END;
  struct Case {
    std::string in, out;
  };
  // The third case has a begin marker inside a block: it is skipped like any other inner line, and
  // the first end marker closes the block. A marker with extra text after it is an ordinary line.
  // Every break becomes "\n", but 0x1f is no break. The split literals keep a following letter
  // such as "d" from being read as part of the hex escape.
  for (const Case& c : {
           Case{"a\n" + B + "\nx\n" + E + "\nb\n", "a\nb"},
           Case{B + "\nx\n" + E + "\na\n" + B + "\ny\n" + E, "a"},
           Case{"a\n" + B + "\nx\n" + B + "\ny\n" + E + "\nb", "a\nb"},
           Case{"a\n" + E + "\nb", "a\n" + E + "\nb"},
           Case{"a\n" + B + "\nlost\nlost too\n", "a"},
           Case{"a\n \t" + B + "  \nx\n\t" + E + " \nb", "a\nb"},
           Case{"a\n" + B + " extra\nb", "a\n" + B + " extra\nb"},
           Case{"  keep  \r\n\r\nb\r", "  keep  \n\nb"},
           Case{"a\vb\fc\x1c" "d\x1d" "e\x1e" "f\u0085g\u2028h\u2029i", "a\nb\nc\nd\ne\nf\ng\nh\ni"},
           Case{"a\x1f" "b", "a\x1f" "b"},
           Case{"", ""},
       })
    EXPECT_EQ(_strip_managed_block(c.in), c.out) << c.in;
}

TEST_F(Secrets, WriteSplicesTheBlockAfterTheForeignLines) {
  const std::string B = MANAGED_BEGIN, E = MANAGED_END;
  struct Case {
    std::string before, after;
  };
  // Hand-written lines from both sides of an old block end up together above the new one, in their
  // order. Only line breaks are cut from the end: in "bob * pw *\n  \n" the line of two blanks
  // stays and the separating blank line follows it.
  for (const Case& c : {
           Case{"", EMPTY_BLOCK},
           Case{"bob * pw *\n\"amy\" * \"x\" 10.0.0.5\n", "bob * pw *\n\"amy\" * \"x\" 10.0.0.5\n\n" + EMPTY_BLOCK},
           Case{"bob * pw *\n\n\n\n", "bob * pw *\n\n" + EMPTY_BLOCK},
           Case{"bob * pw *\n  \n", "bob * pw *\n  \n\n" + EMPTY_BLOCK},
           Case{B + "\nold\n" + E + "\n", EMPTY_BLOCK},
           Case{"\n \t\n" + B + "\nold\n" + E + "\n\n", EMPTY_BLOCK},
           Case{"one\n" + B + "\nold\n" + E + "\ntwo\n", "one\ntwo\n\n" + EMPTY_BLOCK},
           Case{"one\n" + B + "\nold\nno end\n", "one\n\n" + EMPTY_BLOCK},
           Case{"one\r\ntwo\r\n", "one\ntwo\n\n" + EMPTY_BLOCK},
       })
    EXPECT_EQ(rewritten(c.before), c.after) << c.before;
}

TEST_F(Secrets, HandWrittenLinesSurviveEveryRewriteByteForByte) {
  // Survives unchanged because it uses plain "\n" breaks and ends in exactly one; other breaks
  // would be normalised.
  const std::string foreign = "# my own\n\"wan-isp\"\t*\t\"Pa ss\"\t*\n\t indented \u00e9\n";
  put(foreign);
  create_account("joe", "pw");
  ASSERT_TRUE(write_secrets().ok);
  const std::string first = file();
  EXPECT_EQ(first.rfind(foreign + "\n" + MANAGED_BEGIN, 0), 0u) << first;
  ASSERT_TRUE(write_secrets().ok);
  // Writing again with the same accounts must change nothing, so blank lines cannot pile up.
  EXPECT_EQ(file(), first);

  // Suspending joe removes his line on the next write, and the new account takes its place below
  // the same foreign lines.
  set_status(get_account("joe")->id, "suspended");
  create_account("kim", "pw2");
  ASSERT_TRUE(write_secrets().ok);
  EXPECT_EQ(file(), foreign + "\n" + HEAD + "\"kim\"\t*\t\"pw2\"\t*\n" + MANAGED_END + "\n");
  EXPECT_EQ(mode_of(SECRETS_PATH), 0600u);
}

TEST_F(Secrets, TheFileIsPrivateBeforeAnySecretIsWritten) {
  create_account("joe", "pw");
  // A stale temporary file left world-readable by an earlier crash.
  put("stale", std::string(SECRETS_PATH) + ".tmp");
  ::chmod((std::string(SECRETS_PATH) + ".tmp").c_str(), 0644);
  // Non-blocking, so the read loop below ends with an error once the queue is empty instead of
  // waiting for more events.
  const int fd = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(fd, 0);
  // The mode change is reported as IN_ATTRIB; writing and truncating are reported as IN_MODIFY.
  // The watch has to be set before the write.
  ASSERT_GE(inotify_add_watch(fd, "/etc/ppp", IN_ATTRIB | IN_MODIFY), 0);
  ASSERT_TRUE(write_secrets().ok);

  std::vector<std::uint32_t> temp_events;
  // The buffer is read as inotify_event structures, so it needs their alignment.
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      // Events on the directory itself carry no name, hence the length test first.
      if (event->len && std::string(event->name) == "chap-secrets.tmp") temp_events.push_back(event->mask);
      // Events vary in size: the fixed header is followed by len bytes of name with padding.
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(fd);
  // Opening truncates the stale file (a modification without content);
  // the secrets go in only after the mode change.
  const auto first_attrib = std::find_if(temp_events.begin(), temp_events.end(), [](auto m) { return m & IN_ATTRIB; });
  // Searched from the back to find the last write to the temporary file, whichever came before it.
  const auto last_modify = std::find_if(temp_events.rbegin(), temp_events.rend(), [](auto m) { return m & IN_MODIFY; });
  ASSERT_NE(first_attrib, temp_events.end());
  ASSERT_NE(last_modify, temp_events.rend());
  // Turns the reverse iterator into a forward index. With the events MODIFY, ATTRIB, MODIFY the
  // last modification has index 2 and the first mode change index 1, so the check holds.
  EXPECT_GT(temp_events.rend() - last_modify - 1, first_attrib - temp_events.begin());
  EXPECT_EQ(mode_of(SECRETS_PATH), 0600u);
  EXPECT_FALSE(fs::exists(std::string(SECRETS_PATH) + ".tmp"));
}

TEST_F(Secrets, FailuresLeaveTheOldFileAndNoTemporary) {
  create_account("joe", "topsecret");
  testkit::LogCapture log;
  // The parent directory does not exist, and the writer must report that instead of creating it.
  const std::string missing_dir = "/etc/ppp/nowhere/chap-secrets";
  const OpResult r = write_secrets(missing_dir);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("nowhere"), std::string::npos) << r.error;
  EXPECT_FALSE(fs::exists("/etc/ppp/nowhere"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "ERROR pppoe write_secrets(" + missing_dir + ") failed: " + r.error);

  // Not UTF-8: nothing is rewritten.
  put("caf\xe9 * pw *\n");
  // The byte 0xe9 followed by a blank is not valid UTF-8, so the file has to come through
  // unchanged.
  const OpResult bad = write_secrets();
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(file(), "caf\xe9 * pw *\n");
  EXPECT_FALSE(fs::exists(std::string(SECRETS_PATH) + ".tmp"));
  EXPECT_FALSE(log.contains("topsecret"));
}

}  // namespace secrets_test
}  // namespace quillet::pppoe_users
