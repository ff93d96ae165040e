/*
 * Joins cells into one record: text goes through formula defusing and then quoting, while integers
 * bypass both.
 */
#include "admin/pppoe_sales/csv.h"

#include <string_view>

namespace quillet::quillet_admin {
namespace {

std::string text_field(const std::string& value) {
  const bool formula = !value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos;
  // The apostrophe is added before the quoting test, so it lands inside the quotes: =1,2 holds a
  // comma and comes out as "'=1,2".
  const std::string cell = formula ? "'" + value : value;
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (const char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace

std::string csv_record(const std::vector<CsvCell>& cells) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ',';
    if (const auto* n = std::get_if<std::int64_t>(&cells[i]))
      line += std::to_string(*n);
    else
      line += text_field(std::get<std::string>(cells[i]));
  }
  return line + "\r\n";
}

}  // namespace quillet::quillet_admin
