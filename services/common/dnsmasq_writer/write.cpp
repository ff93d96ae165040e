// Putting the file on disk and restarting dnsmasq. dnsmasq reads its ranges,
// hosts and servers only at start, so a change always means a restart.

#include <filesystem>

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "dnsmasq_writer/log.h"
#include "platform/atomic_file.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::dnsmasq_writer {
namespace {

constexpr std::size_t OUTPUT_CUT_CHARS = 200;

}  // namespace

OpResult write_only() {
  std::string content;
  try {
    content = render();
  } catch (const std::exception& e) {
    log.error("dnsmasq render failed: {}", e.what());
    return OpResult::failure(std::string("render failed: ") + e.what());
  }
  try {
    atomic_file::write(MANAGED_PATH, content, {.mode = 0644, .temp_suffix = ".tmp", .lock_path = WRITE_LOCK_PATH});
  } catch (const std::exception& e) {
    // atomic_file has already removed its temporary file.
    log.error("dnsmasq config write failed: {}", e.what());
    return OpResult::failure(std::string("write failed: ") + e.what());
  }
  return OpResult::success();
}

OpResult write_and_reload() {
  OpResult written = write_only();
  if (!written.ok) return written;
  const OpResult restarted = _run_systemctl("restart");
  if (!restarted.ok) {
    log.error("dnsmasq restart after config rewrite failed: {}", restarted.error);
    return OpResult::failure("dnsmasq restart failed: " + restarted.error);
  }
  log.info("dnsmasq config rewritten and restarted");
  return OpResult::success();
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
