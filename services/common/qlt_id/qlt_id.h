#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillet::qlt_id {

inline constexpr const char* SRC_SMBIOS = "smbios-uuid";
inline constexpr const char* SRC_BOOT_MEDIUM = "boot-medium-serial";
inline constexpr const char* SRC_RPI_SERIAL = "rpi-soc-serial";
inline constexpr const char* SRC_NIC_MAC = "nic-mac";
inline constexpr const char* SRC_RANDOM = "random";

// Matched whole and without regard to case.
inline constexpr const char* QLT_ID_REGEX = "^QLT-[A-F0-9]{6}-[A-F0-9]{6}$";
inline constexpr const char* QLT_ID_PATH = "/etc/quillet/qlt_id";
// Part of every device's code: never change it.
inline constexpr const char* SALT = "quillet-box-salt";

// No hardware identity source is usable.
class NoIdentitySource : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A malformed code handed to the writer.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the kernel's files are read from and which machine name uname gives;
// tests point root at a fixture tree. The identity file is always
// QLT_ID_PATH.
struct Probe {
  std::string root = "/";
  // No value: ask uname. An empty text stands for a failing uname.
  std::optional<std::string> machine;
};

// The code derived from the first usable hardware identifier ("QLT-" and
// two groups of six upper-case hex digits). Throws NoIdentitySource.
std::string compute(const Probe& probe = {});
// The source usable right now, or "random".
std::string identity_source(const Probe& probe = {});
// The stored code as stored, or no value (malformed and unreadable files are
// logged).
std::optional<std::string> read();
// The computed code, with the identity file brought in line; with no usable
// source, the stored code or a new random one, stored. Throws only when a
// new random code cannot be stored.
std::string read_or_generate(const Probe& probe = {});

// Internals, exposed for tests.
struct Identity {
  std::string source;
  std::string value;
  bool operator==(const Identity&) const = default;
};
std::optional<Identity> _resolve_identity(const Probe& probe = {});
std::string _format_qlt_id(std::string_view twelve_hex);
std::string _random_qlt_id();
void _write_atomic(std::string_view code);

std::string _arch(const Probe& probe = {});
bool _is_x86_64(const Probe& probe = {});
bool _plausible_serial(std::string_view value);
std::string _read_smbios_uuid(const Probe& probe = {});
std::string _root_block_device(const Probe& probe = {});
std::string _read_mmc_cid(std::string_view disk, const Probe& probe = {});
std::string _read_boot_medium_serial(const Probe& probe = {});
bool _is_raspberry_pi(const Probe& probe = {});
std::string _read_rpi_serial(const Probe& probe = {});
std::string _read_global_mac(const Probe& probe = {});

}  // namespace quillet::qlt_id
