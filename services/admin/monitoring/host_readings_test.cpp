/*
 * Runs each host reader against small fixture trees that hold just the kernel files it needs. Most
 * tests are tables of file content and expected value, where no content means that the file is not
 * created. The disk test uses the real root and a mounted tmpfs instead, since its figures come
 * from a system call and not from a file. Together they fix the rule that a bad or missing source
 * gives a neutral value and no exception.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/test_support.h"

namespace quillet::quillet_admin {
namespace {

using namespace testing;

TEST(Uptime, FirstFieldOrZero) {
  // Only the first field counts, so the second may be anything; an empty file, a word and a
  // missing file all give 0.
  const std::pair<std::optional<std::string>, double> cases[] = {
      {"0.50 0.10\n", 0.5}, {"12345.67 800.00\n", 12345.67}, {"", 0.0}, {"soon 1.0\n", 0.0}, {std::nullopt, 0.0}};
  for (const auto& [content, seconds] : cases) {
    const std::string root = fixture_root();
    if (content) put(root, "/proc/uptime", *content);
    EXPECT_DOUBLE_EQ(read_uptime_seconds(root), seconds) << content.value_or("(missing)");
  }
}

TEST(Meminfo, TotalAndAvailableInBytes) {
  // Each figure stands on its own: when one is missing or unreadable it stays 0 and the other is
  // still read. In the repeated case the last MemTotal wins, 4 kB.
  const std::pair<std::optional<std::string>, MemInfo> cases[] = {
      {"MemTotal:        2048 kB\nMemFree:   100 kB\nMemAvailable:    1024 kB\n", {2048 * 1024, 1024 * 1024}},
      {"MemTotal:        2048 kB\nMemFree:   100 kB\n", {2048 * 1024, 0}},
      {"MemTotal:        2048 kB\nMemAvailable:    lots kB\n", {2048 * 1024, 0}},
      // a malformed line is skipped; the lines after it still count
      {"MemTotal:\nMemAvailable:    512 kB\n", {0, 512 * 1024}},
      {"MemTotal: 1 kB\nMemAvailable: 1 kB\nMemTotal: 4 kB\n", {4 * 1024, 1024}},
      {std::nullopt, {0, 0}},
  };
  for (const auto& [content, expected] : cases) {
    const std::string root = fixture_root();
    if (content) put(root, "/proc/meminfo", *content);
    EXPECT_EQ(read_meminfo(root), expected) << content.value_or("(missing)");
  }
}

TEST(DiskUsage, StatisticsOfAFileSystem) {
  EXPECT_EQ(read_disk_usage("/no/such/path"), (DiskUsage{0, 0, 0}));

  const DiskUsage root = read_disk_usage();
  EXPECT_GT(root.total, 0);
  // Not an equality: blocks reserved for the superuser are in neither used nor free.
  EXPECT_LE(root.used + root.free, root.total);

  // A 1 MiB tmpfs holding 512 KiB: no reserved blocks, exact figures.
  const std::string dir = fixture_root();
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m"), 0);
  put(dir, "/half", std::string(512 * 1024, 'x'));
  // 512 KiB is 524288 bytes, half of the file system, so used and free match exactly.
  EXPECT_EQ(read_disk_usage(dir), (DiskUsage{1048576, 524288, 524288}));
}

TEST(CpuTemperature, FirstPositiveZoneRoundedToOneDecimal) {
  struct Case {
    std::map<std::string, std::string> zones;
    std::optional<double> expected;
  };
  // 1750 and 1250 are exact ties, 1.75 and 1.25, and go to the even digits 1.8 and 1.2. 1001 is
  // taken as thousandths of a degree, but 1000 and 45 as whole degrees. thermal_zone10 comes
  // before thermal_zone2 because names are compared as text.
  const Case cases[] = {
      {{{"thermal_zone0", "0"}, {"thermal_zone1", "-12000"}, {"thermal_zone2", "1750"}}, 1.8},
      {{{"thermal_zone0", "1250"}}, 1.2},
      {{{"thermal_zone0", "45678\n"}}, 45.7},
      {{{"thermal_zone0", "1001"}}, 1.0},
      {{{"thermal_zone0", "1000"}}, 1000.0},
      {{{"thermal_zone0", "45"}}, 45.0},
      {{{"thermal_zone0", "warm"}, {"thermal_zone1", "52000"}}, 52.0},
      {{{"thermal_zone2", "30000"}, {"thermal_zone10", "60000"}}, 60.0},
      {{}, std::nullopt},
      {{{"thermal_zone0", "0"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string root = fixture_root();
    // Gives the directory an entry that is not a zone, which must be passed over; it also makes
    // the directory exist in the case with no zones.
    put(root, "/sys/class/thermal/cooling_device0/cur_state", "0");
    for (const auto& [zone, temp] : c.zones) put(root, "/sys/class/thermal/" + zone + "/temp", temp);
    EXPECT_EQ(read_cpu_temp_c(root), c.expected) << ::testing::PrintToString(c.zones);
  }
  // A zone whose temp cannot be read is skipped.
  const std::string root = fixture_root();
  // A directory in place of the temp file makes the read fail even for root, whom file permissions
  // would not stop.
  fs::create_directories(fs::path(root) / "sys/class/thermal/thermal_zone0/temp");
  put(root, "/sys/class/thermal/thermal_zone1/temp", "41000");
  EXPECT_EQ(read_cpu_temp_c(root), 41.0);
}

TEST(Conntrack, FillOfTheTable) {
  struct Case {
    std::optional<std::string> count, max;
    std::optional<Conntrack> expected;
  };
  // 12.5 goes down to 12 and 37.5 up to 38, each to the even number. 70000 of 65536 is 106.8 and
  // stays above 100 as 107. A zero maximum still gives a value, with 0 percent, but one missing or
  // malformed file gives none.
  const Case cases[] = {
      {"1\n", "8\n", Conntrack{1, 8, 12}},
      {"3", "8", Conntrack{3, 8, 38}},
      {"70000", "65536", Conntrack{70000, 65536, 107}},
      {"5", "0", Conntrack{5, 0, 0}},
      {std::nullopt, std::nullopt, std::nullopt},
      {"5", std::nullopt, std::nullopt},
      {"five", "8", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string root = fixture_root();
    if (c.count) put(root, "/proc/sys/net/netfilter/nf_conntrack_count", *c.count);
    if (c.max) put(root, "/proc/sys/net/netfilter/nf_conntrack_max", *c.max);
    EXPECT_EQ(read_conntrack(root), c.expected) << c.count.value_or("-") << "/" << c.max.value_or("-");
  }
}

}  // namespace
}  // namespace quillet::quillet_admin
