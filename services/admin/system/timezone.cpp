// The zone the operating system uses, read from where it is authoritative
// first.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "admin/system/system.h"
#include "platform/text.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {

namespace {
constexpr const char* FALLBACK_ZONE = "Asia/Manila";
}

std::string _current_timezone() {
  std::error_code ec;
  // The error_code overload keeps a missing or ordinary file from throwing; ec is set instead and
  // the search moves on to /etc/timezone.
  const std::string link = std::filesystem::read_symlink("/etc/localtime", ec).string();
  if (!ec) {
    const auto at = link.find("/zoneinfo/");
    if (at != std::string::npos) {
      // Skips the ten characters of the marker, so /usr/share/zoneinfo/Asia/Manila gives
      // Asia/Manila.
      const std::string zone = text::strip(link.substr(at + 10));
      if (!zone.empty()) return zone;
    }
  }
  if (std::ifstream file{"/etc/timezone"}) {
    std::ostringstream content;
    content << file.rdbuf();
    const std::string zone = text::strip(content.str());
    // Bytes outside ASCII count as an unreadable file.
    bool ascii = true;
    // The unsigned type matters: as a signed char, a byte such as 0xC3 would be negative and pass
    // the test.
    for (unsigned char c : zone) ascii = ascii && c < 0x80;
    if (ascii && !zone.empty()) return zone;
  }
  const auto setting = settings_store::get("system_timezone");
  const std::string zone = setting && setting->is_text() ? setting->text() : "";
  return text::strip(zone.empty() ? FALLBACK_ZONE : zone);
}

TimezoneSummary _timezone_summary() {
  // Custom until a match is found: the flag is cleared only when the current zone equals an entry
  // of the option list.
  TimezoneSummary summary{_current_timezone(), true};
  for (const auto& [zone, label] : _TIMEZONE_OPTIONS)
    if (zone == summary.current) {
      summary.is_custom = false;
      break;
    }
  return summary;
}

}  // namespace quillet::quillet_admin
