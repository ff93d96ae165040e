// Putting the file on disk and restarting dnsmasq. dnsmasq reads its ranges,
// hosts and servers only at start, so a change always means a restart.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "dnsmasq_writer/log.h"
#include "platform/atomic_file.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/read_file.h"
#include "platform/text.h"

namespace quillet::dnsmasq_writer {
namespace {

constexpr std::size_t OUTPUT_CUT_CHARS = 200;

// What of a text the settings decide: all but the time of its render and
// the lines of the box's own addresses (one address each, no network),
// which follow the interfaces: a WAN address that came up after the last
// render is no change of the settings.
std::string settled(const std::string& text) {
  std::istringstream lines(text);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("bogus-nxdomain=") && line.find('/') == std::string::npos) continue;
    if (line.starts_with("# Rendered by ")) line.erase(std::min(line.find(" at "), line.size()));
    out += line + '\n';
  }
  return out;
}

bool in_place(const std::string& content) {
  try {
    return settled(read_file(MANAGED_PATH)) == settled(content);
  } catch (const std::exception&) {
    return false;
  }
}

// The text; no value, with the failure in error, when it cannot be rendered.
std::optional<std::string> rendered(std::string& error) {
  try {
    return render();
  } catch (const std::exception& e) {
    log.error("dnsmasq render failed: {}", e.what());
    error = std::string("render failed: ") + e.what();
    return std::nullopt;
  }
}

// Marks the file's change as owed a restart; a mark that cannot be made
// leaves only the retry undone.
void owe_restart() {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(RESTART_OWED_PATH).parent_path(), ec);
  if (!std::ofstream(RESTART_OWED_PATH))
    log.warning("cannot mark {}: a failed restart is not tried again", RESTART_OWED_PATH);
}

OpResult write_text(const std::string& content) {
  try {
    atomic_file::write(MANAGED_PATH, content, {.mode = 0644, .temp_suffix = ".tmp", .lock_path = WRITE_LOCK_PATH});
  } catch (const std::exception& e) {
    // atomic_file has already removed its temporary file.
    log.error("dnsmasq config write failed: {}", e.what());
    return OpResult::failure(std::string("write failed: ") + e.what());
  }
  return OpResult::success();
}

// Writes content when write says so, then restarts dnsmasq on it. A change
// is owed its restart before the file moves, so that neither a failed
// restart nor a crash between the two leaves it unpaid.
OpResult write_and_restart(const std::string& content, bool write) {
  if (!in_place(content)) owe_restart();
  if (write) {
    const OpResult written = write_text(content);
    if (!written.ok) return written;
  }
  const OpResult restarted = _run_systemctl("restart");
  if (!restarted.ok) {
    log.error("dnsmasq restart after config rewrite failed: {}", restarted.error);
    return OpResult::failure("dnsmasq restart failed: " + restarted.error);
  }
  log.info("dnsmasq config rewritten and restarted");
  return OpResult::success();
}

// The restart and the interfaces flushed after it.
std::string restarted_line(const Converged& converged) {
  std::string flushed;
  for (const auto& iface : converged.flushed) flushed += (flushed.empty() ? "" : ", ") + iface;
  return "dnsmasq restarted on this release's file; neighbour entries flushed on: " +
         (flushed.empty() ? std::string("none") : flushed);
}

}  // namespace

RestartLock::RestartLock() {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(RESTART_LOCK_PATH).parent_path(), ec);
  fd_ = ::open(RESTART_LOCK_PATH, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    log.warning("cannot open {} (restarting unlocked)", RESTART_LOCK_PATH);
    return;
  }
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

RestartLock::~RestartLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool restart_owed() {
  std::error_code ec;
  return std::filesystem::exists(RESTART_OWED_PATH, ec);
}

std::vector<std::string> _settle_owed_restart() {
  if (!restart_owed()) return {};
  auto flushed = _flush_customer_neighbours();
  std::error_code ec;
  std::filesystem::remove(RESTART_OWED_PATH, ec);
  return flushed;
}

OpResult write_only() {
  std::string error;
  const auto content = rendered(error);
  if (!content) return OpResult::failure(error);
  return write_text(*content);
}

OpResult write_and_reload() {
  std::string error;
  const auto content = rendered(error);
  if (!content) return OpResult::failure(error);
  RestartLock lock;
  const OpResult restarted = write_and_restart(*content, true);
  if (restarted.ok) _settle_owed_restart();
  return restarted;
}

Converged write_and_reload_if_changed() {
  std::string error;
  const auto content = rendered(error);
  if (!content) return {Reload::Failed};
  RestartLock lock;
  const bool changed = !in_place(*content);
  if (!changed && !restart_owed()) return {Reload::Unchanged};
  if (!write_and_restart(*content, changed).ok) return {Reload::Failed};
  return {Reload::Reloaded, _settle_owed_restart()};
}

Converged converge() {
  const auto converged = write_and_reload_if_changed();
  if (converged.reload == Reload::Reloaded) logging::info("{}", restarted_line(converged));
  return converged;
}

OpResult _run_systemctl(std::string_view action, std::string_view unit, std::chrono::seconds timeout) {
  const std::string command = "systemctl " + std::string(action) + " " + std::string(unit);
  const auto r = command::run({"systemctl", std::string(action), std::string(unit)}, timeout);
  switch (r.outcome) {
    case command::Outcome::TimedOut:
      return OpResult::failure(command + " timed out");
    case command::Outcome::NotFound:
    case command::Outcome::StartFailed:
      return OpResult::failure(command + " error: " + r.error);
    case command::Outcome::Exited:
      break;
  }
  if (r.exit_code == 0) return OpResult::success();
  const std::string output = text::first_chars(text::strip(!r.err.empty() ? r.err : r.out), OUTPUT_CUT_CHARS);
  if (!output.empty()) return OpResult::failure(output);
  return OpResult::failure(command + " rc=" + std::to_string(r.exit_code));
}

}  // namespace quillet::dnsmasq_writer
