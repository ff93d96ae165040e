// The hardware identifiers a device identity can be derived from.
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/logging.h"
#include "platform/read_file.h"
#include "platform/text.h"
#include "qlt_id/log.h"
#include "qlt_id/qlt_id.h"

namespace quillet::qlt_id {
namespace {

namespace fs = std::filesystem;

// Matched after normal() has lowercased the value, so entries here must be lowercase to have any
// effect.
const std::set<std::string> BOGUS_SMBIOS_UUIDS = {
    "00000000-0000-0000-0000-000000000000",
    "ffffffff-ffff-ffff-ffff-ffffffffffff",
    "03000200-0400-0500-0006-000700080009",
    "00020003-0004-0005-0006-000700080009",
};
constexpr std::size_t MIN_SERIAL_LEN = 8;
constexpr std::size_t MIN_CID_LEN = 16;

// Drops the leading slash before joining, because joining a path with an absolute one discards the
// left side. A root of "/tmp/r" with "/proc/mounts" gives "/tmp/r/proc/mounts". The argument must
// therefore be non-empty and start with a slash.
fs::path under_root(const Probe& probe, std::string_view absolute) {
  return fs::path(probe.root) / absolute.substr(1);
}

// Turns only std::system_error into nullopt, so an absent source reads as "no value" and leaves no
// log line. Other exceptions pass through to the caller.
std::optional<std::string> try_read(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::string normal(std::string_view raw) { return text::to_lower(text::strip(raw)); }

std::vector<std::string> lines_of(const std::string& content) {
  std::vector<std::string> lines;
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// A machine name set in the probe wins over uname. If uname fails the result is empty, which
// _is_x86_64 treats as not x86-64.
std::string _arch(const Probe& probe) {
  if (probe.machine) return text::to_lower(*probe.machine);
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return text::to_lower(u.machine);
}

bool _is_x86_64(const Probe& probe) {
  const std::string a = _arch(probe);
  return a == "x86_64" || a == "amd64";
}

// Length is measured after stripping, and at least one character must be something other than a
// zero or a space: "00000000" is refused, "0000000a" passes.
bool _plausible_serial(std::string_view value) {
  const std::string v = normal(value);
  if (v.size() < MIN_SERIAL_LEN) return false;
  return v.find_first_not_of("0 ") != std::string::npos;
}

// Normalizing comes before the pattern and the bogus list, since both know lowercase only. An
// unreadable or empty file gives an empty result silently; other unusable text is logged as well.
std::string _read_smbios_uuid(const Probe& probe) {
  static const std::regex UUID_RE("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  if (!_is_x86_64(probe)) return {};
  const auto content = try_read(under_root(probe, "/sys/class/dmi/id/product_uuid"));
  if (!content) return {};
  const std::string v = normal(*content);
  if (v.size() == 36 && std::regex_match(v, UUID_RE) && BOGUS_SMBIOS_UUIDS.count(v) == 0) return v;
  if (!v.empty()) log.warning("SMBIOS product_uuid present but unusable: {}", text::quote(v));
  return {};
}

// Finds the whole disk behind "/", not the partition. For "/dev/mmcblk0p2" the sysfs link resolves
// to ".../mmcblk0/mmcblk0p2", which holds a "partition" entry, so the parent name "mmcblk0" is
// returned.
std::string _root_block_device(const Probe& probe) {
  try {
    std::string source;
    for (const std::string& line : lines_of(read_file(under_root(probe, "/proc/mounts")))) {
      std::istringstream fields(line);
      std::string first, second;
      if (fields >> first >> second && second == "/") {
        source = first;
        break;
      }
    }
    // Also catches the case where no line mounts "/", because source is then still empty.
    if (source.rfind("/dev/", 0) != 0) return {};
    const std::string device = source.substr(5);
    // The link must be resolved first: the parent of the unresolved path would be the class
    // directory, not the disk.
    const fs::path resolved = fs::weakly_canonical(under_root(probe, "/sys/class/block/") / device);
    if (fs::exists(resolved / "partition")) return resolved.parent_path().filename().string();
    return device;
  } catch (const std::exception& e) {
    log.warning("root block device detection failed: {}", e.what());
    return {};
  }
}

// Accepts a CID of at least MIN_CID_LEN characters that is not all zeros. A refused value returns
// empty quietly, while a failed read also logs a warning.
std::string _read_mmc_cid(std::string_view disk, const Probe& probe) {
  try {
    const std::string v = normal(read_file(under_root(probe, "/sys/block/") / disk / "device/cid"));
    if (v.size() >= MIN_CID_LEN && v.find_first_not_of('0') != std::string::npos) return v;
    return {};
  } catch (const std::exception& e) {
    log.warning("read mmc CID failed for {}: {}", disk, e.what());
    return {};
  }
}

std::string _read_boot_medium_serial(const Probe& probe) {
  const std::string disk = _root_block_device(probe);
  if (disk.empty()) return {};
  // SD cards and eMMC are identified by their CID alone.
  if (disk.rfind("mmcblk", 0) == 0) return _read_mmc_cid(disk, probe);
  try {
    const std::string v = normal(read_file(under_root(probe, "/sys/block/") / disk / "device/serial"));
    return _plausible_serial(v) ? v : std::string();
  } catch (const std::exception& e) {
    log.warning("read disk serial failed for {}: {}", disk, e.what());
    return {};
  }
}

bool _is_raspberry_pi(const Probe& probe) {
  // Other boards show a serial line in cpuinfo too, so only a Raspberry Pi
  // model counts.
  if (const auto model = try_read(under_root(probe, "/sys/firmware/devicetree/base/model"));
      model && text::to_lower(*model).find("raspberry pi") != std::string::npos)
    return true;
  // Fallback when the device tree has no matching model. The board name counts only on lines
  // beginning with "model" or "hardware", so a mention elsewhere in cpuinfo is ignored.
  const auto cpuinfo = try_read(under_root(probe, "/proc/cpuinfo"));
  if (!cpuinfo) return false;
  for (const std::string& line : lines_of(*cpuinfo)) {
    const std::string l = text::to_lower(line);
    if ((l.rfind("model", 0) == 0 || l.rfind("hardware", 0) == 0) && l.find("raspberry pi") != std::string::npos)
      return true;
  }
  return false;
}

std::string _read_rpi_serial(const Probe& probe) {
  if (!_is_raspberry_pi(probe)) return {};
  std::string cpuinfo;
  try {
    cpuinfo = read_file(under_root(probe, "/proc/cpuinfo"));
  } catch (const std::exception& e) {
    log.warning("read RPi serial failed: {}", e.what());
    return {};
  }
  // An implausible serial line does not end the search; a later one may still qualify. A line
  // without a colon yields an empty value, which the plausibility check refuses.
  for (const std::string& line : lines_of(cpuinfo)) {
    if (text::to_lower(line).rfind("serial", 0) != 0) continue;
    const auto colon = line.find(':');
    const std::string v = normal(colon == std::string::npos ? std::string() : line.substr(colon + 1));
    if (_plausible_serial(v)) return v;
  }
  return {};
}

std::string _read_global_mac(const Probe& probe) {
  static const std::regex MAC_RE("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$");
  const fs::path net_dir = under_root(probe, "/sys/class/net");
  std::vector<std::string> candidates;
  try {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(net_dir)) names.push_back(entry.path().filename().string());
    // Directory iteration order is unspecified, and the first surviving candidate becomes the
    // result. Sorting by name keeps the choice the same between runs while the interfaces stay the
    // same.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (name == "lo") continue;
      // Virtual interfaces have no device entry.
      if (!fs::exists(net_dir / name / "device")) continue;
      const auto address = try_read(net_dir / name / "address");
      if (!address) continue;
      const std::string mac = normal(*address);
      if (mac.size() != 17 || !std::regex_match(mac, MAC_RE) || mac == "00:00:00:00:00:00") continue;
      // Locally administered addresses change with the software, not the card.
      if ((std::stoi(mac.substr(0, 2), nullptr, 16) & 0x02) != 0) continue;
      // A first byte of b8 has bit 0x02 clear and reaches this point; da has it set and was
      // skipped.
      candidates.push_back(mac);
    }
  } catch (const std::exception& e) {
    // Candidates gathered before the failure are kept, so a scan that breaks off can still return
    // an address.
    log.warning("global MAC scan failed: {}", e.what());
  }
  if (candidates.empty()) return {};
  std::string mac = candidates.front();
  mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
  return mac;
}

}  // namespace quillet::qlt_id
