#pragma once

// What the admin reads about the box at load and at its doors: whether the
// first-boot wizard is done, and which checkout of the code is installed.

#include <string>

namespace quillet::quillet_admin {

inline constexpr const char* WIZARD_COMPLETED_KEY = "wizard_completed";
inline constexpr const char* CODE_ROOT = "/opt/quillet_sbc";

// True when the wizard flag reads "1", "true", "yes" or "on" (any case,
// blanks around); false otherwise and when it cannot be read.
bool wizard_completed();

// The installed checkout; all empty when the hash or the date cannot be
// read.
struct GitInfo {
  std::string hash;  // abbreviated to at least 10 characters
  std::string date;  // git's "%ci": "2026-12-14 16:14:09 +0000"
  std::string subject;
};
GitInfo _read_git_info(const std::string& root = CODE_ROOT);

}  // namespace quillet::quillet_admin
