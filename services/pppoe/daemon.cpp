/*
 * Keeps one pppoe-server running and ends the pppd sessions of accounts that may no longer
 * connect. main_ prepares the files, launches the server and then stays in _supervise until a stop
 * signal or the server's death. The signal callbacks only set the process-wide flags _term and
 * _reload and wake _wake; the loops act on the flags between waits. The server is recognised by
 * its pidfile together with its exact command line, and a session's pid must belong to a pppd
 * before it is signalled, since a pid can be reused.
 */
#include "pppoe/daemon.h"

#include <fmt/ranges.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/read_file.h"
#include "platform/signal_watch.h"
#include "platform/text.h"
#include "pppoe_server_conf/pppoe_server_conf.h"
#include "pppoe_users/pppoe_users.h"
#include "state_db/state_db.h"

namespace quillet::quillet_pppoe {
namespace {

namespace fs = std::filesystem;
namespace conf = pppoe_server_conf;

// Together these give the server 20 x 250 ms = 5 s to write its pidfile after the launching
// command has returned.
constexpr int PIDFILE_TRIES = 20;
constexpr auto PIDFILE_PAUSE = std::chrono::milliseconds(250);
constexpr auto DISABLED_WAIT = std::chrono::seconds(3600);

// Set by the signal handlers; a wait on it ends early.
class Wake {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  // Waits until set or timeout, then clears.
  void wait_and_clear(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate also covers a set() that came before the wait: set_ is then already true and
    // the call returns at once, so a signal landing between the caller's flag check and this line
    // is not slept through. Several sets before one wait count as one.
    changed_.wait_for(lock, timeout, [this] { return set_; });
    set_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

std::atomic<bool> _term{false};
std::atomic<bool> _reload{false};
Wake _wake;

// The process's command line, one word per argument; empty when gone.
std::vector<std::string> cmdline_of(long long pid) {
  std::string raw;
  try {
    raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  } catch (const std::exception&) {
    return {};
  }
  std::vector<std::string> words;
  // Each argument in /proc ends with a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments
  // are kept, and the last NUL adds no extra word because start then equals the size.
  for (std::size_t start = 0; start < raw.size();) {
    const auto end = raw.find('\0', start);
    words.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return words;
}

// The pid that the pidfile names, when it is the server we launched: a
// stale or foreign pid (init included) is never taken for it.
std::optional<int> confirmed_pid(const std::vector<std::string>& argv) {
  std::string content;
  try {
    content = read_file(conf::PIDFILE);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::size_t begin = 0;
  while (begin < content.size() && std::isspace(static_cast<unsigned char>(content[begin]))) ++begin;
  std::size_t end = begin;
  while (end < content.size() && !std::isspace(static_cast<unsigned char>(content[end]))) ++end;
  const auto pid = text::read_int(content.substr(begin, end - begin));
  // To kill(), 0 and negative numbers mean process groups and 1 is init, so only 2 to INT32_MAX
  // may pass; the upper bound also keeps the cast below exact.
  if (!pid || !pid->fits || pid->value <= 1 || pid->value > INT32_MAX) return std::nullopt;
  if (!_alive(pid->value) || cmdline_of(pid->value) != argv) return std::nullopt;
  return static_cast<int>(pid->value);
}

// A failed launch must not leave a server holding the interface: every
// process running exactly our command line is ended.
void end_servers_left_by(const std::vector<std::string>& argv) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto pid = text::read_int(entry.path().filename().string());
    // Entries of /proc that are not numbers are no processes. Our own pid is left out so that the
    // service cannot signal itself.
    if (!pid || !pid->fits || pid->value <= 1 || pid->value == ::getpid()) continue;
    if (cmdline_of(pid->value) != argv) continue;
    logging::warning("ending pppoe-server pid={} left by the failed launch", pid->value);
    ::kill(static_cast<pid_t>(pid->value), SIGTERM);
  }
}

// pppd ends at SIGTERM; another process that took a stale file's pid must
// not receive it.
bool is_pppd(int pid) {
  try {
    return text::strip(read_file("/proc/" + std::to_string(pid) + "/comm")) == "pppd";
  } catch (const std::exception&) {
    return false;
  }
}

int idle_disabled() {
  logging::warning("PPPoE disabled (pppoe_enabled=false) \u2014 idling; enable it on the admin PPPoE page");
  while (!_term) _wake.wait_and_clear(DISABLED_WAIT);
  return 0;
}

void stop_server(int daemon_pid) {
  if (!_alive(daemon_pid)) return;
  logging::info("stopping pppoe-server daemon pid={}", daemon_pid);
  ::kill(daemon_pid, SIGTERM);
}

// A process that exited stays a zombie until its parent reaps it, which
// an init may put off: it serves nobody, so it is gone.
bool exited(long long pid) {
  try {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The line reads like "123 (name) Z ...". The name may itself hold spaces and parentheses, so
    // the state letter is found two characters after the last ')', not by counting words.
    const auto name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() &&
           (stat[name_end + 2] == 'Z' || stat[name_end + 2] == 'X');
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void setup_logging(std::ostream* out) {
  logging::configure(logging::level_from_env(), out, {}, logging::LibraryLines::WarningsOnly);
}

// The flag is set before the wake-up: a loop woken the other way round could find _term still
// false and wait again.
void _on_term(int) {
  _term = true;
  _wake.set();
}

void _on_hup(int) {
  _reload = true;
  _wake.set();
}

bool _alive(long long pid) {
  // A number outside this range would be cut by the cast to pid_t and could name some other
  // process.
  if (pid < INT32_MIN || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return !exited(pid);
  // EPERM means that the process exists but belongs to another user. errno is compared first,
  // before the file reading in exited() can change it.
  return errno == EPERM && !exited(pid);
}

// Only the session directory is essential and may throw. A failed VLAN, options or secrets step is
// logged and the start goes on, so the later steps still run.
void _prepare() {
  fs::create_directories(conf::SESSION_DIR);
  if (const auto vlan = conf::apply_vlan(); !vlan.ok)
    logging::error("PPPoE VLAN bring-up failed: {} (pppoe-server may fail to bind {})", vlan.error,
                   conf::vlan_iface());
  if (const auto options = conf::write_options(); !options.ok)
    logging::error("pppd options write failed: {}", options.error);
  if (const auto secrets = pppoe_users::write_secrets(); !secrets.ok)
    logging::error("chap-secrets write failed: {}", secrets.error);
}

std::optional<int> _launch(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  std::error_code ignored;
  // With the old file gone, a pidfile found further down was written after this point and not left
  // by an earlier run.
  fs::remove(conf::PIDFILE, ignored);

  const auto run = command::run(argv, timeout);
  if (run.outcome != command::Outcome::Exited) {
    logging::error("failed to launch pppoe-server: {}", run.error);
    end_servers_left_by(argv);
    return std::nullopt;
  }
  if (run.exit_code != 0) {
    const std::string& said = !run.err.empty() ? run.err : run.out;
    logging::error("pppoe-server launch failed rc={}: {}", run.exit_code, text::strip(said));
    end_servers_left_by(argv);
    return std::nullopt;
  }

  // A zero exit status is not yet proof of a running server, so the pidfile is polled until it
  // names a live process with exactly this command line. The pid is needed by _supervise, which
  // watches and stops the server through it.
  for (int attempt = 0; attempt < PIDFILE_TRIES; ++attempt) {
    if (const auto pid = confirmed_pid(argv)) return pid;
    std::this_thread::sleep_for(PIDFILE_PAUSE);
  }
  logging::error("pppoe-server pidfile {} missing/dead after launch", conf::PIDFILE);
  end_servers_left_by(argv);
  return std::nullopt;
}

int _supervise(int daemon_pid) {
  const auto interval = std::chrono::seconds(REAP_INTERVAL_S);
  // Counting starts now, so the first timed reap comes a full interval after supervision began. A
  // reload reaps too but leaves last_reap alone, so frequent reloads cannot put the timed reap
  // off.
  auto last_reap = clock::monotonic();
  int rc = 0;
  try {
    while (!_term) {
      if (!_alive(daemon_pid)) {
        logging::error("pppoe-server daemon (pid {}) gone \u2014 exiting for restart", daemon_pid);
        rc = 1;
        break;
      }
      // Cleared first: a SIGHUP during the reload is kept for the next pass.
      if (_reload.exchange(false)) _rewrite_and_reap();
      if (clock::monotonic() - last_reap >= interval) {
        _reap();
        last_reap = clock::monotonic();
      }
      _wake.wait_and_clear(std::chrono::seconds(POLL_S));
    }
  } catch (...) {
    // Without this an error escaping from a pass would leave the server running with nobody
    // supervising it.
    stop_server(daemon_pid);
    throw;
  }
  // After the server's own death this does nothing, since stop_server checks _alive first. It
  // sends SIGTERM and does not wait for the process to end.
  stop_server(daemon_pid);
  return rc;
}

void _rewrite_and_reap() {
  if (const auto r = pppoe_users::write_secrets(); !r.ok)
    logging::warning("reload: chap-secrets rewrite failed: {}", r.error);
  else
    logging::info("reload: chap-secrets rewritten");
  // Runs after a failed rewrite too: reaping relies on the account store, not on the secrets file.
  _reap();
}

void _reap() {
  std::set<std::string> authorized;
  try {
    for (const auto& account : pppoe_users::authorizable_accounts()) authorized.insert(account.username);
  } catch (const std::exception& e) {
    logging::warning("reap: authorizable_accounts failed: {}", e.what());
    // Going on with an empty set would make every session look unauthorized and cut off all users,
    // so this pass is dropped.
    return;
  }
  for (const auto& session : conf::read_sessions()) {
    // The names are compared exactly, letter case included: a session of "dave" is not covered by
    // an account "Dave".
    if (authorized.contains(session.username)) continue;
    logging::info("reaping PPPoE session {} (user={} no longer authorized) pid={}", session.iface, session.username,
                  session.pid);
    if (!_alive(session.pid)) continue;
    if (!is_pppd(session.pid)) {
      logging::warning("reap: pid={} of session {} is not pppd; not signalled", session.pid, session.iface);
      continue;
    }
    // ESRCH means that pppd ended between the check and the signal, which is the result wanted, so
    // it is not reported.
    if (::kill(session.pid, SIGTERM) != 0 && errno != ESRCH)
      logging::warning("reap: kill pid={} failed: {}", session.pid, std::strerror(errno));
  }
}

int main_() {
  setup_logging();
  // Installed before the migration and the launch, so a stop arriving during start-up is kept in
  // _term and ends the first supervision or idle loop at once.
  SignalWatch signals({SIGTERM, SIGINT, SIGHUP}, [](int signo) { signo == SIGHUP ? _on_hup(signo) : _on_term(signo); });
  logging::info("quillet-pppoe starting");
  state_db::migrate_at_start();
  // Read once per run: a service that starts out disabled stays idle until a stop signal. SIGHUP
  // wakes the idle loop, but that loop looks at _term alone.
  if (!conf::enabled()) return idle_disabled();

  _prepare();
  const auto argv = conf::server_argv();
  logging::info("launching: {}", fmt::join(argv, " "));
  const auto daemon_pid = _launch(argv);
  if (!daemon_pid) return 1;
  logging::info("pppoe-server daemon pid={}", *daemon_pid);

  const int rc = _supervise(*daemon_pid);
  logging::info("quillet-pppoe stopped (rc={})", rc);
  return rc;
}

}  // namespace quillet::quillet_pppoe
