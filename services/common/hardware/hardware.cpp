/*
 * Works out which board this is and what follows from that: its role, its coin lines and where its
 * identity should come from. The machine name gives the architecture, and x86_64 settles the board
 * at once; otherwise the model text from the device tree, or from DMI when that is blank, is
 * searched for known names. The resulting board key then indexes the tables below. Every question
 * goes back to the files, so the answers follow a change at once.
 */
#include "hardware/hardware.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "platform/read_file.h"
#include "platform/text.h"

namespace quillet::hardware {
namespace {

// Tried in order, first match wins: the "5 plus" needles must precede "5".
constexpr std::array<std::pair<const char*, const char*>, 16> BOARD_TABLE = {{
    {"orange pi one", "orangepi-one"},
    {"orangepi one", "orangepi-one"},
    {"orange pi pc", "orangepi-pc"},
    {"orangepi pc", "orangepi-pc"},
    {"orange pi zero3", "orangepi-zero3"},
    {"orange pi zero 3", "orangepi-zero3"},
    {"orangepi zero3", "orangepi-zero3"},
    {"orange pi 3b", "orangepi-3b"},
    {"orangepi 3b", "orangepi-3b"},
    {"orange pi 5 plus", "orangepi-5plus"},
    {"orangepi 5 plus", "orangepi-5plus"},
    {"orange pi 5", "orangepi-5"},
    {"orangepi 5", "orangepi-5"},
    {"raspberry pi 5", "rpi5"},
    {"raspberry pi 4", "rpi4"},
    {"raspberry pi 3", "rpi3"},
}};

// Only boards whose coin lines were checked on real hardware.
const std::map<std::string, GpioDefaults> GPIO_DEFAULTS = {{"orangepi-one", {12, 11}}};
// The same numbers as the checked board, so the lines alone do not tell whether they were
// validated; gpio_is_validated does.
constexpr GpioDefaults FALLBACK_GPIO{12, 11};

const std::set<std::string> SERVER_DEFAULT_BOARDS = {"orangepi-5", "orangepi-5plus", "rpi5", "x86_64"};

// Keyed by the texts board_key returns. "unknown" has no entry and gives an empty source.
const std::map<std::string, std::string> EXPECTED_ID_SRC = {
    {"x86_64", ID_SRC_SMBIOS},           {"orangepi-one", ID_SRC_BOOT_MEDIUM},
    {"orangepi-pc", ID_SRC_BOOT_MEDIUM}, {"orangepi-zero3", ID_SRC_BOOT_MEDIUM},
    {"orangepi-3b", ID_SRC_BOOT_MEDIUM}, {"orangepi-5", ID_SRC_BOOT_MEDIUM},
    {"orangepi-5plus", ID_SRC_BOOT_MEDIUM}, {"rpi3", ID_SRC_BOOT_MEDIUM},
    {"rpi4", ID_SRC_BOOT_MEDIUM},        {"rpi5", ID_SRC_BOOT_MEDIUM},
};

std::filesystem::path under_root(const Probe& probe, std::string_view absolute) {
  // Joining a path that starts with a slash would discard the root, so the slash is cut: "/tmp/x"
  // and "/proc/device-tree/model" give "/tmp/x/proc/device-tree/model".
  return std::filesystem::path(probe.root) / absolute.substr(1);
}

// Keeps the well-formed UTF-8 sequences and drops every other byte.
std::string drop_invalid_utf8(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    const text::Utf8Char c = text::decode_utf8(in, i);
    if (c.valid) out.append(in, i, c.length);
    // The decoder has to report a length of at least 1 for an invalid byte too, or this loop would
    // not end.
    i += c.length;
  }
  return out;
}

// The file's text, or no value when it cannot be opened or read.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  try {
    return drop_invalid_utf8(read_file(path));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::string machine_name(const Probe& probe) {
  // An injected name wins even when empty, which arch turns into "unknown" just as it does for a
  // failing uname.
  if (probe.machine) return *probe.machine;
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return u.machine;
}

}  // namespace

std::string arch(const Probe& probe) {
  const std::string m = text::to_lower(machine_name(probe));
  if (m == "x86_64" || m == "amd64") return ARCH_X86_64;
  if (m == "aarch64" || m == "arm64") return ARCH_ARM64;
  // Must come after the arm64 test, since "arm64" starts with "arm" as well. "armv7l" and "armv6l"
  // end here.
  if (m.rfind("arm", 0) == 0) return ARCH_ARMHF;
  return ARCH_UNKNOWN;
}

std::string board_model(const Probe& probe) {
  for (const char* file : {"/sys/firmware/devicetree/base/model", "/proc/device-tree/model"}) {
    auto content = read_text(under_root(probe, file));
    if (!content) continue;
    // Device-tree strings end in a NUL. Dropping these before the strip makes a file of only NULs
    // and blanks empty, so the next source is tried.
    content->erase(std::remove(content->begin(), content->end(), '\0'), content->end());
    std::string model = text::strip(*content);
    if (!model.empty()) return model;
  }
  const auto product = read_text(under_root(probe, "/sys/class/dmi/id/product_name"));
  // A vendor without a product names no model, so it counts as none.
  if (!product) return {};
  const auto vendor = read_text(under_root(probe, "/sys/class/dmi/id/sys_vendor"));
  // The outer strip removes the joining space when the vendor is missing or blank.
  return text::strip(text::strip(vendor.value_or("")) + " " + text::strip(*product));
}

std::string board_key(const Probe& probe) {
  // Decided before the model is read, so a PC whose product name contains a board's name stays
  // "x86_64".
  if (arch(probe) == ARCH_X86_64) return "x86_64";
  const std::string model = text::to_lower(board_model(probe));
  // A substring search on lower-case text: "xunlong orange pi pc plus" contains "orange pi pc" and
  // gives "orangepi-pc".
  for (const auto& [needle, key] : BOARD_TABLE)
    if (model.find(needle) != std::string::npos) return key;
  return "unknown";
}

GpioDefaults gpio_defaults(const Probe& probe) {
  const auto it = GPIO_DEFAULTS.find(board_key(probe));
  return it == GPIO_DEFAULTS.end() ? FALLBACK_GPIO : it->second;
}

bool gpio_is_validated(const Probe& probe) { return GPIO_DEFAULTS.count(board_key(probe)) > 0; }

std::string default_role(const Probe& probe) {
  if (arch(probe) == ARCH_X86_64) return ROLE_SERVER;
  // A board that is not recognised is not in the set and becomes a vendo.
  if (SERVER_DEFAULT_BOARDS.count(board_key(probe)) > 0) return ROLE_SERVER;
  return ROLE_VENDO;
}

bool supports_vendo(const Probe& probe) { return arch(probe) != ARCH_X86_64; }

std::string expected_identity_source(const Probe& probe) {
  const auto it = EXPECTED_ID_SRC.find(board_key(probe));
  return it == EXPECTED_ID_SRC.end() ? std::string() : it->second;
}

Summary summary(const Probe& probe) {
  Summary s;
  // Each field comes from its own call, which reads the platform again; nothing is passed from one
  // to the next.
  s.arch = arch(probe);
  s.board_model = board_model(probe);
  s.board_key = board_key(probe);
  s.default_role = default_role(probe);
  s.supports_vendo = supports_vendo(probe);
  s.gpio_defaults = gpio_defaults(probe);
  s.gpio_validated = gpio_is_validated(probe);
  s.expected_identity_source = expected_identity_source(probe);
  return s;
}

}  // namespace quillet::hardware
