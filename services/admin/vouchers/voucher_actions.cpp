/*
 * Issues, extends and revokes vouchers for the admin pages and answers with a redirect, plus an
 * audit entry once something was stored. Issuing and extending check the typed fields before a
 * connection is opened, so a bad field is refused without touching the database. The rows are then
 * written and committed on one connection; an exception on the way is logged and answered as a
 * server error. Extension and revocation update a row only while it still looks as it was read,
 * and revocation turns to the firewall after its commit.
 */
#include "admin/vouchers/voucher_actions.h"

#include <stdexcept>

#include "admin/vouchers/client_teardown.h"
#include "fw_rules/fw_rules.h"
#include "platform/checked.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "voucher/voucher.h"

namespace quillet::quillet_admin {
namespace {

constexpr const char* VOUCHERS_PAGE = "/vouchers";

// The row read again after an update that found it changed is read under
// this connection's write lock, so a second miss means something is wrong.
constexpr int CONDITIONAL_ATTEMPTS = 2;

ActionOutcome refuse(const char* key) { return error_outcome(VOUCHERS_PAGE, key); }

// Text made of blanks alone becomes empty here, which vouchers_custom takes as a request to draw a
// code.
std::string normalized_code(std::string_view code) { return text::to_upper(text::strip(code)); }

// Both issuing actions fill this by position, and six of the seven fields share one type, so a
// changed order would compile and store swapped numbers. The row stores the shelf life as a length
// and as an end, so expires_at must be created_at plus that length.
struct NewVoucher {
  std::string source;
  std::int64_t minutes;
  std::int64_t validity_minutes;
  std::int64_t shelf_life_minutes;
  std::int64_t created_at;
  std::int64_t expires_at;
  std::int64_t paid_pesos;
};

// first_used_at is left out and so stays null; vouchers_extend tells by that null that the
// validity has not begun.
void insert_voucher(db::Connection& conn, const std::string& code, const NewVoucher& v) {
  conn.execute(
      "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, shelf_life_minutes, "
      "created_at, expires_at, status, source, rate_combo_json, paid_pesos, paid_coins) "
      "VALUES (?, '', ?, 0, ?, ?, ?, ?, 'pending', ?, NULL, ?, 0)",
      {code, v.minutes, v.validity_minutes, v.shelf_life_minutes, v.created_at, v.expires_at, v.source,
       v.paid_pesos});
}

// Matches SQLite's message down to the column, so another kind of database error is not taken for
// a code clash and retried.
bool is_code_conflict(const db::DbError& e) {
  return std::string_view(e.what()).find("UNIQUE constraint failed: vouchers.code") != std::string_view::npos;
}

// A drawn code that another writer stored between the draw and the insert
// is drawn again; the vouchers already inserted stay in the transaction.
std::string insert_with_fresh_code(db::Connection& conn, const NewVoucher& v) {
  for (int attempt = 1;; ++attempt) {
    // The draw sits outside the try block: a generator that gives up ends the batch at once, and
    // only a clashing insert leads to another round.
    const std::string code = voucher::generate_unique_voucher_code(conn);
    try {
      insert_voucher(conn, code, v);
      return code;
    } catch (const db::DbError& e) {
      if (attempt >= BATCH_INSERT_ATTEMPTS || !is_code_conflict(e)) throw;
    }
  }
}

}  // namespace

ActionOutcome vouchers_custom(const CustomVoucherForm& form) {
  if (form.minutes <= 0) return refuse("invalid_minutes");
  if (form.validity_minutes < 0) return refuse("invalid_validity");
  if (form.paid_pesos < 0) return refuse("invalid_price");
  // Zero means "as long as the minutes": 60 minutes with validity 0 get a validity of 60. A
  // shorter validity, such as 30 for 60 minutes, is kept as typed.
  const std::int64_t validity = form.validity_minutes == 0 ? form.minutes : form.validity_minutes;
  if (form.shelf_life_minutes < 0) return refuse("invalid_shelf");
  const std::int64_t shelf = form.shelf_life_minutes == 0 ? CUSTOM_SHELF_LIFE_MINUTES : form.shelf_life_minutes;
  const std::string custom_code = normalized_code(form.code);
  if (!custom_code.empty() && !voucher::is_valid_custom_code(custom_code)) return refuse("code_invalid");

  std::string code;
  try {
    auto conn = db::open_db(false);
    if (!custom_code.empty()) {
      // The look-up ignores the status, so the code of a revoked or expired voucher stays taken
      // while its row exists.
      if (conn->execute("SELECT 1 FROM vouchers WHERE code = ?", {custom_code}).fetchone()) return refuse("code_taken");
      code = custom_code;
    } else {
      code = voucher::generate_unique_voucher_code(*conn);
    }
    // One clock reading serves both created_at and the end, which keeps them exactly the shelf
    // life apart: 10080 minutes put the end 604800 seconds later. The sum is made inside the try
    // block because it throws on overflow, and the catch below answers that as server.
    const std::int64_t now = clock::now();
    insert_voucher(*conn, code,
                   {"custom", form.minutes, validity, shelf, now, checked::minutes_after(now, shelf), form.paid_pesos});
    conn->commit();
  } catch (const std::exception& e) {
    logging::error_with_trace(std::string("vouchers_custom failed: ") + e.what(), e);
    return refuse("server");
  }
  logging::info("custom voucher {} issued: ₱{}, {} min / {} val (sale records on first use)", code, form.paid_pesos,
                form.minutes, validity);
  auto outcome = flash_outcome(VOUCHERS_PAGE, "custom_created",
                               AuditEntry{"voucher.custom", "voucher", code,
                                          {{"paid_pesos", form.paid_pesos},
                                           {"minutes", form.minutes},
                                           {"validity_minutes", validity}}});
  outcome.query.emplace_back("code", code);
  return outcome;
}

ActionOutcome vouchers_batch(const BatchVoucherForm& form) {
  if (form.quantity < 1 || form.quantity > MAX_BATCH_QUANTITY) return refuse("invalid_quantity");
  if (form.minutes <= 0) return refuse("invalid_minutes");
  if (form.validity_minutes < 0) return refuse("invalid_validity");
  const std::int64_t validity = form.validity_minutes == 0 ? form.minutes : form.validity_minutes;
  if (form.shelf_life_minutes < 0) return refuse("invalid_shelf");
  const std::int64_t shelf = form.shelf_life_minutes == 0 ? BATCH_SHELF_LIFE_MINUTES : form.shelf_life_minutes;
  // A negative face value counts as 0 instead of being refused. It reaches only the log and the
  // print sheet; the rows store 0 in paid_pesos.
  const std::int64_t face_value = std::max<std::int64_t>(form.face_value_pesos, 0);

  std::vector<std::string> codes;
  try {
    const std::int64_t now = clock::now();
    const NewVoucher v{"batch", form.minutes, validity, shelf, now, checked::minutes_after(now, shelf), 0};
    auto conn = db::open_db(false);
    // The inserts share one uncommitted transaction, so an exception at voucher 37 of 50 leaves
    // none of the first 36 stored.
    for (std::int64_t i = 0; i < form.quantity; ++i) codes.push_back(insert_with_fresh_code(*conn, v));
    conn->commit();
  } catch (const std::exception& e) {
    logging::error_with_trace(std::string("vouchers_batch failed: ") + e.what(), e);
    return refuse("server");
  }
  logging::info("voucher batch: {} generated ({} min / {} val, face ₱{}) — inventory, no sale", codes.size(),
                form.minutes, validity, face_value);

  std::string code_list;
  for (const auto& code : codes) code_list += (code_list.empty() ? "" : ",") + code;
  const auto count = static_cast<std::int64_t>(codes.size());
  return {"/vouchers/print",
          {{"codes", code_list}, {"price", std::to_string(face_value)}},
          AuditEntry{"voucher.batch", "voucher", std::to_string(count) + " vouchers",
                     {{"count", count}, {"minutes", form.minutes}, {"validity_minutes", validity}}}};
}

ActionOutcome vouchers_extend(std::string_view raw_code, const ExtendVoucherForm& form) {
  const std::string code = normalized_code(raw_code);
  if (form.minutes <= 0) return refuse("invalid_minutes");
  if (form.validity_minutes < 0) return refuse("invalid_validity");
  if (form.paid_pesos < 0) return refuse("invalid_price");
  const std::int64_t added_validity = form.validity_minutes == 0 ? form.minutes : form.validity_minutes;
  const std::int64_t now = clock::now();

  try {
    auto conn = db::open_db(false);
    for (int attempt = 1;; ++attempt) {
      const auto row = conn->execute(
                               "SELECT minutes_total, minutes_used, validity_minutes, first_used_at, expires_at, "
                               "status, paid_pesos FROM vouchers WHERE code = ?",
                               {code})
                           .fetchone();
      if (!row) return refuse("extend_not_found");
      const std::string status = row->get_text("status").value_or("");
      // A null status was read as empty text and is refused here too. Leaving in a second round
      // loses nothing, as the first update matched no row.
      if (status != "active" && status != "paused" && status != "pending") return refuse("extend_bad_status");

      const std::int64_t expires_at = row->get_int("expires_at").value_or(0);
      const std::int64_t new_total = checked::add(row->get_int("minutes_total").value_or(0), form.minutes);
      std::int64_t new_validity = checked::add(row->get_int("validity_minutes").value_or(0), added_validity);
      std::int64_t new_expires = expires_at;
      // Without a first use, expires_at is still the last moment to start the voucher, so it stays
      // put and only the stored validity grows, for example from 60 to 105 with 45 added.
      if (const auto first_used = row->get_int("first_used_at")) {
        new_expires = checked::minutes_after(expires_at, added_validity);
        const std::int64_t remaining =
            std::max<std::int64_t>(checked::sub(new_total, row->get_int("minutes_used").value_or(0)), 0);
        // The later of two ends wins: the old end plus the added validity, or now plus the minutes
        // still unused. Say the end is 200 seconds ahead, 50 of 60 minutes are used and 30 are
        // added to both: the first gives now + 2000, the second, for 40 minutes, now + 2400.
        const std::int64_t fitting_end = checked::minutes_after(now, remaining);
        if (new_expires < fitting_end) {
          new_expires = fitting_end;
          // The stored validity has to cover the moved end, counted from the first use, so it is
          // rounded up: 9400 seconds give (9400 + 59) / 60 = 157, where plain division would give
          // 156.
          new_validity = checked::add(checked::sub(new_expires, *first_used), 59) / 60;
        }
      }
      const std::int64_t new_paid = checked::add(row->get_int("paid_pesos").value_or(0), form.paid_pesos);
      // minutes_used is not part of the update, so usage counted since the read is not
      // overwritten.
      const auto updated = conn->execute(
          "UPDATE vouchers SET minutes_total = ?, validity_minutes = ?, expires_at = ?, paid_pesos = ? "
          "WHERE code = ? AND status = ? AND expires_at = ?",
          {new_total, new_validity, new_expires, new_paid, code, status, expires_at});
      if (updated.rowcount() == 1) break;
      if (attempt >= CONDITIONAL_ATTEMPTS) throw std::runtime_error("voucher " + code + " kept changing");
    }
    conn->commit();
  } catch (const std::exception& e) {
    logging::error_with_trace(std::string("vouchers_extend failed: ") + e.what(), e);
    return refuse("server");
  }
  logging::info("admin extend {}: +{} min / +{} val / ₱{}", code, form.minutes, added_validity, form.paid_pesos);
  auto outcome = flash_outcome(VOUCHERS_PAGE, "extended",
                               AuditEntry{"voucher.extend", "voucher", code,
                                          {{"minutes", form.minutes},
                                           {"validity_minutes", added_validity},
                                           {"paid_pesos", form.paid_pesos}}});
  outcome.query.emplace_back("code", code);
  return outcome;
}

ActionOutcome vouchers_revoke(std::string_view raw_code) {
  const std::string code = normalized_code(raw_code);
  std::string stored_mac;
  std::string client_ip;
  std::string prior_status;
  try {
    auto conn = db::open_db(false);
    for (int attempt = 1;; ++attempt) {
      const auto row =
          conn->execute("SELECT code, mac, status, client_ip FROM vouchers WHERE code = ?", {code}).fetchone();
      if (!row) return refuse("not_found");
      prior_status = row->get_text("status").value_or("");
      if (prior_status == "expired") return refuse("already_expired");
      if (prior_status == "revoked") return refuse("already_revoked");
      stored_mac = row->get_text("mac").value_or("");
      client_ip = text::strip(row->get_text("client_ip").value_or(""));
      // Minutes, end and MAC stay in the row as a record. If the status changed since the read,
      // the update misses and the next round may refuse instead, for instance because the voucher
      // has expired.
      const auto updated = conn->execute(
          "UPDATE vouchers SET status='revoked', last_seen_at=? WHERE code=? AND status=?",
          {clock::span_now(), code, prior_status});
      if (updated.rowcount() == 1) break;
      if (attempt >= CONDITIONAL_ATTEMPTS) throw std::runtime_error("voucher " + code + " kept changing");
    }
    conn->commit();
    // Only after the commit: a device is never cut off for a revocation
    // that was not stored. What another active voucher or grant holds (the
    // same device, or its address) keeps its access.
    const std::string mac = text::to_lower(stored_mac);
    // This voucher is already revoked and no longer counts as a holder, so a true answer comes
    // from something else. It spares the firewall entry as well as the mark rule and class below.
    const bool mac_held = voucher::mac_held(*conn, mac);
    if (!mac.empty() && !mac_held) {
      try {
        // A failure here is only a warning: the revocation is committed, and an exception reaching
        // the outer catch would report server for a voucher that is in fact revoked.
        fw_rules::remove_authorized_mac(mac, client_ip.empty() ? std::nullopt : std::optional(client_ip));
      } catch (const std::exception& e) {
        logging::warning("nft remove failed for {} on revoke: {}", mac, e.what());
      }
    }
    // The session service never looks at a revoked voucher again, so
    // nothing else would take its mark rule and shaping class away.
    if (!client_ip.empty() && !mac_held && !voucher::address_held(*conn, client_ip))
      for (const auto& failure : remove_client_shaping(client_ip))
        logging::warning("{} remove failed for {} on revoke: {}", failure.step, client_ip, failure.error);
    conn->close();
  } catch (const std::exception& e) {
    logging::error_with_trace(std::string("vouchers_revoke failed: ") + e.what(), e);
    return refuse("server");
  }
  logging::info("voucher {} revoked by admin", code);
  // The audit keeps the MAC in its stored spelling, not the lower-case form used for the firewall,
  // and null when no device was bound.
  return flash_outcome(VOUCHERS_PAGE, "revoked",
                       AuditEntry{"voucher.revoke", "voucher", code,
                                  {{"mac", stored_mac.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(stored_mac)},
                                   {"prior_status", prior_status}}});
}

}  // namespace quillet::quillet_admin
