#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quillet::atomic_file {

struct Options {
  mode_t mode = 0644;
  // Temporary name: the target's name plus this suffix.
  std::string temp_suffix = ".tmp";
  // Give the file its mode after the move instead of at creation.
  bool mode_after_rename = false;
  // Leave the temporary file behind when the write fails.
  bool keep_temp_on_failure = false;
  // When set, writers in every process take turns on this lock file, so two
  // never share the temporary file. Without the lock file the write goes on.
  std::string lock_path;
};

// Writes content to the temporary file, flushes, syncs, sets the mode and
// moves it over target. The target keeps its old content on failure.
// Throws std::system_error naming the path.
void write(const std::filesystem::path& target, std::string_view content, const Options& options = {});

}  // namespace quillet::atomic_file
