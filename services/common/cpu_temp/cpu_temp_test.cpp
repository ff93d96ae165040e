#include "cpu_temp/cpu_temp.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace quillet::cpu_temp {
namespace {

namespace fs = std::filesystem;

// A made-up /sys/class/thermal in the test's private mount namespace: zone
// name to the content of its temp file (no value: a zone without one).
void fake_zones(const std::map<std::string, std::optional<std::string>>& zones) {
  if (::mount("tmpfs", THERMAL_DIR, "tmpfs", 0, "mode=0755") != 0)
    throw std::runtime_error(std::string("mount tmpfs: ") + std::strerror(errno));
  for (const auto& [zone, temp] : zones) {
    fs::create_directories(fs::path(THERMAL_DIR) / zone);
    if (temp) std::ofstream(fs::path(THERMAL_DIR) / zone / "temp") << *temp;
  }
}

TEST(CpuTemp, FirstPositiveZoneInTextOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> zones;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"millidegrees", {{"thermal_zone0", "47900\n"}}, 47.9},
      {"whole degrees", {{"thermal_zone0", "45"}}, 45.0},
      {"1000 is whole degrees", {{"thermal_zone0", "1000"}}, 1000.0},
      {"1001 is millidegrees", {{"thermal_zone0", "1001"}}, 1.001},
      {"zero and negative skipped", {{"thermal_zone0", "0"}, {"thermal_zone1", "-12000"}, {"thermal_zone2", "1750"}}, 1.75},
      {"unreadable and junk skipped", {{"thermal_zone0", std::nullopt}, {"thermal_zone1", "hot"}, {"thermal_zone2", "52000"}}, 52.0},
      {"zone10 before zone2", {{"thermal_zone2", "30000"}, {"thermal_zone10", "60000"}}, 60.0},
      {"other entries ignored", {{"cooling_device0", "5"}, {"thermal_zone0", "41000"}}, 41.0},
      {"no positive reading", {{"thermal_zone0", "0"}, {"thermal_zone1", ""}}, std::nullopt},
      {"no zone at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh tmpfs stacked over the last one.
    fake_zones(c.zones);
    EXPECT_EQ(get_cpu_temp_c(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quillet::cpu_temp
