/*
 * Keeps accepted pulses as text lines in a file that is opened with O_APPEND. The constructor cuts
 * a torn tail before it reads the entries back, so newest_ starts from the last readable line.
 * From then on append moves newest_ forward and compact compares against it, both under mutex_,
 * while the disk syncs run outside that lock.
 */
#include "coin/pulse_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/logging.h"
#include "platform/read_file.h"
#include "platform/text.h"

namespace quillet::quillet_coin {

PulseJournal::PulseJournal(std::filesystem::path path, SyncFile sync_file)
    : path_(std::move(path)), sync_file_(sync_file ? std::move(sync_file) : SyncFile(::fdatasync)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path_.string());
  cut_torn_line();
  const auto existing = entries();
  if (!existing.empty()) newest_ = existing.back().seq;
}

PulseJournal::~PulseJournal() { ::close(fd_); }

void PulseJournal::cut_torn_line() {
  const std::string text = read_file(path_);
  if (text.empty() || text.back() == '\n') return;
  // The power went while the last entry was written: the next entry would
  // be appended to its remains and be unreadable with them.
  const std::size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  // With "1 5 6\n2 7" in the file the last newline is at index 5, so whole is 6 and "2 7" goes. A
  // file with no newline is cut to nothing.
  logging::warning("coin journal: cut the unfinished last entry {}", text::quote(text.substr(whole)));
  if (::ftruncate(fd_, static_cast<off_t>(whole)) < 0 || sync_file_(fd_) < 0)
    throw std::system_error(errno, std::generic_category(), "cut " + path_.string());
}

std::vector<Pulse> PulseJournal::entries() const {
  const std::string text = read_file(path_);
  std::vector<Pulse> out;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    std::istringstream line(text.substr(begin, end - begin));
    Pulse p;
    std::string rest;
    // A missing, non-numeric or fourth field makes the line unreadable; the entries after it are
    // still read.
    if (line >> p.seq >> p.ts_unix >> p.ts_ns && !(line >> rest))
      out.push_back(p);
    else
      logging::warning("coin journal: unreadable entry {} skipped", text.substr(begin, end - begin));
  }
  return out;
}

void PulseJournal::append(const Pulse& pulse) {
  const std::string line = std::to_string(pulse.seq) + " " + std::to_string(pulse.ts_unix) + " " +
                           std::to_string(pulse.ts_ns) + "\n";
  std::lock_guard lock(mutex_);
  std::size_t written = 0;
  // write may take just part of the line, so the loop goes on from there; newest_ moves only when
  // the whole line is in.
  while (written < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "write " + path_.string());
    written += static_cast<std::size_t>(n);
  }
  newest_ = pulse.seq;
}

void PulseJournal::sync() {
  if (sync_file_(fd_) < 0) throw std::system_error(errno, std::generic_category(), "sync " + path_.string());
}

void PulseJournal::compact(std::int64_t up_to) {
  {
    // The check and the truncation share one lock: an append between them would be erased with the
    // old entries.
    std::lock_guard lock(mutex_);
    if (newest_ != up_to) return;
    // With O_APPEND the next write lands at the new end, offset 0, so no gap is left.
    if (::ftruncate(fd_, 0) < 0) return warn_not_emptied();
  }
  // Synced without the lock: an append never waits for the disk.
  if (sync_file_(fd_) < 0) warn_not_emptied();
}

void PulseJournal::warn_not_emptied() const {
  // A journal that cannot be emptied only grows: its entries are recorded
  // and a replay skips them.
  logging::warning("coin journal: emptying {} failed: {}", path_.string(), std::strerror(errno));
}

}  // namespace quillet::quillet_coin
