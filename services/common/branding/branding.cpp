#include "branding/branding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::branding {
namespace {

const logging::Logger log("common.branding");

namespace fs = std::filesystem;

std::string in_dir(const std::string& name) { return (fs::path(BRANDING_DIR) / name).string(); }

bool is_regular(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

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

std::string ext_of(const std::string& path) { return text::to_lower(fs::path(path).extension().string().substr(1)); }

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void write_synced(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(path);
  std::size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      fail(path);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fail(path);
  }
  if (::close(fd) != 0) fail(path);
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

std::string staging_path(std::string_view ext) { return in_dir("staging." + std::string(ext)); }

std::optional<std::string> active_staging_path() { return first_regular("staging"); }

std::optional<std::string> active_staging_ext() {
  const auto p = active_staging_path();
  return p ? std::optional(ext_of(*p)) : std::nullopt;
}

bool has_staged_banner() { return active_staging_path().has_value(); }

std::string save_staging(std::string_view content, std::string_view ext) {
  if (ext != "png" && ext != "jpg") throw ValueError("unsupported banner extension: " + text::quote(ext));
  fs::create_directories(BRANDING_DIR);
  remove_each(
      "staging", [](const std::string&) {},
      [](const std::string& p, const std::string& why) {
        log.warning("save_staging: could not clear prior {}: {}", p, why);
      });
  const std::string final_path = staging_path(ext);
  const std::string temp = final_path + ".incoming";
  write_synced(temp, content);
  if (::rename(temp.c_str(), final_path.c_str()) != 0) fail(final_path);
  if (::chmod(final_path.c_str(), 0644) != 0) fail(final_path);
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
  if (::rename(staged->c_str(), target.c_str()) != 0) fail(target);
  log.info("promoted staged banner \u2192 {}", target);
  return target;
}

}  // namespace quillet::branding
