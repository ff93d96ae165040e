// The box's uptime, memory, disk space, CPU temperature and
// connection-tracking fill, read straight from the kernel. No log lines.

#include <sys/statvfs.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cpu_temp/cpu_temp.h"
#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/readers.h"
#include "platform/clock.h"
#include "platform/read_file.h"
#include "platform/text.h"

namespace quillet::quillet_admin {

namespace fs = std::filesystem;

// Joining a path with an absolute one would discard the root, so leading slashes go first:
// "/tmp/x" and "/proc/uptime" give "/tmp/x/proc/uptime". The argument must hold something besides
// slashes, or substr throws.
fs::path _under_root(const std::string& root, std::string_view absolute) {
  return fs::path(root) / absolute.substr(absolute.find_first_not_of('/'));
}

// The whole field must be a decimal number that fits: "-12000" parses, while "12kB", "+5", an
// empty field and an overflow give no value.
std::optional<std::int64_t> _parse_int(std::string_view field) {
  std::int64_t value = 0;
  const char* end = field.data() + field.size();
  const auto [ptr, ec] = std::from_chars(field.data(), end, value);
  if (field.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::vector<std::string> _fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string field; in >> field;) out.push_back(field);
  return out;
}

std::optional<std::int64_t> _read_int_file(const fs::path& file) {
  try {
    // The strip matters: kernel files end in a newline, which _parse_int would refuse.
    return _parse_int(text::strip(read_file(file)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double read_uptime_seconds(const std::string& root) {
  try {
    const auto fields = _fields(read_file(_under_root(root, "/proc/uptime")));
    if (fields.empty()) return 0.0;
    char* end = nullptr;
    const double value = std::strtod(fields[0].c_str(), &end);
    // strtod must have used the whole first field, so "soon" gives 0. The finite check is needed
    // because strtod also accepts "inf" and "nan".
    return *end == '\0' && std::isfinite(value) ? value : 0.0;
  } catch (const std::exception&) {
    return 0.0;
  }
}

// A missing file yields no lines and so leaves both figures at 0. A line that does not parse
// leaves its figure as it was, and a repeated one replaces it.
MemInfo read_meminfo(const std::string& root) {
  MemInfo info;
  std::ifstream in(_under_root(root, "/proc/meminfo"));
  for (std::string line; std::getline(in, line);) {
    std::int64_t* target = line.starts_with("MemTotal:")       ? &info.total
                           : line.starts_with("MemAvailable:") ? &info.available
                                                               : nullptr;
    if (!target) continue;
    const auto fields = _fields(line);
    const auto kib = fields.size() >= 2 ? _parse_int(fields[1]) : std::nullopt;
    // The file counts in units of 1024 bytes: 2048 becomes 2097152.
    if (kib) *target = *kib * 1024;
  }
  return info;
}

DiskUsage read_disk_usage(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return {};
  const auto frsize = static_cast<std::int64_t>(st.f_frsize);
  // Free counts only the blocks open to unprivileged users, while used is taken from all free
  // blocks. With 100 blocks, 10 free and 5 of them open, used is 90 and free 5, so the two need
  // not add up to the total.
  return {static_cast<std::int64_t>(st.f_blocks) * frsize, static_cast<std::int64_t>(st.f_bavail) * frsize,
          static_cast<std::int64_t>(st.f_blocks - st.f_bfree) * frsize};
}

// Goes through text and back to round to one decimal: 1.25 prints as "1.2" and is read back as
// 1.2.
std::optional<double> read_cpu_temp_c(const std::string& root) {
  const auto celsius = cpu_temp::get_cpu_temp_c(_under_root(root, cpu_temp::THERMAL_DIR));
  if (!celsius) return std::nullopt;
  // Rounded as printf rounds: from the exact binary value, ties to even.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", *celsius);
  return std::strtod(buffer, nullptr);
}

std::optional<Conntrack> read_conntrack(const std::string& root) {
  const auto count = _read_int_file(_under_root(root, "/proc/sys/net/netfilter/nf_conntrack_count"));
  const auto max = _read_int_file(_under_root(root, "/proc/sys/net/netfilter/nf_conntrack_max"));
  if (!count || !max) return std::nullopt;
  // A maximum of 0 or less gives 0 percent and avoids the division. Otherwise 1 of 8 is 12.5 and
  // gives 12, 3 of 8 is 37.5 and gives 38.
  const std::int64_t pct = *max <= 0 ? 0 : _round_half_even(100.0 * static_cast<double>(*count) / static_cast<double>(*max));
  return Conntrack{*count, *max, pct};
}

// Good only for differences between two readings; it is not a time of day.
double _monotonic_seconds() { return std::chrono::duration<double>(clock::monotonic()).count(); }

// nearbyint follows the current rounding mode; ties go to even because that is the default one.
std::int64_t _round_half_even(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

}  // namespace quillet::quillet_admin
