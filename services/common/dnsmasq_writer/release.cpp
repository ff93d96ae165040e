// Dropping one device's dynamic leases. dnsmasq has no control to forget a
// lease, so it is stopped (which flushes its leases to the file), the lines
// are removed, and it is started again on the trimmed file.

#include <cerrno>
#include <system_error>

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "dnsmasq_writer/log.h"
#include "platform/atomic_file.h"
#include "platform/logging.h"
#include "platform/read_file.h"
#include "platform/text.h"

namespace quillet::dnsmasq_writer {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The second white-space-separated field names the device.
bool line_matches(const std::string& line, const std::string& mac) {
  std::size_t i = 0;
  std::string fields[2];
  for (int f = 0; f < 2; ++f) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (start == i) return false;
    fields[f] = line.substr(start, i - start);
  }
  return text::to_lower(fields[1]) == mac;
}

// Removes mac's lines from LEASE_FILE; returns how many. Throws on failure,
// leaving the file as it was; atomic_file removes its temporary file.
int remove_lines(const std::string& mac) {
  // A read error throws here rather than leaving a short text to write back.
  std::string content;
  try {
    content = read_file(LEASE_FILE);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return 0;
    throw;
  }

  std::string kept;
  int removed = 0;
  for (std::size_t start = 0; start < content.size();) {
    const std::size_t nl = content.find('\n', start);
    const std::size_t end = nl == std::string::npos ? content.size() : nl + 1;
    const std::string line = content.substr(start, end - start);
    if (line_matches(line, mac))
      ++removed;
    else
      kept += line;
    start = end;
  }
  if (removed > 0) atomic_file::write(LEASE_FILE, kept, {.mode = 0644, .temp_suffix = ".tmp"});
  return removed;
}

}  // namespace

OpResult release_lease(std::optional<std::string_view> mac_in) {
  const std::string mac = text::to_lower(text::strip(mac_in.value_or("")));
  if (text::char_count(mac) != 17 || mac.find(':') == std::string::npos) return OpResult::failure("invalid MAC");

  RestartLock lock;
  const OpResult stopped = _run_systemctl("stop");
  if (!stopped.ok) {
    _run_systemctl("start");
    log.error("release_lease: dnsmasq stop failed: {}", stopped.error);
    return OpResult::failure("stop failed: " + stopped.error);
  }

  int removed = 0;
  std::string edit_error;
  try {
    removed = remove_lines(mac);
  } catch (const std::exception& e) {
    edit_error = e.what();
    log.error("release_lease: lease file edit failed: {}", edit_error);
  }

  const OpResult started = _run_systemctl("start");
  if (!started.ok) {
    log.error("release_lease: dnsmasq start failed: {}", started.error);
    return OpResult::failure("dnsmasq failed to restart: " + started.error);
  }
  _settle_owed_restart();
  if (!edit_error.empty()) return OpResult::failure("lease edit failed: " + edit_error);
  if (removed == 0) return OpResult{true, "none"};
  log.info("release_lease: removed {} lease line(s) for {}", removed, mac);
  return OpResult::success();
}

}  // namespace quillet::dnsmasq_writer
