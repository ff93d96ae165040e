/*
 * Runs other programs by fork and exec and reports how they ended. In both launchers a
 * close-on-exec pipe tells the parent about a failed exec: the child writes errno to it, while a
 * successful exec closes it and the parent reads end of file. run then feeds input, collects both
 * output streams until they close or the deadline passes, and reaps the child. spawn_detached
 * stops after the exec check, and find_on_path only searches.
 */
#include "platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "platform/command_testing.h"

namespace quillet::command {
namespace {

testing::Outlasts outlasts = nullptr;

// Owns both ends; -1 marks a closed one, so an end closed early is not closed again by the
// destructor. Close-on-exec keeps these descriptors out of the new program, while the copies dup2
// makes onto the standard streams stay open.
struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

// The pointers borrow from argv, which must outlive the result. It is built before the fork
// because it allocates.
std::vector<char*> c_argv(const Argv& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// In the child: wire the standard streams and exec; report errno on the
// close-on-exec pipe when exec fails. The child must not allocate: another
// thread may have held the allocator's lock when we forked.
[[noreturn]] void exec_child(char* const* args, int in_fd, int out_fd, int err_fd, int report_fd) {
  setpgid(0, 0);
  // An ignored signal stays ignored across exec, and run may have set SIGPIPE to ignored in this
  // process.
  signal(SIGPIPE, SIG_DFL);
  dup2(in_fd, STDIN_FILENO);
  dup2(out_fd, STDOUT_FILENO);
  dup2(err_fd, STDERR_FILENO);
  execvp(args[0], args);
  int e = errno;
  (void)!write(report_fd, &e, sizeof e);
  _exit(127);
}

// Reads at most one buffer per call and leaves the rest to the next poll. End of file or a real
// error sets the caller's descriptor to -1, which is how run's loop learns that the stream is
// finished.
void drain(int& fd, std::string& into) {
  char buf[8192];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

Result run(const Argv& argv, std::chrono::milliseconds timeout, const std::string& input) {
  Result result;
  if (argv.empty()) {
    result.error = "empty command";
    return result;
  }
  Pipe in, out, err, report;
  if (!in.open() || !out.open() || !err.open() || !report.open()) {
    result.error = std::strerror(errno);
    return result;
  }
  const auto args = c_argv(argv);
  pid_t pid = fork();
  if (pid < 0) {
    result.error = std::strerror(errno);
    return result;
  }
  if (pid == 0) exec_child(args.data(), in.fd[0], out.fd[1], err.fd[1], report.fd[1]);
  // Parent and child both set the group, so it exists whichever of them runs first.
  setpgid(pid, pid);
  // While the parent held its own write ends, the reads below would never see end of file, and the
  // report read would block after a successful exec.
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  report.close_end(1);

  int exec_errno = 0;
  if (read(report.fd[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno) {
    waitpid(pid, nullptr, 0);
    result.outcome = (exec_errno == ENOENT) ? Outcome::NotFound : Outcome::StartFailed;
    result.error = fmt::format("{}: {}", argv[0], std::strerror(exec_errno));
    return result;
  }

  // Feed the input (small by design) and close stdin so the child sees EOF.
  if (!input.empty()) {
    // A child that exits without reading its input would otherwise kill this process with SIGPIPE;
    // ignored, the write fails and the loop stops.
    signal(SIGPIPE, SIG_IGN);
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(in.fd[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  in.close_end(1);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = outlasts && outlasts(argv, pid, timeout);
  while (!timed_out && (out.fd[0] >= 0 || err.fd[0] >= 0)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // poll skips a negative descriptor and clears its revents, so a finished stream needs no
    // special case.
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    int r = poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    // Any event counts, not just POLLIN: a hang-up without data must reach drain too, or the loop
    // would spin on it.
    if (fds[0].revents) drain(out.fd[0], result.out);
    if (fds[1].revents) drain(err.fd[0], result.err);
  }

  int status = 0;
  if (!timed_out) {
    // Output closed; the child may still be running (it handed its pipes on).
    while (true) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      usleep(2000);
    }
  }
  if (timed_out) {
    // The negative pid addresses the whole group, so processes the child started in it die as
    // well. Output collected so far stays in the result.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    result.outcome = Outcome::TimedOut;
    result.error = fmt::format("{} timed out after {} ms", argv[0], timeout.count());
    return result;
  }
  result.outcome = Outcome::Exited;
  // An exit with status 3 gives 3; a child ended by signal 9 gives -9.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return result;
}

// With PATH "/usr/bin:/bin" it tries /usr/bin/name, then /bin/name. Empty entries are skipped, and
// an unset PATH finds nothing.
std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    // Directories usually carry the execute bit too, so access alone would accept one.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

bool spawn_detached(const Argv& argv) {
  if (argv.empty()) return false;
  Pipe report;
  if (!report.open()) return false;
  const auto args = c_argv(argv);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Double fork so the detached process is never our zombie.
    if (fork() != 0) _exit(0);
    setsid();
    int devnull = open("/dev/null", O_RDWR);
    signal(SIGPIPE, SIG_DFL);
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    execvp(args[0], args.data());
    int e = errno;
    (void)!write(report.fd[1], &e, sizeof e);
    _exit(127);
  }
  report.close_end(1);
  // Reaps only the short-lived middle process; the detached one is not waited for.
  waitpid(pid, nullptr, 0);
  int exec_errno = 0;
  return read(report.fd[0], &exec_errno, sizeof exec_errno) != sizeof exec_errno;
}

namespace testing {

// A null check switches the hook off, as run tests the pointer before calling it. A check
// returning true makes run kill the child and report a time-out at once.
void set_outlasts(Outlasts check) { outlasts = check; }

}  // namespace testing

}  // namespace quillet::command
