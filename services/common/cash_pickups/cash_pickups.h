#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::cash_pickups {

// ---- Ledger --------------------------------------------------------------

// Device key of the box's own coin slot; a remote unit's slot is "vlan:<n>".
inline constexpr const char* OPI_KEY = "opi";

// Same statements as the state database's schema script, so whichever runs
// first creates the table and index.
inline constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS cash_pickups (
    id              INTEGER PRIMARY KEY AUTOINCREMENT,
    device_key      TEXT NOT NULL,
    collected_at    INTEGER NOT NULL,
    period_from     INTEGER NOT NULL,
    expected_coins  INTEGER NOT NULL DEFAULT 0,
    expected_pesos  INTEGER NOT NULL DEFAULT 0,
    odo_coins       INTEGER NOT NULL DEFAULT 0,
    odo_pesos       INTEGER NOT NULL DEFAULT 0,
    odo_custom      INTEGER NOT NULL DEFAULT 0,
    odo_sales       INTEGER NOT NULL DEFAULT 0,
    counted_coins   INTEGER,
    note            TEXT NOT NULL DEFAULT '',
    created_at      INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cash_pickups_device
    ON cash_pickups(device_key, collected_at DESC);
)sql";

// Longest note stored, in characters (code points).
inline constexpr std::size_t NOTE_MAX_CHARS = 200;

// The sales totals of one coin box.
struct CoinBoxTotals {
  std::int64_t coins = 0;         // coins that went into the box
  std::int64_t coin_pesos = 0;    // pesos of those coin sales
  std::int64_t custom_pesos = 0;  // pesos of custom vouchers that brought no coin
  std::int64_t sales = 0;         // number of sales counted

  bool operator==(const CoinBoxTotals&) const = default;
};

// The newest collection of one box.
struct CollectionRecord {
  std::int64_t id = 0;
  std::int64_t collected_at = 0;
  std::int64_t expected_coins = 0;
  std::optional<std::int64_t> counted_coins;
  std::string note;
  CoinBoxTotals odometer;

  bool operator==(const CollectionRecord&) const = default;
};

// One past collection as the history lists it.
struct CollectionHistoryRow {
  std::int64_t id = 0;
  std::string device_key;
  std::int64_t collected_at = 0;
  std::int64_t period_from = 0;
  std::int64_t expected_coins = 0;
  std::int64_t expected_pesos = 0;
  std::optional<std::int64_t> counted_coins;
  std::optional<std::int64_t> variance;  // counted minus expected, when counted
  std::string note;

  bool operator==(const CollectionHistoryRow&) const = default;
};

// A failure of this library, with its short machine reason.
class CashPickupsError : public std::runtime_error {
 public:
  CashPickupsError(std::string reason, const std::string& message)
      : std::runtime_error(message), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// "opi" for no VLAN, else "vlan:" and the VLAN in decimal. The text form
// takes a decimal integer with white space around it and throws
// CashPickupsError("bad_vlan") for anything else.
std::string device_key_for_vlan(std::optional<std::int64_t> vlan);
std::string device_key_for_vlan(std::int64_t vlan);
std::string device_key_for_vlan(std::string_view vlan);

// Creates the table and index when missing. Never throws; failures are logged.
void init();

// The box's newest collection; no value when never collected or when the
// read failed.
std::optional<CollectionRecord> last_collection(const std::string& device_key);

// Records one emptying of a box and returns the new row's id; no value on
// failure. `expected` and `odometer` are stored as the caller took them.
std::optional<std::int64_t> record_collection(const std::string& device_key, const CoinBoxTotals& expected,
                                              const CoinBoxTotals& odometer,
                                              std::optional<std::int64_t> counted_coins = std::nullopt,
                                              const std::optional<std::string>& note = std::string(),
                                              std::optional<std::int64_t> now = std::nullopt);

// Past collections, newest first; all boxes when device_key is empty or has
// no value. A negative limit lists every row. Empty on failure.
std::vector<CollectionHistoryRow> history(const std::optional<std::string>& device_key = std::nullopt,
                                          std::int64_t limit = 100);

// ---- Totals and the list of boxes ----------------------------------------

// One coin box as the collections page lists it.
struct CoinBoxEntry {
  std::string device_key;
  std::optional<std::int64_t> vlan;    // no value for the own slot
  std::string label;
  std::optional<bool> centralized;     // no value for the own slot
  bool uses_grants = false;
  CoinBoxTotals uncollected;
  CoinBoxTotals lifetime;
  std::optional<CollectionRecord> last_collection;
  std::int64_t collecting_since = 0;   // collected_at of last_collection, 0 if none

  bool operator==(const CoinBoxEntry&) const = default;
};

// The own slot first, then one entry per remote unit by ascending VLAN.
// Never throws: an unreadable database gives the own slot with zeros.
std::vector<CoinBoxEntry> list_devices();

CoinBoxTotals lifetime_totals(std::optional<std::int64_t> vlan, bool centralized);
// Sales since `last`; a caller already holding the lifetime totals passes
// them to spare a second identical query. Each field is clamped at 0.
CoinBoxTotals uncollected_totals(std::optional<std::int64_t> vlan, bool centralized,
                                 const std::optional<CollectionRecord>& last,
                                 const std::optional<CoinBoxTotals>& lifetime = std::nullopt);

// ---- Internal, exposed for tests ----------------------------------------

// The zero record; failures answer a copy of it.
inline constexpr CoinBoxTotals ZERO_TOTALS{};

// Sale time of a voucher row: a custom voucher sells at its first use,
// every other voucher at its creation.
inline constexpr const char* SALE_TS =
    "(CASE WHEN source='custom' THEN first_used_at ELSE created_at END)";

bool _uses_grants(std::optional<std::int64_t> vlan, bool centralized);
CoinBoxTotals _voucher_lifetime(std::optional<std::int64_t> vlan);
CoinBoxTotals _grant_totals(std::int64_t vlan, std::int64_t since = 0);

}  // namespace quillet::cash_pickups
