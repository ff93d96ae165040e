// The admin program stopped in the middle of a looper run: by a signal it
// ends the run and starts quillet-coin again before it exits; killed, it
// leaves the hand-off marker, and the next start gives quillet-coin back.
// This machine has no GPIO chip, so each phase fails at once and the run
// goes on through its real rests between phases.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "admin/gpio/tool_state.h"
#include "admin/passwords.h"
#include "admin/sessions.h"
#include "fake_commands.h"
#include "platform/db.h"
#include "running_program.h"
#include "sandbox.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::quillet_admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::wait_until;
using Verbs = std::vector<std::string>;

const std::string PASSWORD = "Owner pass 1";
const Verbs HANDED_OFF = {"is-active quillet-coin", "stop quillet-coin"};
const Verbs HANDED_BACK = {"is-active quillet-coin", "stop quillet-coin", "start quillet-coin"};

class GpioAdminProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db();
    ASSERT_TRUE(set_first_password(PASSWORD));
    auto conn = db::open_db(false);
    conn->execute("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES ('wizard_completed', '1', 1)");
    conn->commit();
    setenv("QUILLET_ADMIN_HOST", "127.0.0.1", 1);
  }

  // The recording systemctl's calls about quillet-coin, "verb unit" each.
  static Verbs coin_verbs() {
    Verbs out;
    for (const auto& call : testkit::fake_calls("systemctl"))
      if (call.size() == 2 && call[1] == "quillet-coin") out.push_back(call[0] + " " + call[1]);
    return out;
  }

  // Whether the program serves requests within 30 s.
  static bool answering() {
    httplib::Client client("127.0.0.1", 8080);
    return wait_until([&] { return static_cast<bool>(client.Get("/login")); });
  }

  // Logs in to the program and starts the looper with quillet-coin
  // running; returns once the run has stopped quillet-coin.
  static void start_looper(const testkit::RunningProgram& admin) {
    testkit::fake_reply("systemctl", {"is-active", "quillet-coin"}, {0, "active\n"});
    ASSERT_TRUE(answering()) << admin.output();
    httplib::Client client("127.0.0.1", 8080);
    const auto login = client.Post("/login", "password=Owner+pass+1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 303);
    const std::string set_cookie = login->get_header_value("Set-Cookie");
    ASSERT_EQ(set_cookie.rfind(std::string(SESSION_COOKIE) + "=", 0), 0u) << set_cookie;
    const httplib::Headers cookie = {{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}};
    const auto started = client.Post("/system/gpio-looper/start", cookie, "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 303);
    ASSERT_EQ(started->get_header_value("Location"), "/system/gpio-tools?flash=looper_started");
    ASSERT_TRUE(wait_until([] { return coin_verbs() == HANDED_OFF; })) << admin.output();
  }
};

TEST_F(GpioAdminProgram, ASignalMidRunEndsTheRunAndStartsTheCoinServiceBeforeExiting) {
  for (const int signo : {SIGTERM, SIGINT}) {
    testkit::fake_reset();
    testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
    start_looper(admin);
    ASSERT_TRUE(fs::exists(COIN_HANDED_OFF_MARKER)) << signo;

    admin.signal(signo);
    const int status = admin.wait();
    ASSERT_TRUE(WIFEXITED(status)) << signo << " " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << signo;
    EXPECT_EQ(coin_verbs(), HANDED_BACK) << signo;
    EXPECT_FALSE(fs::exists(COIN_HANDED_OFF_MARKER)) << signo;
    // The run ended, and said so, before the program did.
    const std::string out = admin.output();
    const auto waiting = out.find("INFO gpio tools: admin stopping, waiting for the running tool to give its lines back");
    const auto stopped = out.find("INFO gpio looper: stopped");
    ASSERT_NE(waiting, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(waiting, stopped) << out;
  }
}

TEST_F(GpioAdminProgram, AKilledAdminLeavesTheCoinServiceToTheNextStart) {
  {
    testkit::RunningProgram killed(testkit::build_path(QUILLET_ADMIN_PROGRAM));
    start_looper(killed);
    killed.signal(SIGKILL);
    const int status = killed.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
  }
  EXPECT_EQ(coin_verbs(), HANDED_OFF);
  EXPECT_TRUE(fs::exists(COIN_HANDED_OFF_MARKER));

  testkit::RunningProgram next(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  ASSERT_TRUE(answering()) << next.output();
  EXPECT_EQ(coin_verbs(), HANDED_BACK);
  EXPECT_FALSE(fs::exists(COIN_HANDED_OFF_MARKER));
  EXPECT_NE(next.output().find("WARNING gpio tools: quillet-coin was left stopped by a tool run of an earlier admin; "
                               "starting it again"),
            std::string::npos)
      << next.output();

  // Given back once: neither serving nor a run-less shutdown starts it again.
  EXPECT_EQ(next.stop(), 0);
  EXPECT_EQ(coin_verbs(), HANDED_BACK);
  EXPECT_EQ(next.output().find("gpio tools: admin stopping"), std::string::npos) << next.output();
}

}  // namespace
}  // namespace quillet::quillet_admin
