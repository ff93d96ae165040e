#pragma once

// Formatting of minute counts and stored time stamps for the admin pages;
// the page handlers put the formatted text into their template context.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace quillet::quillet_admin {

// "1d 2h 30m"; null gives "—", 0 or less "0m". A fraction is dropped; a
// text holding a whole number is read as one.
std::string format_duration(const nlohmann::ordered_json& minutes);
// "YYYY-MM-DD HH:MM:SS" in the process's time zone; empty for null, 0, "",
// false, and anything that is not a whole number.
std::string _format_localtime(const nlohmann::ordered_json& ts_unix);
// Where one voucher came from, as the operator says it: "Coin sale",
// "Printed card"; an unknown source stays as stored.
std::string voucher_source_words(const std::string& source);
// What one voucher brought in: "₱20"; a printed card that carries no
// amount was sold by hand, at a price the box never learns.
std::string voucher_paid_words(const std::string& source, std::int64_t paid_pesos);

}  // namespace quillet::quillet_admin
