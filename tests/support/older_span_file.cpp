/*
 * Plants a one-line span-clock file with a chosen modification time, and supplies the kernel's
 * boot id and boot-time clock.
 */
#include "older_span_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/clock.h"

namespace quillet::testkit {

std::string this_boot() {
  std::string id;
  std::ifstream("/proc/sys/kernel/random/boot_id") >> id;
  return id;
}

std::int64_t since_boot_ms() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void write_older_span_file(const std::string& boot, std::int64_t placement_ms, std::int64_t written_ms) {
  std::filesystem::create_directories(std::filesystem::path(clock::SPAN_CLOCK_PATH).parent_path());
  // The temporary stream closes at the semicolon; a write after utimensat would replace the
  // planted time.
  std::ofstream(clock::SPAN_CLOCK_PATH, std::ios::trunc) << boot << ' ' << placement_ms << '\n';
  // Rounds towards minus infinity, as tv_nsec must not be negative: -1500 ms gives s = -2 and
  // 500000000 ns.
  const std::int64_t s = written_ms / 1000 - (written_ms % 1000 < 0);
  const timespec at{s, static_cast<long>(written_ms - s * 1000) * 1000000};
  const timespec times[2] = {at, at};
  if (::utimensat(AT_FDCWD, clock::SPAN_CLOCK_PATH, times, 0) != 0)
    throw std::runtime_error(std::string("cannot stamp ") + clock::SPAN_CLOCK_PATH);
}

}  // namespace quillet::testkit
