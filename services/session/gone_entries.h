#pragma once

// When a pass first found the present device of an active voucher or
// grant without its set entry.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/db.h"
#include "session/presence.h"

namespace quillet::quillet_session {

// When this process's passes first found each present device of an active
// row without its set entry, for the entry record its row held then: a
// pass that cannot write (another process holds the database) still tells
// when the entry went, so that a loss found gone before its lease could
// run out counts from the last renewal, however late it is put on record.
// Rows are told apart by key_column (a voucher's code, a grant's id).
class GoneEntries {
 public:
  explicit GoneEntries(std::string key_column) : key_column_(std::move(key_column)) {}
  // Takes in one pass's readings of its active rows: the present devices
  // found without their entry are kept, from the first pass that found
  // them so, the others forgotten. A set that cannot be read counts as gone
  // for every device (a flushed ruleset takes it with it; taking a loss for
  // earlier than it was only ever bills less); a neighbour table that
  // cannot be read changes nothing.
  void note(const std::vector<db::Row>& active, const Presence& presence, std::int64_t now_ms);
  // When the device of the row was first found without the entry its row
  // records; now_ms when no pass found it so before.
  std::int64_t first_found(const db::Row& row, std::int64_t now_ms) const;

 private:
  struct Found {
    std::optional<std::int64_t> present_ms;
    std::optional<std::int64_t> lease_ends_ms;
    std::int64_t at_ms = 0;
  };
  std::string key_of(const db::Row& row) const { return row.get_text(key_column_).value_or(""); }

  std::string key_column_;
  std::map<std::string, Found> found_;
};

}  // namespace quillet::quillet_session
