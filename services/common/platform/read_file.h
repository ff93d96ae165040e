#pragma once

#include <filesystem>
#include <string>

namespace quillet {

// The whole file as bytes. Throws std::system_error whose text starts with
// the path; a read error never yields a short text.
std::string read_file(const std::filesystem::path& path);

}  // namespace quillet
