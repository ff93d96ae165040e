/*
 * Keeps the operator's MAC-to-address bindings in one SQL table and gives callers plain
 * StaticLease values back. Writes bring MAC, address and label to one canonical form before a
 * connection is opened, so the unique indexes compare like with like. The database itself decides
 * on duplicates; its refusal is then turned into a short reason code. Reads don't throw on
 * database errors but fall back to an empty, zero or absent result. Each function opens its own
 * connection, and init() has to have created the table before a write can succeed.
 */
#include "static_leases/static_leases.h"

#include <algorithm>
#include <exception>

#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "settings_store/ipv4.h"

namespace quillet::static_leases {
namespace {

const logging::Logger log("common.static_leases");

// get() appends a WHERE clause to this text, so it must not end in an ORDER BY or a semicolon.
constexpr const char* SELECT_ALL = "SELECT id, mac, ip, label, created_at, updated_at FROM static_leases";
// Above 255, the highest octet, so leases whose address doesn't end in a number sort after the
// valid ones.
constexpr std::int64_t NON_NUMERIC_OCTET_KEY = 99999;

// Trimmed, then cut to LABEL_MAX_CHARS characters (never half a UTF-8 one).
std::string label_rule(std::string_view label) { return text::first_chars(text::strip(label), LABEL_MAX_CHARS); }

// What reaches the root-run dnsmasq file must be a real address.
std::string canonical_ip(std::string_view ip) {
  const auto address = settings_store::ipv4::parse_address(text::strip(ip));
  if (!address) throw ReservationError("invalid_ip");
  // Formatting the parsed value, rather than keeping the input, gives each address one spelling,
  // which the unique index on the ip text relies on.
  return settings_store::ipv4::format_address(*address);
}

StaticLease from_row(const db::Row& row) {
  // A NULL or unreadable column becomes 0 or an empty string, so one odd row doesn't make the
  // whole list fail.
  return StaticLease{
      .id = row.get_int("id").value_or(0),
      .mac = row.get_text("mac").value_or(""),
      .ip = row.get_text("ip").value_or(""),
      .label = row.get_text("label").value_or(""),
      .created_at = row.get_int("created_at").value_or(0),
      .updated_at = row.get_int("updated_at").value_or(0),
  };
}

std::int64_t octet_key(const std::string& ip) {
  const auto dot = ip.rfind('.');
  const auto number = text::read_int(dot == std::string::npos ? ip : std::string_view(ip).substr(dot + 1));
  return number ? number->value : NON_NUMERIC_OCTET_KEY;
}

// A unique-index refusal names its column; the MAC clash wins when the
// database could report either.
void rethrow_clash(const db::DbError& e, db::Connection& conn, const std::string& mac,
                   std::optional<std::int64_t> self_id) {
  const std::string message = e.what();
  // Returning normally means this was no duplicate; the caller then rethrows the original error.
  if (message.find("UNIQUE constraint failed") == std::string::npos) return;
  if (message.find("static_leases.mac") != std::string::npos) throw ReservationError("mac_taken");
  if (message.find("static_leases.ip") != std::string::npos) {
    // Ends the failed write's transaction before the connection is used for the lookup.
    conn.rollback();
    const auto other = conn.execute("SELECT id FROM static_leases WHERE mac = ?", {mac}).fetchone();
    // The database named only the ip column, so the MAC is looked up separately. On an update the
    // row being changed may already hold this MAC, and self_id keeps it from counting as a clash
    // with itself.
    if (other && (!self_id || other->get_int("id") != self_id)) throw ReservationError("mac_taken");
    throw ReservationError("ip_taken");
  }
}

// Readers can run before the admin first created the table (the LAN
// reconciliation at boot does): no table yet is no leases, not a fault.
bool missing_table(const std::exception& e) { return std::string_view(e.what()) == "no such table: static_leases"; }

}  // namespace

void init() {
  try {
    auto conn = db::open_db(false);
    // The schema uses IF NOT EXISTS throughout, so running this on every start leaves existing
    // leases alone.
    conn->executescript(SCHEMA_SQL);
    conn->commit();
  } catch (const std::exception& e) {
    log.warning("static_leases.init failed: {}", e.what());
  }
}

std::string normalise_mac(std::string_view raw) {
  // Lowered first, so the filter below needs to accept only 0-9 and a-f.
  const std::string lowered = text::to_lower(text::strip(raw));
  std::string hex;
  for (char c : lowered)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) hex += c;
  // Exactly twelve digits also keeps the two-character cuts below within the string.
  if (hex.size() != 12)
    throw std::invalid_argument("MAC address must have 12 hex digits (e.g. aa:bb:cc:dd:ee:ff), got " +
                                text::quote(raw));
  std::string mac;
  for (std::size_t i = 0; i < 12; i += 2) {
    if (i) mac += ':';
    mac += hex.substr(i, 2);
  }
  return mac;
}

std::vector<StaticLease> list_all() { return read_all().value_or(std::vector<StaticLease>{}); }

// An empty list means there are no leases, while no value means they could not be read. list_all()
// folds the two together, so a caller that would overwrite something with the result needs this
// one.
std::optional<std::vector<StaticLease>> read_all() {
  std::vector<StaticLease> leases;
  try {
    auto conn = db::open_db(true);
    const auto result = conn->execute(SELECT_ALL);
    for (const auto& row : result.fetchall()) leases.push_back(from_row(row));
  } catch (const std::exception& e) {
    if (missing_table(e)) return leases;
    log.warning("static_leases.list_all failed: {}", e.what());
    return std::nullopt;
  }
  std::stable_sort(leases.begin(), leases.end(),
                   [](const StaticLease& a, const StaticLease& b) { return octet_key(a.ip) < octet_key(b.ip); });
  return leases;
}

// No value stands for both an unknown id and a failed read; only the log tells them apart.
std::optional<StaticLease> get(std::int64_t reservation_id) {
  try {
    auto conn = db::open_db(true);
    const auto row = conn->execute(std::string(SELECT_ALL) + " WHERE id = ?", {reservation_id}).fetchone();
    if (!row) return std::nullopt;
    return from_row(*row);
  } catch (const std::exception& e) {
    if (!missing_table(e)) log.warning("static_leases.get({}) failed: {}", reservation_id, e.what());
    return std::nullopt;
  }
}

// Gives 0 on failure as well, without logging, so 0 doesn't prove that the table is empty.
std::int64_t count() {
  try {
    auto conn = db::open_db(true);
    const auto row = conn->execute("SELECT COUNT(*) FROM static_leases").fetchone();
    return row ? (*row)[0].as_int().value_or(0) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

std::int64_t add(std::string_view mac, std::string_view ip, std::string_view label) {
  // Checked outside the try block, so a bad MAC reaches the caller as std::invalid_argument and
  // not as a ReservationError.
  const std::string canonical_mac = normalise_mac(mac);
  const std::string address = canonical_ip(ip);
  const std::string clean_label = label_rule(label);
  const std::int64_t now = clock::now();
  try {
    auto conn = db::open_db(false);
    std::int64_t id = 0;
    // The inner try sits inside the connection's scope because rethrow_clash() still needs the
    // open connection.
    try {
      id = conn->execute("INSERT INTO static_leases(mac, ip, label, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                         {canonical_mac, address, clean_label, now, now})
               .lastrowid();
    } catch (const db::DbError& e) {
      rethrow_clash(e, *conn, canonical_mac, std::nullopt);
      throw;
    }
    conn->commit();
    return id;
  } catch (const ReservationError&) {
    // Reason codes pass through unlogged and unwrapped; without this clause the next one would
    // catch them too, as ReservationError is also a std::exception.
    throw;
  } catch (const std::exception& e) {
    log.error("static_leases.add({}, {}) failed: {}", mac, ip, e.what());
    std::throw_with_nested(ReservationError(e.what()));
  }
}

void update(std::int64_t reservation_id, std::string_view mac, std::string_view ip, std::string_view label) {
  const std::string canonical_mac = normalise_mac(mac);
  const std::string address = canonical_ip(ip);
  const std::string clean_label = label_rule(label);
  const std::int64_t now = clock::now();
  try {
    auto conn = db::open_db(false);
    std::int64_t changed = 0;
    try {
      // created_at is left out on purpose of the SET list, so it keeps the time of the add.
      changed = conn->execute("UPDATE static_leases SET mac = ?, ip = ?, label = ?, updated_at = ? WHERE id = ?",
                              {canonical_mac, address, clean_label, now, reservation_id})
                    .rowcount();
    } catch (const db::DbError& e) {
      rethrow_clash(e, *conn, canonical_mac, reservation_id);
      throw;
    }
    conn->commit();
    // The row count covers matched rows, so saving unchanged values still counts as 1 and only an
    // unknown id gives 0.
    if (changed == 0) throw ReservationError("not_found");
  } catch (const ReservationError&) {
    throw;
  } catch (const std::exception& e) {
    log.error("static_leases.update({}) failed: {}", reservation_id, e.what());
    std::throw_with_nested(ReservationError(e.what()));
  }
}

// False means either that no such lease existed or that the delete failed; the failure is logged.
bool delete_(std::int64_t reservation_id) {
  try {
    auto conn = db::open_db(false);
    const auto changed = conn->execute("DELETE FROM static_leases WHERE id = ?", {reservation_id}).rowcount();
    conn->commit();
    return changed > 0;
  } catch (const std::exception& e) {
    log.error("static_leases.delete({}) failed: {}", reservation_id, e.what());
    return false;
  }
}

}  // namespace quillet::static_leases
