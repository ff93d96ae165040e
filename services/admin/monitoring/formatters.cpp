// Sizes, short durations and today's local midnight as the pages show them.

#include <cmath>
#include <cstdio>
#include <ctime>

#include "admin/monitoring/monitoring.h"
#include "platform/clock.h"

namespace quillet::quillet_admin {
namespace {

// printf's rounding: correct from the exact binary value, ties to even.
std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

}  // namespace

std::string fmt_bytes(std::int64_t n) {
  constexpr std::int64_t KIB = 1024, MIB = KIB * 1024, GIB = MIB * 1024;
  const double v = static_cast<double>(n);
  if (n >= GIB) return fixed(v / GIB, 1) + " GB";
  if (n >= MIB) return fixed(v / MIB, 0) + " MB";
  if (n >= KIB) return fixed(v / KIB, 0) + " KB";
  return std::to_string(n) + " B";
}

std::string fmt_duration_short(double seconds) {
  // Callers pass uptimes; a negative figure (a clock set back) shows as 0m.
  const std::int64_t s = std::isfinite(seconds) && seconds > 0 ? static_cast<std::int64_t>(seconds) : 0;
  const std::int64_t days = s / 86400;
  const std::int64_t hours = s % 86400 / 3600;
  const std::int64_t minutes = s % 3600 / 60;
  if (days > 0) return std::to_string(days) + "d " + std::to_string(hours) + "h";
  if (hours > 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  return std::to_string(minutes) + "m";
}

std::int64_t midnight_today_unix() {
  const std::time_t now = static_cast<std::time_t>(clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

}  // namespace quillet::quillet_admin
