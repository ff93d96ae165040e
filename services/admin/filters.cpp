/*
 * Turns loosely typed JSON values and voucher fields into display text. The duration and time
 * formatters both read their input through whole_number, so integers, fractions and numeric text
 * are treated alike. Where that yields nothing, the duration falls back to 0 minutes and the time
 * to an empty string. The voucher functions are plain mappings without shared state.
 */
#include "admin/filters.h"

#include <ctime>
#include <fmt/format.h>
#include <optional>

#include "platform/text.h"

namespace quillet::quillet_admin {
namespace {

// A whole number from an integer, a number with a fraction (cut toward
// zero), or a text holding a whole decimal number.
std::optional<std::int64_t> whole_number(const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  if (value.is_string()) {
    const auto parsed = text::read_int(value.get<std::string>());
    // Digits too large for the integer type count as no number.
    if (parsed && parsed->fits) return parsed->value;
  }
  return std::nullopt;
}

}  // namespace

std::string format_duration(const nlohmann::ordered_json& minutes) {
  if (minutes.is_null()) return "—";
  const std::int64_t total = whole_number(minutes).value_or(0);
  if (total <= 0) return "0m";
  // 2310 minutes hold one day of 1440; the remaining 870 give 14 hours and 30 minutes, so the text
  // is "1d 14h 30m".
  const std::int64_t days = total / 1440, hours = total % 1440 / 60, mins = total % 60;
  std::string out;
  const auto part = [&out](std::int64_t n, char unit) { out += (out.empty() ? "" : " ") + std::to_string(n) + unit; };
  if (days) part(days, 'd');
  if (hours) part(hours, 'h');
  if (mins || out.empty()) part(mins, 'm');
  return out;
}

std::string _format_localtime(const nlohmann::ordered_json& ts_unix) {
  // Zero means no time was stored; without this check it would print as the 1970 epoch.
  if (ts_unix.is_null() || ts_unix.is_boolean() || ts_unix == 0 || ts_unix == "") return "";
  const auto seconds = whole_number(ts_unix);
  if (!seconds) return "";
  const std::time_t t = static_cast<std::time_t>(*seconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return "";
  char buffer[64];
  // strftime returns 0 when the text does not fit, and the buffer must not be read then.
  return std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local) ? buffer : "";
}

std::string voucher_source_words(const std::string& source) {
  if (source == "vend") return "Coin sale";
  if (source == "custom") return "Issued by hand";
  if (source == "batch") return "Printed card";
  if (source == "esp") return "Remote unit";
  return source;
}

std::string voucher_paid_words(const std::string& source, std::int64_t paid_pesos) {
  if (source == "batch" && paid_pesos == 0) return "sold by hand, not recorded";
  return "₱" + std::to_string(paid_pesos);
}

}  // namespace quillet::quillet_admin
