#pragma once

#include <optional>
#include <string>

namespace quillet::hardware {

inline constexpr const char* ARCH_X86_64 = "x86_64";
inline constexpr const char* ARCH_ARM64 = "arm64";
inline constexpr const char* ARCH_ARMHF = "armhf";
inline constexpr const char* ARCH_UNKNOWN = "unknown";

inline constexpr const char* ROLE_VENDO = "vendo";
inline constexpr const char* ROLE_SERVER = "server";

inline constexpr const char* ID_SRC_SMBIOS = "smbios-uuid";
inline constexpr const char* ID_SRC_BOOT_MEDIUM = "boot-medium-serial";
inline constexpr const char* ID_SRC_RPI_SERIAL = "rpi-soc-serial";
inline constexpr const char* ID_SRC_NIC_MAC = "nic-mac";

// Where the kernel's files are read from and which machine name uname gives.
// The defaults read the running system; tests point root at a fixture tree
// and set machine.
struct Probe {
  std::string root = "/";
  // No value: ask uname. An empty text stands for a failing uname.
  std::optional<std::string> machine;
};

struct GpioDefaults {
  int pulse_line;
  int slot_power_line;
  bool operator==(const GpioDefaults&) const = default;
};

// Every answer of the board profile, in the order the about pages show them.
struct Summary {
  std::string arch;
  std::string board_model;
  std::string board_key;
  std::string default_role;
  bool supports_vendo;
  GpioDefaults gpio_defaults;
  bool gpio_validated;
  std::string expected_identity_source;
};

// None of these fails: an unreadable platform gives empty text, "unknown",
// the fallback GPIO lines or "vendo". Nothing is cached.
std::string arch(const Probe& probe = {});
std::string board_model(const Probe& probe = {});
std::string board_key(const Probe& probe = {});
GpioDefaults gpio_defaults(const Probe& probe = {});
bool gpio_is_validated(const Probe& probe = {});
std::string default_role(const Probe& probe = {});
bool supports_vendo(const Probe& probe = {});
std::string expected_identity_source(const Probe& probe = {});
Summary summary(const Probe& probe = {});

}  // namespace quillet::hardware
