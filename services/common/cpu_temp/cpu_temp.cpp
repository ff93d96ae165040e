/*
 * Lists the thermal zone files, sorts them by path text and returns the first usable reading,
 * scaled to degrees; a zone that cannot be used only passes the turn to the next.
 */
#include "cpu_temp/cpu_temp.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/read_file.h"
#include "platform/text.h"

namespace quillet::cpu_temp {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> zone_files(const fs::path& thermal_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A listing error ends the loop and keeps the files found so far.
  for (fs::directory_iterator it(thermal_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("thermal_zone", 0) == 0) files.push_back(it->path() / "temp");
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  return files;
}

std::optional<long long> positive_reading(const fs::path& file) {
  try {
    const std::string raw = text::strip(read_file(file));
    std::size_t used = 0;
    const long long value = std::stoll(raw, &used);
    // stoll stops at the first non-digit, so 47x would pass as 47 without the length check.
    if (used != raw.size() || value <= 0) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    // Missing files, text without a number and overflow all arrive here as exceptions.
    return std::nullopt;
  }
}

}  // namespace

std::optional<double> get_cpu_temp_c(const fs::path& thermal_dir) {
  try {
    for (const auto& file : zone_files(thermal_dir)) {
      const auto raw = positive_reading(file);
      if (!raw) continue;
      return *raw > 1000 ? static_cast<double>(*raw) / 1000.0 : static_cast<double>(*raw);
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace quillet::cpu_temp
