#pragma once

// Small helpers the monitoring readers share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::quillet_admin {

// absolute ("/proc/stat") below root.
std::filesystem::path _under_root(const std::string& root, std::string_view absolute);
// A whole decimal number and nothing else.
std::optional<std::int64_t> _parse_int(std::string_view field);
// Fields separated by runs of white space.
std::vector<std::string> _fields(std::string_view line);
// A file holding one integer (white space around it allowed).
std::optional<std::int64_t> _read_int_file(const std::filesystem::path& file);
// The monotonic clock (replaceable in tests) in fractional seconds.
double _monotonic_seconds();
// Nearest integer, ties to even (the default rounding mode).
std::int64_t _round_half_even(double value);
// Elements of the firewall's authorized_macs set over nfnetlink; throws
// fw_rules::NetlinkError when the set cannot be read (no table yet).
std::int64_t _authorized_set_size();

}  // namespace quillet::quillet_admin
