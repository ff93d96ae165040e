/*
 * Tests the health summary, the client count, the clock status and the network status that joins
 * them. Host figures come from a fixture tree, with a small tmpfs for the disk; timedatectl is
 * replaced by canned replies. The client count runs against real firewall sets in the kernel, so
 * those tests load the rule file first unless the missing table is the point. Failures are
 * provoked too, and must end in neutral values.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <thread>

#include "fake_commands.h"
#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/test_support.h"
#include "box_fixture.h"

namespace quillet::quillet_admin {
namespace {

using namespace testing;

TEST(SystemHealth, FiguresFromTheReadings) {
  const std::string root = fixture_root();
  // A file system of exactly 1 MiB makes the disk figures predictable. Mounting needs the
  // privilege to do so; without it the test stops here.
  ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m"), 0);
  put(root, "/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 333 kB\n");
  // The file does not change between two reads, so no ticks pass and the total and both cores come
  // out as 0 percent.
  put(root, "/proc/stat", "cpu 1 1 1 1 1\ncpu0 1 1 1 1 1\ncpu1 1 1 1 1 1\n");
  put(root, "/sys/class/thermal/thermal_zone0/temp", "48250\n");
  put(root, "/fill", std::string(256 * 1024, 'x'));

  const SystemHealth h = _system_health(root);
  EXPECT_EQ(h.cpu_used_pct, 0);
  EXPECT_EQ(h.cpu_cores, (std::vector<int>{0, 0}));
  // 48250 is 48.25 degrees, which binary holds exactly; the tie goes to the even digit, 48.2 and
  // not 48.3.
  EXPECT_EQ(h.cpu_temp_c, 48.2);
  EXPECT_EQ(h.mem_total, "1000 KB");
  EXPECT_EQ(h.mem_available, "333 KB");
  EXPECT_EQ(h.mem_used_pct, 66);  // 66.7 truncated
  EXPECT_EQ(h.disk_total, "1 MB");
  // the fixture's own files take a few pages besides the fill
  EXPECT_EQ(h.disk_used_pct, 100 * read_disk_usage(root).used / 1048576);
  // The fill alone is 256 KiB of 1024, which is 25 percent; the other files can only raise it.
  EXPECT_GE(h.disk_used_pct, 25);

  // Comparing the dumped text also fixes the order of the keys, which comparing parsed objects by
  // key would not show as plainly.
  EXPECT_EQ(json(h).dump(),
            R"({"cpu_used_pct":0,"cpu_cores":[0,0],"cpu_temp_c":48.2,"mem_total":"1000 KB","mem_available":"333 KB",)"
            R"("mem_used_pct":66,"disk_total":"1 MB","disk_free":")" +
                h.disk_free + R"(","disk_used_pct":)" + std::to_string(h.disk_used_pct) + "}");
}

TEST(SystemHealth, NothingReadable) {
  // The root itself does not exist, so every reading falls back at once: zero sizes, no
  // temperature and no cores.
  const SystemHealth h = _system_health(fixture_root() + "/none");
  EXPECT_EQ(h, (SystemHealth{0, {}, std::nullopt, "0 B", "0 B", 0, "0 B", "0 B", 0}));
  EXPECT_EQ(json(h)["cpu_temp_c"], nullptr);
  EXPECT_EQ(json(h)["cpu_cores"], json::array());
}

class ConnectedClients : public box_fixture::StateDbTest {};

TEST_F(ConnectedClients, ElementsOfTheAuthorizedSet) {
  EXPECT_EQ(_count_connected_clients(), 0);  // no table yet
  box_fixture::load_rule_file();
  EXPECT_EQ(_count_connected_clients(), 0);
  fw_rules::add_authorized_mac("aa:bb:cc:00:00:01", 30);
  fw_rules::add_authorized_mac("aa:bb:cc:00:00:02", 30);
  // Each MAC is one element of the set, so two grants count as two clients.
  EXPECT_EQ(_count_connected_clients(), 2);
  // Read from the kernel, not through nft: the tool may be missing.
  fw_test::hide_sbin();
  EXPECT_EQ(_count_connected_clients(), 2);
}

TEST_F(ConnectedClients, AsManyAsNftLists) {
  box_fixture::load_rule_file();
  std::string batch;
  // The last two bytes of the MAC carry the number, which keeps all 700 distinct: 699 becomes
  // 02:bb. The doubled braces are fmt's way to write a single one.
  for (int i = 0; i < 700; ++i)  // more than one dump message holds
    batch += fmt::format("add element inet quillet authorized_macs {{ 02:00:00:00:{:02x}:{:02x} timeout 600s }}\n",
                         i / 256, i % 256);
  ASSERT_TRUE(command::run({"/usr/sbin/nft", "-f", "-"}, std::chrono::seconds(30), batch).ok());
  EXPECT_EQ(_count_connected_clients(), 700);
  // A lease that ran out is not a client, however long its element lingers.
  // Counted only after it surely ran out, so a slow batch cannot race it.
  ASSERT_TRUE(command::run({"/usr/sbin/nft", "add element inet quillet authorized_macs { 02:00:00:00:ff:ff timeout 1s }"},
                           std::chrono::seconds(30))
                  .ok());
  // Half a second more than the element's timeout of 1 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(_count_connected_clients(), 700);
  EXPECT_EQ(box_fixture::authorized_macs().size(), 700u);
}

// No rule file is loaded here, so the table is missing: the count is 0 and exactly one debug line
// gives the reason.
TEST_F(ConnectedClients, UnreadableSetCountsNothing) {
  testkit::LogCapture log;
  EXPECT_EQ(_count_connected_clients(), 0);  // no table yet
  const auto lines = at_level(log, "DEBUG");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("DEBUG connected client count failed: ")) << lines[0];
}

TEST_F(ConnectedClients, UnaskableKernelCountsNothing) {
  box_fixture::load_rule_file();
  fw_rules::add_authorized_mac("aa:bb:cc:00:00:01", 30);
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // Only the soft limit drops to 0; the hard limit keeps its value, so the old limit can be put
  // back below.
  const rlimit none{.rlim_cur = 0, .rlim_max = files.rlim_max};
  // Debug lines stay off: with no descriptor left the sanitizers cannot
  // check the formatting.
  testkit::LogCapture log(logging::Level::Info);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  // Kept in a variable and checked after the limit is restored, since a failing expectation may
  // itself need a descriptor.
  const std::int64_t count = _count_connected_clients();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(log.lines().empty());
  // With descriptors available again the one client is counted, so the 0 above came from the
  // failure and not from an empty set.
  EXPECT_EQ(_count_connected_clients(), 1);
}

TEST(ClockStatus, FromTimedatectlElseTheKernel) {
  struct Case {
    testkit::FakeReply reply;
    ClockStatus expected;
  };
  // The two properties act separately: NTPSynchronized decides the verdict and NTP names the
  // source, so "ntp" with false is a valid answer.
  const Case cases[] = {
      {{0, "Timezone=Asia/Manila\nNTP=yes\nNTPSynchronized=yes\n"}, {true, "ntp"}},
      {{0, "NTP=yes\nNTPSynchronized=no\n"}, {false, "ntp"}},
      {{0, "NTP=no\nNTPSynchronized=no\n"}, {false, "local"}},
  };
  for (const auto& c : cases) {
    testkit::fake_reset();
    testkit::fake_reply("timedatectl", {"show"}, c.reply);
    EXPECT_EQ(_read_clock_status_now(), c.expected) << c.reply.out;
  }
  // No answer worth reading: the kernel's own verdict.
  for (const testkit::FakeReply& reply : {testkit::FakeReply{1, "", "Failed to connect to bus"},
                                         testkit::FakeReply{0, "", ""}, testkit::FakeReply{0, "NTPSynchronized=maybe\n"}}) {
    // The three replies fail at different points: a non-zero exit, no properties at all, and a
    // value that is neither yes nor no. The kernel's verdict depends on the machine, so only its
    // presence is checked.
    testkit::fake_reset();
    testkit::fake_reply("timedatectl", {"show"}, reply);
    const ClockStatus status = _read_clock_status_now();
    EXPECT_EQ(status.source, "kernel");
    EXPECT_TRUE(status.synchronized.has_value());
  }
  ::setenv("PATH", "/nonexistent", 1);
  // With no directory to search, the tool cannot even be started, and the kernel still answers.
  EXPECT_EQ(_read_clock_status_now().source, "kernel");
  EXPECT_EQ(json(ClockStatus{std::nullopt, "unknown"}).dump(), R"({"synchronized":null,"source":"unknown"})");
}

// Walks the kept status through its lifetime on a hand-moved clock. The status is a static inside
// read_clock_status(), so it outlasts a test within one process; the first expectation needs none
// still fresh from before.
TEST(ClockStatus, KeptForAFewSeconds) {
  ManualMonotonic mono;
  const auto answer = [](const std::string& out) {
    testkit::fake_reset();
    testkit::fake_reply("timedatectl", {"show"}, {0, out});
  };
  answer("NTP=yes\nNTPSynchronized=no\n");
  EXPECT_EQ(read_clock_status(), (ClockStatus{false, "ntp"}));
  answer("NTP=yes\nNTPSynchronized=yes\n");
  mono.advance(CLOCK_STATUS_TTL_S - 0.1);
  EXPECT_EQ(read_clock_status(), (ClockStatus{false, "ntp"}));
  // The new answer was in place but nobody asked for it: the status came from the kept copy.
  EXPECT_TRUE(testkit::fake_calls("timedatectl").empty());
  // Exactly CLOCK_STATUS_TTL_S old is already too old, because the age must be below the limit.
  mono.advance(0.1);
  EXPECT_EQ(read_clock_status(), (ClockStatus{true, "ntp"}));
  // A monotonic reading older than the kept one is no reason to keep it.
  answer("NTP=no\nNTPSynchronized=no\n");
  // The kept status was just renewed, so stepping back one second makes its age -1.
  mono.advance(-1);
  EXPECT_EQ(read_clock_status(), (ClockStatus{false, "local"}));
}

TEST_F(ConnectedClients, NetworkStatusKeysInOrder) {
  testkit::fake_reply("timedatectl", {"show"}, {0, "NTP=yes\nNTPSynchronized=yes\n"});
  const json status = get_network_status();
  std::vector<std::string> keys, system_keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  for (const auto& [key, value] : status["system"].items()) system_keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"connected_clients", "system", "clock"}));
  EXPECT_EQ(system_keys, (std::vector<std::string>{"cpu_used_pct", "cpu_cores", "cpu_temp_c", "mem_total",
                                                   "mem_available", "mem_used_pct", "disk_total", "disk_free",
                                                   "disk_used_pct"}));
  // No rule file is loaded in this test, so the count takes its fallback of 0 and the key is still
  // there.
  EXPECT_EQ(status["connected_clients"], 0);
  EXPECT_EQ(status["clock"], (json{{"synchronized", true}, {"source", "ntp"}}));
}

}  // namespace
}  // namespace quillet::quillet_admin
