/*
 * Turns rate rows into the coin solver's records and a solved combination into JSON, with database
 * errors left to reach the caller.
 */
#include "portal/purchase_rates.h"

#include "platform/db.h"

namespace quillet::quillet_portal {

std::vector<voucher::Rate> _load_rates() {
  auto conn = db::open_db(true);
  std::vector<voucher::Rate> rates;
  // A column without a value becomes 0 or an empty name, so an incomplete row still yields a rate.
  for (const auto& row : db::get_active_rates(*conn))
    rates.emplace_back(row.get_int("coins").value_or(0), row.get_int("minutes").value_or(0),
                       row.get_int("validity_minutes").value_or(0), row.get_text("name").value_or(""),
                       /*active=*/true, row.get_int("locked").value_or(0) != 0);
  return rates;
}

nlohmann::ordered_json combo_json(const voucher::RateCombo& combo) {
  // An ordered_json keeps insertion order, so these assignments fix the key order.
  nlohmann::ordered_json out;
  out["minutes"] = combo.total_minutes;
  out["validity_minutes"] = combo.total_validity_minutes;
  out["summary"] = combo.summary;
  out["coins_used"] = combo.coins_used;
  out["coins_forfeited"] = combo.coins_forfeited;
  return out;
}

}  // namespace quillet::quillet_portal
