#pragma once

// CSV records as the exports write them: comma-separated, CR LF after every
// record, quotes only where a field needs them.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quillet::quillet_admin {

using CsvCell = std::variant<std::string, std::int64_t>;

// One record with its CR LF. Text that a spreadsheet would run as a
// formula (first character =, +, -, @, tab or CR) gets a leading
// apostrophe; numbers are written bare and unchanged.
std::string csv_record(const std::vector<CsvCell>& cells);

}  // namespace quillet::quillet_admin
