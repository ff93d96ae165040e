#pragma once

// The voucher form actions: custom issue, batch issue, extension and
// revocation. Each validates, writes on one connection that it always
// closes, logs, and hands back the redirect and the audit row to write.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "admin/vouchers/action.h"

namespace quillet::quillet_admin {

inline constexpr std::int64_t CUSTOM_SHELF_LIFE_MINUTES = 10080;
inline constexpr std::int64_t BATCH_SHELF_LIFE_MINUTES = 43200;
inline constexpr std::int64_t MAX_BATCH_QUANTITY = 100;
// Inserts of one batch voucher before a code taken by another writer in
// the meantime fails the batch.
inline constexpr int BATCH_INSERT_ATTEMPTS = 5;

struct CustomVoucherForm {
  std::int64_t minutes = 0;
  std::int64_t validity_minutes = 0;
  std::int64_t shelf_life_minutes = 0;
  std::int64_t paid_pesos = 0;
  std::string code;
};
ActionOutcome vouchers_custom(const CustomVoucherForm& form);

struct BatchVoucherForm {
  std::int64_t quantity = 0;
  std::int64_t minutes = 0;
  std::int64_t validity_minutes = 0;
  std::int64_t shelf_life_minutes = 0;
  std::int64_t face_value_pesos = 0;
};
// All vouchers of the batch are stored in one transaction, or none. A
// stored batch is answered with its print sheet's address (the new codes
// and the face value), so a reload prints again instead of issuing more.
ActionOutcome vouchers_batch(const BatchVoucherForm& form);

struct ExtendVoucherForm {
  std::int64_t minutes = 0;
  std::int64_t validity_minutes = 0;
  std::int64_t paid_pesos = 0;
};
// The update only lands on the row as it was read (same status and end);
// a voucher that changed in between is read again and judged anew.
ActionOutcome vouchers_extend(std::string_view code, const ExtendVoucherForm& form);

// The update only lands on the status that was read; after the commit the
// bound MAC leaves the firewall's authorized set, and the stored address
// loses its mark rule and shaping class.
ActionOutcome vouchers_revoke(std::string_view code);

}  // namespace quillet::quillet_admin
