#include "session/conntrack.h"

#include <fcntl.h>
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

}  // namespace

void tune_conntrack() {
  for (const auto& [path, value] : _CONNTRACK_TUNING) {
    const std::string name = std::filesystem::path(path).filename().string();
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
