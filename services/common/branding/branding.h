#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillet::branding {

inline constexpr const char* BRANDING_DIR = "/var/lib/quillet/branding";
// Accepted extensions, in order of precedence.
inline constexpr std::array<const char*, 2> ACTIVE_EXTS = {"png", "jpg"};

// An extension other than "png" or "jpg" given to save_staging.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The banner's state is the files in BRANDING_DIR alone: every call looks
// again. Readers treat a missing directory as no banner.
std::optional<std::string> active_banner_path();
std::optional<std::string> active_banner_ext();
bool has_active_banner();
// True when at least one active banner file was removed; failures are logged.
bool delete_active_banner();

std::string staging_path(std::string_view ext);
std::optional<std::string> active_staging_path();
std::optional<std::string> active_staging_ext();
bool has_staged_banner();
// Replaces any staged banner with content; returns its path. Throws
// ValueError for an unsupported extension (nothing changes) and
// std::system_error when the file cannot be written.
std::string save_staging(std::string_view content, std::string_view ext);
bool delete_staging();
// Makes the staged banner (png first) the active one, removing the active
// banner of either extension; no value when nothing is staged.
std::optional<std::string> confirm_staging();

}  // namespace quillet::branding
