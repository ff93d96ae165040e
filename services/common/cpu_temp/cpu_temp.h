#pragma once

#include <filesystem>
#include <optional>

// The board's CPU temperature from the kernel's thermal zones.
namespace quillet::cpu_temp {

inline constexpr const char* THERMAL_DIR = "/sys/class/thermal";

// Degrees Celsius from the first zone, in the text order of the paths
// "thermal_zone*/temp", whose reading is a positive integer: above 1000 it
// is in thousandths of a degree, else in whole degrees. No value when no zone
// gives one. thermal_dir: tests read a fixture tree. Never throws.
std::optional<double> get_cpu_temp_c(const std::filesystem::path& thermal_dir = THERMAL_DIR);

}  // namespace quillet::cpu_temp
