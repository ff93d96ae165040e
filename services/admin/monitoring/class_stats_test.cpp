#include <gtest/gtest.h>

#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/test_support.h"
#include "portal/test_fixture.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

using namespace testing;

std::string tc_class(const std::string& id, const std::string& sent) {
  return "class htb " + id + " parent 1:1 leaf 10a: prio 0 rate 8Kbit ceil 5Mbit burst 1600b cburst 1600b \n"
         " Sent " + sent + " bytes 12 pkt (dropped 0, overlimits 0 requeues 0) \n"
         " backlog 0b 0p requeues 0\n";
}

TEST(ClassStats, ClientClassesOfTcOutput) {
  struct Case {
    const char* what;
    std::string output;
    ClassStats expected;
  };
  const Case cases[] = {
      {"only client classes",
       tc_class("1:1", "900") + tc_class("1:ffff", "800") + tc_class("1:100", "700") + tc_class("1:10a", "500") +
           tc_class("1:20b", "300"),
       {{0x10a, 500}, {0x20b, 300}}},
      {"bad ids reset the class", tc_class("1:zz", "5") + tc_class("nocolon", "6") + tc_class("1:", "7"), {}},
      {"bare class line", "class htb 1:17\n Sent 10 bytes\nclass htb\n Sent 11 bytes\n", {{0x17, 10}}},
      {"only the first Sent line", "class htb 1:17 root\n Sent 10 bytes\n Sent 99 bytes\n", {{0x17, 10}}},
      {"malformed Sent line skipped", "class htb 1:17 root\n Sent many bytes\n Sent 99 bytes\n" + tc_class("1:18", "4"),
       {{0x18, 4}}},
      {"text after the second colon", "class htb 1:2a:junk root\n Sent 42 bytes\n", {{0x2a, 42}}},
      {"Sent without a class line", " Sent 10 bytes\n", {}},
      {"other qdisc kinds", "class hfsc 1:17 root\n Sent 10 bytes\n", {}},
      {"empty output", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_class_stats_text(c.output), c.expected) << c.what;
}

TEST(ClassStats, ClientMinors) {
  const std::pair<std::int64_t, bool> cases[] = {{1, false},     {0xffff, false}, {0x100, false},
                                                 {0, false},     {0x10a, true},   {0xff, true}};
  for (const auto& [minor, client] : cases) EXPECT_EQ(_is_client_minor(minor), client) << minor;
}

class MinorAddress : public quillet_portal::testing::StateDbTest {};

TEST_F(MinorAddress, DecodesSegmentAndHostOctet) {
  const std::pair<std::int64_t, std::optional<std::string>> cases[] = {
      {0x0a, "10.0.10.10"}, {0x10a, "10.0.11.10"}, {(244 << 8) | 10, "10.0.254.10"},
      {(255 << 8) | 10, "10.0.265.10"}, {0x100, std::nullopt}, {0, std::nullopt}, {1, "10.0.10.1"}};
  for (const auto& [minor, ip] : cases) EXPECT_EQ(_class_minor_to_lan_ip(minor), ip) << minor;

  settings_store::set_value("lan_subnet", "192.168.50.0/24");
  EXPECT_EQ(_primary_lan_prefix(), "192.168.50.");
  EXPECT_EQ(_class_minor_to_lan_ip(0x17), "192.168.50.23");
  EXPECT_EQ(_class_minor_to_lan_ip(0x117), "10.0.11.23");
}

TEST(ClassStatsTool, FailuresGiveNothing) {
  testkit::LogCapture log;
  path_tool("tc", "echo 'Cannot find device \"$6\"' >&2; exit 1");
  EXPECT_EQ(_parse_shaper_class_stats("eth9"), ClassStats{});
  EXPECT_TRUE(at_level(log, "DEBUG").empty());

  path_tool("tc", "sleep 10");
  EXPECT_EQ(_parse_shaper_class_stats("eth9"), ClassStats{});
  EXPECT_EQ(at_level(log, "DEBUG"), std::vector<std::string>{"DEBUG tc parse for eth9 failed: timed out"});

  path_tool("tc", "[ \"$*\" = '-s class show dev eth1' ] || exit 1\nprintf 'class htb 1:17 root\\n Sent 10 bytes\\n'");
  EXPECT_EQ(_parse_shaper_class_stats("eth1"), (ClassStats{{0x17, 10}}));

  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(_parse_shaper_class_stats("eth1"), ClassStats{});
  ASSERT_EQ(at_level(log, "DEBUG").size(), 2u);
  EXPECT_TRUE(at_level(log, "DEBUG")[1].starts_with("DEBUG tc parse for eth1 failed: ")) << at_level(log, "DEBUG")[1];
}

}  // namespace
}  // namespace quillet::quillet_admin
