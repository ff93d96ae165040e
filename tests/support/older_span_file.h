#pragma once

// The span-clock file as the release before last left it: the boot's id and
// where the boot stands on the wall clock, without the run's start.

#include <cstdint>
#include <string>

namespace quillet::testkit {

// This boot's id, as the kernel names it.
std::string this_boot();
// Milliseconds of CLOCK_BOOTTIME: how long this boot has run.
std::int64_t since_boot_ms();

// Writes "<boot> <placement_ms>\n" in the span clock's file as its writer
// did: right after reading the wall clock at written_ms (the file's
// modification time), when the clock stood written_ms - placement_ms into
// the boot it placed.
void write_older_span_file(const std::string& boot, std::int64_t placement_ms, std::int64_t written_ms);

}  // namespace quillet::testkit
