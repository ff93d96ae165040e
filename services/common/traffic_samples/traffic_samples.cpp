/*
 * Stores traffic history at four resolutions in one SQLite table, where a row is identified by its
 * tier label and bucket start. Samples enter through record_sample at the finest tier,
 * rollup_and_prune derives the coarser tiers and deletes old rows, and query reads a single tier
 * back as chart points. The table has to exist first, so init comes before the other calls. Times
 * are made whole outside the try blocks, so a bad time throws while a database error is only
 * logged.
 */
#include "traffic_samples/traffic_samples.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"

namespace quillet::traffic_samples {
namespace {

const logging::Logger log("traffic_samples");

// A number made whole by dropping its fraction; throws for NaN, infinity
// and values beyond the 64-bit range.
std::int64_t whole(double value) {
  // The limits lie just inside the int64 range of about 9.223e18 either way, because converting a
  // double beyond that range is undefined behaviour.
  const double t = std::trunc(value);
  if (!std::isfinite(t) || t < -9.2e18 || t > 9.2e18)
    throw std::invalid_argument(fmt::format("not a whole number: {}", value));
  return static_cast<std::int64_t>(t);
}

std::int64_t whole_seconds(std::optional<double> now) { return now ? whole(*now) : clock::now(); }

const Tier& tier_named(std::string_view label) {
  for (const auto& t : TIERS)
    if (t.label == label) return t;
  throw std::logic_error("unknown tier");
}

std::string_view display_of(std::string_view label) {
  for (const auto& l : TIER_LABELS)
    if (l.label == label) return l.display;
  return {};
}

// In the update part a bare column is the stored row and excluded is the new sample, so bytes add
// up while the gauges are overwritten. The placeholders must keep the order of the Params in
// record_sample.
constexpr const char* UPSERT_SQL =
    "INSERT INTO traffic_samples "
    "(bucket, ts_unix, rx_bytes, tx_bytes, clients_max, cpu_pct, temp_c, conntrack) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (bucket, ts_unix) DO UPDATE SET "
    "rx_bytes = rx_bytes + excluded.rx_bytes, "
    "tx_bytes = tx_bytes + excluded.tx_bytes, "
    "clients_max = MAX(clients_max, excluded.clients_max), "
    "cpu_pct = excluded.cpu_pct, "
    "temp_c = excluded.temp_c, "
    "conntrack = excluded.conntrack";

// Labels and size come from the fixed chain, never from outside.
std::string rollup_sql(std::string_view destination, std::string_view source, std::int64_t size) {
  // Integer division finds the bucket: with size 300, a row at 719 gives 719 / 300 * 300 = 600. A
  // bucket without source rows forms no group, so a destination row already there stays as it is.
  // Replacing instead of adding lets the same window be rolled up repeatedly without counting
  // bytes twice.
  return fmt::format(
      "INSERT OR REPLACE INTO traffic_samples "
      "(bucket, ts_unix, rx_bytes, tx_bytes, clients_max, cpu_pct, temp_c, conntrack) "
      "SELECT '{0}', (ts_unix / {2}) * {2}, SUM(rx_bytes), SUM(tx_bytes), MAX(clients_max), "
      "AVG(cpu_pct), MAX(temp_c), MAX(conntrack) "
      "FROM traffic_samples WHERE bucket = '{1}' AND ts_unix >= ? AND ts_unix < ? "
      "GROUP BY ts_unix / {2}",
      destination, source, size);
}

}  // namespace

std::int64_t _align(double ts, std::int64_t size) {
  const std::int64_t t = whole(ts);
  // C++ division rounds toward zero, so a negative time inside a bucket needs one step down: -1
  // with size 60 gives q = 0, then -1, and the result -60.
  std::int64_t q = t / size;
  if (t % size != 0 && t < 0) --q;
  return q * size;
}

void init() {
  try {
    auto conn = db::open_db(false);
    conn->executescript(SCHEMA_SQL);
    conn->commit();
  } catch (const std::exception& e) {
    log.warning("traffic_samples init failed: {}", e.what());
  }
}

void record_sample(std::int64_t rx_delta, std::int64_t tx_delta, std::int64_t clients, double cpu_pct,
                   double temp_c, std::int64_t conntrack, std::optional<double> now) {
  const std::int64_t ts = whole_seconds(now);
  const std::int64_t slot = _align(static_cast<double>(ts), TIERS[0].bucket_secs);
  const std::int64_t rx = std::max<std::int64_t>(0, rx_delta);
  const std::int64_t tx = std::max<std::int64_t>(0, tx_delta);
  try {
    // The gauges are converted inside the try, so a NaN cpu_pct costs this one sample and a log
    // line instead of throwing to the caller.
    const db::Params params{std::string(TIERS[0].label), slot, rx, tx, clients, whole(cpu_pct), whole(temp_c),
                            conntrack};
    auto conn = db::open_db(false);
    conn->execute(UPSERT_SQL, params);
    conn->commit();
  } catch (const std::exception& e) {
    log.debug("record_sample failed: {}", e.what());
  }
}

void rollup_and_prune(std::optional<double> now) {
  const std::int64_t ts = whole_seconds(now);
  try {
    auto conn = db::open_db(false);
    // The chain must run from fine to coarse, since h1 reads the m5 rows written a moment earlier
    // in this loop.
    for (const auto& link : ROLLUP_CHAIN) {
      const std::int64_t size = tier_named(link.destination).bucket_secs;
      // At 12:07:30 with size 300 the current bucket starts at 12:05, so latest_complete is 12:00
      // and since is 11:30. The upper bound passed below, 12:05, is exclusive and keeps the
      // unfinished bucket out.
      const std::int64_t latest_complete = _align(static_cast<double>(ts), size) - size;
      const std::int64_t since = latest_complete - 6 * size;
      conn->execute(rollup_sql(link.destination, link.source, size), {since, latest_complete + size});
    }
    // Pruning follows the roll-up, so source rows are read before they can be deleted.
    for (const auto& tier : TIERS)
      conn->execute("DELETE FROM traffic_samples WHERE bucket = ? AND ts_unix < ?",
                    {std::string(tier.label), ts - tier.retention_secs});
    conn->commit();
  } catch (const std::exception& e) {
    log.debug("rollup_and_prune failed: {}", e.what());
  }
}

TrafficSeries query(const std::string& range_key, std::optional<double> now) {
  const Range* range = &RANGES[0];
  for (const auto& r : RANGES)
    if (r.key == range_key) range = &r;
  const std::int64_t size = tier_named(range->tier).bucket_secs;
  const std::int64_t to = whole_seconds(now);
  const std::int64_t since = to - range->span_secs;

  // The frame is filled before the database is touched, so a failed read still returns the range,
  // times and resolution with no points and zero totals.
  TrafficSeries series;
  series.range = range_key;
  series.bucket_secs = size;
  series.from_ts = since;
  series.to_ts = to;
  series.span_secs = range->span_secs;
  series.resolution = std::string(display_of(range->tier));

  std::vector<db::Row> rows;
  try {
    auto conn = db::open_db(true);
    rows = conn->execute(
                   "SELECT ts_unix, rx_bytes, tx_bytes, clients_max, cpu_pct, temp_c, conntrack "
                   "FROM traffic_samples WHERE bucket = ? AND ts_unix >= ? ORDER BY ts_unix ASC",
                   {std::string(range->tier), since})
               .fetchall();
  } catch (const std::exception& e) {
    log.debug("history query failed: {}", e.what());
    return series;
  }

  const auto kbps = [size](std::int64_t bytes) {
    // Bytes become kilobits per second over the whole bucket, fraction dropped: 750000 bytes in 60
    // s give 100, and 7499 bytes give 0.
    return static_cast<std::int64_t>(std::trunc(static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(size)));
  };
  for (const auto& row : rows) {
    const std::int64_t rx = row[1].as_int().value_or(0);
    const std::int64_t tx = row[2].as_int().value_or(0);
    series.total_rx_bytes += rx;
    series.total_tx_bytes += tx;
    series.points.push_back({row[0].as_int().value_or(0), kbps(rx), kbps(tx), row[3].as_int().value_or(0),
                             row[4].as_int().value_or(0), row[5].as_int().value_or(0)});
  }
  return series;
}

}  // namespace quillet::traffic_samples
