#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

namespace quillet::quillet_coin {

// Accepted pulses land here before the database: a kill of the service
// between a pulse and its row loses nothing.
inline constexpr const char* PULSE_JOURNAL_PATH = "/var/lib/quillet/coin-pulses.journal";

// Puts what was written to fd on the disk, as fdatasync does (its result
// and errno); tests put a slow disk in its place.
using SyncFile = std::function<int(int fd)>;

// One accepted pulse. seq numbers every pulse the box ever accepted and is
// stored with its coin_events row, so a pulse is recorded at most once.
struct Pulse {
  std::int64_t seq = 0;
  std::int64_t ts_unix = 0;
  std::int64_t ts_ns = 0;
  bool operator==(const Pulse&) const = default;
};

// An append-only file of text lines "seq ts_unix ts_ns", emptied once every
// pulse in it has its row. Appends, syncs and compaction may come from
// different threads; an append never waits for a sync.
class PulseJournal {
 public:
  // Opens (or creates, mode 0600) the journal for appending and cuts an
  // unfinished last line back to the last whole one. Throws
  // std::system_error naming the path.
  explicit PulseJournal(std::filesystem::path path = PULSE_JOURNAL_PATH, SyncFile sync_file = {});
  ~PulseJournal();
  PulseJournal(const PulseJournal&) = delete;
  PulseJournal& operator=(const PulseJournal&) = delete;

  // Every whole entry, oldest first.
  std::vector<Pulse> entries() const;
  // Writes the entry without waiting for the disk. Throws std::system_error.
  void append(const Pulse& pulse);
  // Puts every entry appended before the call on the disk. Throws
  // std::system_error.
  void sync();
  // Empties the journal when up_to is its newest entry, so everything in it
  // is recorded; a pulse appended since keeps it as it is.
  void compact(std::int64_t up_to);

 private:
  void cut_torn_line();
  void warn_not_emptied() const;

  const std::filesystem::path path_;
  const SyncFile sync_file_;  // fdatasync when empty
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::int64_t newest_ = 0;
};

}  // namespace quillet::quillet_coin
