#pragma once

// Tiered history of the box's WAN traffic and health in the state
// database's table traffic_samples. Only the 1-minute tier is written per
// sample; the coarser tiers are rolled up from it, and every tier is pruned
// to its retention, so the table stays near a fixed size (the box's storage
// wears by writes). Every operation is best effort: database failures are
// logged and never reach the caller.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::traffic_samples {

inline constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS traffic_samples (
    bucket      TEXT    NOT NULL,
    ts_unix     INTEGER NOT NULL,
    rx_bytes    INTEGER NOT NULL DEFAULT 0,
    tx_bytes    INTEGER NOT NULL DEFAULT 0,
    clients_max INTEGER NOT NULL DEFAULT 0,
    cpu_pct     INTEGER NOT NULL DEFAULT 0,
    temp_c      INTEGER NOT NULL DEFAULT 0,
    conntrack   INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (bucket, ts_unix)
);
)sql";

struct Tier {
  std::string_view label;
  std::int64_t bucket_secs;
  std::int64_t retention_secs;
};

// In pruning order.
inline constexpr std::array<Tier, 4> TIERS = {{
    {"m1", 60, 10800},
    {"m5", 300, 172800},
    {"h1", 3600, 1209600},
    {"d1", 86400, 5184000},
}};

struct TierLabel {
  std::string_view label;
  std::string_view display;  // resolution text of a chart series
};

inline constexpr std::array<TierLabel, 4> TIER_LABELS = {{
    {"m1", "1 minute"}, {"m5", "5 minutes"}, {"h1", "1 hour"}, {"d1", "1 day"}}};

struct RollupLink {
  std::string_view destination;
  std::string_view source;
};

inline constexpr std::array<RollupLink, 3> ROLLUP_CHAIN = {{{"m5", "m1"}, {"h1", "m5"}, {"d1", "h1"}}};

struct Range {
  std::string_view key;
  std::string_view tier;
  std::int64_t span_secs;
};

inline constexpr std::array<Range, 5> RANGES = {{
    {"1h", "m1", 3600},
    {"6h", "m5", 21600},
    {"24h", "m5", 86400},
    {"7d", "h1", 604800},
    {"30d", "d1", 2592000},
}};

struct TrafficPoint {
  std::int64_t ts = 0;
  std::int64_t down_kbps = 0;
  std::int64_t up_kbps = 0;
  std::int64_t clients = 0;
  std::int64_t cpu_pct = 0;
  std::int64_t temp_c = 0;

  bool operator==(const TrafficPoint&) const = default;
};

struct TrafficSeries {
  std::string range;
  std::int64_t bucket_secs = 0;
  std::vector<TrafficPoint> points;
  std::int64_t from_ts = 0;
  std::int64_t to_ts = 0;
  std::int64_t span_secs = 0;
  std::string resolution;
  std::int64_t total_rx_bytes = 0;
  std::int64_t total_tx_bytes = 0;
};

// Creates the table when it is missing.
void init();

// Adds one sample to the current 1-minute bucket. Bytes of a second sample
// in the same minute add up, the peak client count never goes down, and the
// other gauges take the latest value. A negative delta (a counter reset on
// the caller's side) is stored as 0. now: Unix seconds, the current time
// when absent; a value that is not a finite number throws
// std::invalid_argument.
void record_sample(std::int64_t rx_delta, std::int64_t tx_delta, std::int64_t clients = 0, double cpu_pct = 0,
                   double temp_c = 0, std::int64_t conntrack = 0, std::optional<double> now = std::nullopt);

// Recomputes the 7 newest complete buckets of each coarse tier from the
// next finer one, then deletes rows past each tier's retention.
void rollup_and_prune(std::optional<double> now = std::nullopt);

// Start of the bucket of size that holds ts (fraction of ts dropped).
std::int64_t _align(double ts, std::int64_t size);

// The chart series of one range; an unknown key is served as "1h" but keeps
// its own text in range. Never reports a database failure.
TrafficSeries query(const std::string& range_key = "1h", std::optional<double> now = std::nullopt);

}  // namespace quillet::traffic_samples
