/*
 * Each caught signal becomes a byte holding its number in a pipe, and a blocked thread passes
 * these bytes to the callback until it reads zero. The handler gets no object pointer, so it finds
 * the pipe through the static write_fd_, set before any handler is installed. The destructor puts
 * the old handlers back before it closes the pipe.
 */
#include "platform/signal_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillet {

SignalWatch::SignalWatch(std::initializer_list<int> signals, std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) throw std::system_error(errno, std::generic_category(), "pipe");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  thread_ = std::thread([this] { watch(); });
  for (int signo : signals) {
    struct sigaction action {};
    action.sa_handler = &SignalWatch::on_async_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction old {};
    sigaction(signo, &action, &old);
    old_actions_.emplace_back(signo, old);
  }
}

SignalWatch::~SignalWatch() {
  for (const auto& [signo, old] : old_actions_) sigaction(signo, &old, nullptr);
  // Zero is no signal's number, so the thread can tell it apart.
  const char stop = 0;
  (void)!::write(write_fd_, &stop, 1);
  thread_.join();
  ::close(read_fd_);
  ::close(write_fd_);
  write_fd_ = -1;
}

void SignalWatch::on_async_signal(int signo) {
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  (void)!::write(write_fd_, &byte, 1);
  // The interrupted code may be about to check errno, which write can change.
  errno = saved;
}

void SignalWatch::watch() {
  char byte;
  while (true) {
    const ssize_t n = ::read(read_fd_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 0) return;
    on_signal_(byte);
  }
}

}  // namespace quillet
