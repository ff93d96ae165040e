#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillet::atomic_file {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " '" + path.string() + "'");
}

}  // namespace

void write(const std::filesystem::path& target, std::string_view content, const Options& options) {
  const std::filesystem::path temp = target.string() + options.temp_suffix;
  // A private file is born with its final mode, never readable by others.
  const mode_t create_mode = options.mode_after_rename ? 0644 : options.mode;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode);
  if (fd < 0) fail("cannot create", temp);

  auto abandon = [&](const std::string& what, const std::filesystem::path& path) {
    int saved = errno;
    if (fd >= 0) ::close(fd);
    if (!options.keep_temp_on_failure) ::unlink(temp.c_str());
    errno = saved;
    fail(what, path);
  };

  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abandon("cannot write", temp);
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) abandon("cannot sync", temp);
  if (!options.mode_after_rename && ::fchmod(fd, options.mode) != 0) abandon("cannot set mode of", temp);
  if (::close(fd) != 0) {
    fd = -1;
    abandon("cannot close", temp);
  }
  fd = -1;
  if (::rename(temp.c_str(), target.c_str()) != 0) abandon("cannot replace", target);
  if (options.mode_after_rename && ::chmod(target.c_str(), options.mode) != 0) fail("cannot set mode of", target);
}

}  // namespace quillet::atomic_file
