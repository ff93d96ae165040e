/*
 * Replaces a file in one step: the content goes into a temporary file, is synced and then renamed
 * over the target, so a reader finds either the old content or the complete new one. An optional
 * lock file makes writers that name the same path take turns. Failures are thrown as
 * std::system_error carrying errno.
 */
#include "platform/atomic_file.h"

#include "platform/logging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillet::atomic_file {
namespace {

// Exclusive lock held for one write; released when the object goes.
class WriterLock {
 public:
  explicit WriterLock(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      logging::warning("cannot open {} (writing unlocked)", path);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~WriterLock() {
    // Closing the descriptor releases the lock. The lock file stays, since removing it could let
    // two writers lock different files under one name.
    if (fd_ >= 0) ::close(fd_);
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  int fd_ = -1;
};

// Takes the cause from errno, so nothing that may change errno can come between the failed call
// and this one.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " '" + path.string() + "'");
}

}  // namespace

void write(const std::filesystem::path& target, std::string_view content, const Options& options) {
  WriterLock lock(options.lock_path);
  // The suffix extends the target's own path; with a plain suffix both names share a directory,
  // and rename works only within one file system.
  const std::filesystem::path temp = target.string() + options.temp_suffix;
  // A private file is born with its final mode, never readable by others.
  const mode_t create_mode = options.mode_after_rename ? 0644 : options.mode;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode);
  if (fd < 0) fail("cannot create", temp);

  auto abandon = [&](const std::string& what, const std::filesystem::path& path) {
    // close and unlink may overwrite errno, which fail still needs.
    int saved = errno;
    if (fd >= 0) ::close(fd);
    if (!options.keep_temp_on_failure) ::unlink(temp.c_str());
    errno = saved;
    fail(what, path);
  };

  // A stale temporary file keeps its old mode through O_TRUNC: set the
  // mode before the content goes in.
  if (!options.mode_after_rename && ::fchmod(fd, options.mode) != 0) abandon("cannot set mode of", temp);
  std::size_t off = 0;
  // write may accept only part of the data, so the loop goes on from off.
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abandon("cannot write", temp);
    off += static_cast<std::size_t>(n);
  }
  // Must precede the rename, or a crash could leave the target's name on content that never
  // reached the disk.
  if (::fsync(fd) != 0) abandon("cannot sync", temp);
  if (::close(fd) != 0) {
    // Keeps abandon from closing the descriptor a second time.
    fd = -1;
    abandon("cannot close", temp);
  }
  fd = -1;
  if (::rename(temp.c_str(), target.c_str()) != 0) abandon("cannot replace", target);
  // Uses fail, not abandon: the temporary name is gone and the target already holds the new
  // content.
  if (options.mode_after_rename && ::chmod(target.c_str(), options.mode) != 0) fail("cannot set mode of", target);
}

}  // namespace quillet::atomic_file
