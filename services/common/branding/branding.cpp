/*
 * Keeps a banner image as plain files in one directory, under the stem "banner" when active and
 * "staging" while it waits for approval. Nothing is cached: lookups probe the disk in ACTIVE_EXTS
 * order, and removal tries both extensions. An upload goes through save_staging, which clears the
 * earlier staged files and writes the new one, and then through confirm_staging, which renames it
 * into the active place. Failed removals are logged and skipped, while failed writes and renames
 * throw.
 */
#include "branding/branding.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::branding {
namespace {

const logging::Logger log("common.branding");

namespace fs = std::filesystem;

std::string in_dir(const std::string& name) { return (fs::path(BRANDING_DIR) / name).string(); }

// The error_code overload does not throw, so a missing or unreadable path simply answers false.
// Symbolic links are followed.
bool is_regular(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Uses lstat, which does not follow links, so a dangling symbolic link still counts as an entry
// and can be unlinked.
bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> first_regular(const char* stem) {
  for (const char* ext : ACTIVE_EXTS) {
    const std::string p = in_dir(std::string(stem) + "." + ext);
    if (is_regular(p)) return p;
  }
  return std::nullopt;
}

// Turns ".../banner.png" into "png". The path must have an extension, since substr(1) throws on an
// empty string; paths from first_regular always have one.
std::string ext_of(const std::string& path) { return text::to_lower(fs::path(path).extension().string().substr(1)); }

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Removes each existing "<stem>.<ext>"; returns whether any went.
template <class OnRemoved, class OnFailed>
bool remove_each(const char* stem, OnRemoved on_removed, OnFailed on_failed) {
  bool removed = false;
  for (const char* ext : ACTIVE_EXTS) {
    const std::string p = in_dir(std::string(stem) + "." + ext);
    if (!entry_exists(p)) continue;
    if (::unlink(p.c_str()) == 0) {
      removed = true;
      on_removed(p);
    } else {
      // errno is read here, before the callback logs, because later calls may overwrite it.
      on_failed(p, std::error_code(errno, std::generic_category()).message());
    }
  }
  return removed;
}

}  // namespace

std::optional<std::string> active_banner_path() { return first_regular("banner"); }

std::optional<std::string> active_banner_ext() {
  const auto p = active_banner_path();
  return p ? std::optional(ext_of(*p)) : std::nullopt;
}

bool has_active_banner() { return active_banner_path().has_value(); }

bool delete_active_banner() {
  return remove_each(
      "banner", [](const std::string& p) { log.info("deleted active banner {}", p); },
      [](const std::string& p, const std::string& why) {
        log.warning("delete_active_banner: failed on {}: {}", p, why);
      });
}

// Only builds the name; neither the extension nor the file's existence is checked.
std::string staging_path(std::string_view ext) { return in_dir("staging." + std::string(ext)); }

std::optional<std::string> active_staging_path() { return first_regular("staging"); }

std::optional<std::string> active_staging_ext() {
  const auto p = active_staging_path();
  return p ? std::optional(ext_of(*p)) : std::nullopt;
}

bool has_staged_banner() { return active_staging_path().has_value(); }

std::string save_staging(std::string_view content, std::string_view ext) {
  // The match is exact and case-sensitive, and comes before the directory is touched, so a refused
  // extension leaves the disk as it was.
  if (ext != "png" && ext != "jpg") throw ValueError("unsupported banner extension: " + text::quote(ext));
  fs::create_directories(BRANDING_DIR);
  // Without this step an old staging.png would outrank a newly saved staging.jpg in every lookup.
  remove_each(
      "staging", [](const std::string&) {},
      [](const std::string& p, const std::string& why) {
        log.warning("save_staging: could not clear prior {}: {}", p, why);
      });
  const std::string final_path = staging_path(ext);
  // The temporary file stays after a failure; the next save truncates it.
  atomic_file::write(final_path, content,
                     {.mode = 0644, .temp_suffix = ".incoming", .mode_after_rename = true, .keep_temp_on_failure = true});
  log.info("staged banner {} ({} bytes)", final_path, content.size());
  return final_path;
}

bool delete_staging() {
  return remove_each(
      "staging", [](const std::string&) {},
      [](const std::string& p, const std::string& why) { log.warning("delete_staging: failed on {}: {}", p, why); });
}

std::optional<std::string> confirm_staging() {
  const auto staged = active_staging_path();
  if (!staged) return std::nullopt;
  const std::string target = in_dir("banner." + ext_of(*staged));
  // Either extension goes, so a PNG never stays active beside a JPEG.
  delete_active_banner();
  // Both names lie in the same directory, so the rename moves the file without copying, and the
  // staged name disappears with it.
  if (::rename(staged->c_str(), target.c_str()) != 0) fail(target);
  log.info("promoted staged banner \u2192 {}", target);
  return target;
}

}  // namespace quillet::branding
