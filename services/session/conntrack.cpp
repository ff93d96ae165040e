#include "session/conntrack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::quillet_session {

namespace {

// 0 or the errno of the failed open, write or close (a sysctl may refuse a
// value only when the file is closed).
int write_setting(const char* path, const char* value) {
  const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return errno;
  const std::size_t length = std::strlen(value);
  int error = 0;
  if (::write(fd, value, length) != static_cast<ssize_t>(length)) error = errno ? errno : EIO;
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// A setting the kernel shows with no write permission at all is not this
// box's to set: the table's ceiling, for one, belongs to the host outside
// the first network namespace.
bool read_only(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
}

}  // namespace

void tune_conntrack() {
  for (const auto& [path, value] : _CONNTRACK_TUNING) {
    const std::string name = std::filesystem::path(path).filename().string();
    if (read_only(path)) {
      logging::info("conntrack: {} is read-only here; left as it is", name);
      continue;
    }
    const int error = write_setting(path, value);
    if (error == 0) {
      logging::info("conntrack: {} = {}", name, value);
    } else if (error == ENOENT) {
      logging::warning("conntrack: {} absent (nf_conntrack not loaded yet?)", path);
    } else {
      logging::warning("conntrack: could not set {}: [Errno {}] {}: {}", name, error, std::strerror(error),
                       text::quote(path));
    }
  }
}

}  // namespace quillet::quillet_session
