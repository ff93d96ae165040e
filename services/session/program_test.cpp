// The session program itself in the sandbox: its start-up lines, its
// passes, its stop on a signal, and a LAN revert across two starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "fake_commands.h"
#include "lan_revert/lan_revert.h"
#include "lan_staging/lan_staging.h"
#include "running_program.h"
#include "session/test_fixture.h"
#include "tree_paths.h"

namespace quillet::quillet_session {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::RunningProgram;

class SessionProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    state_db::init_db();
    bridged_box();
    // The shortest pass the service allows: 5 s.
    sql("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES ('session_idle_timeout_s', '15', 0)");
    unsetenv("QUILLET_LOG_LEVEL");
  }
};

int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

TEST_F(SessionProgram, StartsBillsAndStopsOnASignal) {
  // A real phone: the service's probes keep its neighbour entry alive.
  join_bridge("phone", "aa:bb:cc:00:00:21", "10.0.10.21/24");
  ASSERT_TRUE(neighbour_settles("10.0.10.21", "aa:bb:cc:00:00:21", "eth1", true));
  add_voucher({.code = "PRESENT", .mac = "aa:bb:cc:00:00:21", .expires_at = clock::now() + 3600,
               .client_ip = "10.0.10.21"});
  for (const int signo : {SIGTERM, SIGINT}) {
    fw_rules::refresh_authorized_mac("aa:bb:cc:00:00:21", 30);
    RunningProgram session(testkit::build_path(QUILLET_SESSION_PROGRAM));
    ASSERT_TRUE(session.wait_for("presence/pause pass every 5s; billing every 60s")) << session.output();
    // Each start's first pass renews the lease for the 10 s window. The
    // first start bills a minute; the second comes within that minute, so
    // a restart never bills twice within one interval.
    ASSERT_TRUE(testkit::wait_until([&] { return authorized_macs()["aa:bb:cc:00:00:21"] == 20; }));
    EXPECT_EQ(voucher_column("PRESENT", "minutes_used"), db::Value(1));
    session.signal(signo);
    EXPECT_EQ(exit_status(session.wait()), 0);
    const std::string out = session.output();
    EXPECT_THAT(out, HasSubstr(" INFO quillet-session starting (PID "));
    EXPECT_THAT(out, HasSubstr(" INFO config: bill_interval=60s idle_timeout=15s (nft window 20s) presence_pass=5s "
                               "pending_max_age=3600s\n"));
    EXPECT_THAT(out, HasSubstr(" INFO received signal " + std::to_string(signo) + ", shutting down\n"));
    EXPECT_THAT(out, HasSubstr(" INFO quillet-session stopped\n"));
  }
}

// Another writer holds the database beyond the busy wait across a billing
// pass: that pass bills nobody, and nobody is cut off or paused for it.
TEST_F(SessionProgram, LockedDatabaseCutsNobodyOff) {
  sql("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES ('session_tick_interval_s', '15', 0)");
  const std::vector<std::string> phones{"aa:bb:cc:00:00:31", "aa:bb:cc:00:00:32", "aa:bb:cc:00:00:33"};
  for (std::size_t i = 0; i < phones.size(); ++i) {
    const std::string ip = "10.0.10." + std::to_string(31 + i);
    join_bridge("phone" + std::to_string(i), phones[i], ip + "/24");
    ASSERT_TRUE(neighbour_settles(ip, phones[i], "eth1", true));
    fw_rules::add_authorized_mac(phones[i], 30);
    add_voucher({.code = "P" + std::to_string(i), .mac = phones[i], .expires_at = clock::now() + 3600,
                 .client_ip = ip});
  }
  const auto every_voucher = [&](const std::string& column, const db::Value& value) {
    for (std::size_t i = 0; i < phones.size(); ++i)
      if (voucher_column("P" + std::to_string(i), column) != value) return false;
    return true;
  };
  RunningProgram session(testkit::build_path(QUILLET_SESSION_PROGRAM));
  ASSERT_TRUE(testkit::wait_until([&] { return every_voucher("minutes_used", db::Value(1)); })) << session.output();
  {
    auto lock = db::open_db(false);
    lock->execute("INSERT INTO config(key, value, updated_at) VALUES ('held_by_test', '1', 0)");
    // A pass's writer may wait for its process's turn behind another's
    // before its own wait for the lock runs out.
    ASSERT_TRUE(testkit::wait_until(
        [&] { return session.output().find("tick failure (continuing)") != std::string::npos; },
        std::chrono::milliseconds(db::BUSY_TIMEOUT_MS) + std::chrono::seconds(30)))
        << session.output();
  }
  // The next billing pass bills everyone again; no pass between paused anyone.
  ASSERT_TRUE(testkit::wait_until(
      [&] { return every_voucher("minutes_used", db::Value(2)) || !every_voucher("status", db::Value("active")); },
      std::chrono::seconds(60)));
  EXPECT_TRUE(every_voucher("status", db::Value("active"))) << session.output();
  EXPECT_TRUE(every_voucher("minutes_used", db::Value(2))) << session.output();
  EXPECT_EQ(testkit::occurrences(session.output(), "→ paused"), 0u) << session.output();
  for (const auto& mac : phones) EXPECT_TRUE(authorized_macs().count(mac)) << mac;
}

// The first start after an update from a release whose rules matched a
// remote unit's address alone: the two customers online stay online, and
// no pass pauses their time.
TEST_F(SessionProgram, AnUpdateKeepsEveryCustomerOnline) {
  const std::vector<std::string> phones{"aa:bb:cc:00:00:51", "aa:bb:cc:00:00:52"};
  load_address_only_rules();
  for (std::size_t i = 0; i < phones.size(); ++i) {
    const std::string ip = "10.0.10." + std::to_string(51 + i);
    join_bridge("phone" + std::to_string(i), phones[i], ip + "/24");
    ASSERT_TRUE(neighbour_settles(ip, phones[i], "eth1", true));
    fw_rules::add_authorized_mac(phones[i], 30);
    add_voucher({.code = "P" + std::to_string(i), .mac = phones[i], .expires_at = clock::now() + 3600,
                 .client_ip = ip});
  }
  RunningProgram session(testkit::build_path(QUILLET_SESSION_PROGRAM));
  // Two passes after the start: the first bills a minute, the next renews.
  ASSERT_TRUE(session.wait_for("presence/pause pass every 5s")) << session.output();
  ASSERT_TRUE(testkit::wait_until([&] {
    for (std::size_t i = 0; i < phones.size(); ++i)
      if (voucher_column("P" + std::to_string(i), "minutes_used") != db::Value(1)) return false;
    return true;
  }))
      << session.output();
  EXPECT_FALSE(fw_rules::vendo_bypass_is_address_only());
  for (std::size_t i = 0; i < phones.size(); ++i) {
    EXPECT_EQ(voucher_column("P" + std::to_string(i), "status"), db::Value("active")) << session.output();
    EXPECT_TRUE(authorized_macs().count(phones[i])) << phones[i];
  }
  EXPECT_EQ(testkit::occurrences(session.output(), "→ paused"), 0u) << session.output();
  // Nothing restarted but dnsmasq, onto this release's file (the old one
  // absent here), whose change flushed the phones' entries.
  EXPECT_EQ(testkit::fake_calls("systemctl"), (std::vector<std::vector<std::string>>{{"restart", "dnsmasq"}}));
}

TEST_F(SessionProgram, UnknownLogLevelStopsTheStart) {
  setenv("QUILLET_LOG_LEVEL", "loud", 1);
  RunningProgram session(testkit::build_path(QUILLET_SESSION_PROGRAM));
  EXPECT_EQ(exit_status(session.wait()), 1);
  EXPECT_EQ(session.output(), "quillet-session: Unknown level: 'LOUD'\n");
}

// The record of an expired LAN change cannot be deleted (a database that
// refuses the delete): the box reboots for it once, and the next start
// restores the old LAN without rebooting again.
TEST_F(SessionProgram, UnclearableRevertRebootsOnlyOnce) {
  sql("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES ('lan_subnet', '192.168.50.0/24', 0)");
  lan_staging::create("10.0.10.0/24", "192.168.50.0/24", 60);
  sql("UPDATE config SET value=? WHERE key='pending_lan_deadline_unix'", {std::to_string(clock::now() - 1)});
  sql("CREATE TRIGGER keep_pending BEFORE DELETE ON config BEGIN SELECT RAISE(ABORT, 'delete refused'); END");

  const auto reboots = [] {
    int n = 0;
    for (const auto& call : testkit::fake_calls("systemctl"))
      if (call == std::vector<std::string>{"reboot"}) ++n;
    return n;
  };
  {
    RunningProgram first(testkit::build_path(QUILLET_SESSION_PROGRAM));
    ASSERT_TRUE(first.wait_for("lan-revert: rebooting now")) << first.output();
    EXPECT_EQ(exit_status(first.stop()), 0);
    EXPECT_THAT(first.output(), HasSubstr(" ERROR lan-revert: clear() failed (will retry next boot)\n"));
  }
  EXPECT_EQ(reboots(), 1);
  EXPECT_TRUE(std::filesystem::exists(lan_revert::REVERTED_MARKER));
  sql("UPDATE config SET value='192.168.50.0/24' WHERE key='lan_subnet'");  // as if the change came back
  {
    RunningProgram second(testkit::build_path(QUILLET_SESSION_PROGRAM));
    ASSERT_TRUE(second.wait_for("restoring 10.0.10.0/24 again without rebooting")) << second.output();
    // Two more passes: nothing more is done for the change.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    EXPECT_EQ(exit_status(second.stop()), 0);
    EXPECT_EQ(testkit::occurrences(second.output(), "lan-revert"), 1u) << second.output();
  }
  EXPECT_EQ(reboots(), 1);
  auto conn = db::open_db(true);
  EXPECT_EQ(conn->execute("SELECT value FROM config WHERE key='lan_subnet'").fetchone()->get_text("value"),
            "10.0.10.0/24");
}

}  // namespace
}  // namespace quillet::quillet_session
