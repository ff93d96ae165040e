/*
 * Runs tables of time-stamped pulses through the debouncer and compares each verdict with the
 * expected one. Time comes only from the tables, so the boundaries are tested to the nanosecond
 * without sleeping. The helpers build long accepted runs, to which a case appends the pulses it is
 * about.
 */
#include "coin/debouncer.h"

#include <gtest/gtest.h>

#include <vector>

using quillet::quillet_coin::CoinDebouncer;

namespace {

constexpr std::int64_t MS = 1'000'000;
constexpr std::int64_t S = 1'000'000'000;

struct Pulse {
  std::int64_t ts_ns;
  const char* expected;  // "ok", "debounce" or "flood"
};

struct Case {
  const char* name;
  std::int64_t pulse_ms;
  std::int64_t max_per_minute;
  std::vector<Pulse> pulses;
};

// n accepted pulses, step apart from first.
std::vector<Pulse> accepted_run(std::int64_t first, std::int64_t step, int n) {
  std::vector<Pulse> out;
  for (int i = 0; i < n; ++i) out.push_back({first + i * step, "ok"});
  return out;
}

// Takes a by value so that a temporary run can be extended and returned, leaving b untouched.
std::vector<Pulse> operator+(std::vector<Pulse> a, const std::vector<Pulse>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Case> cases() {
  const std::int64_t T = 100 * S;
  // With 60 pulses one second apart from T, the one at T + 59.5 s still finds all 60 in the
  // window, while at T + 60.5 s the entry at T has left and 59 remain. In the half-second run, T +
  // 60 s takes the place freed by T, so T + 60.1 s meets 60 entries again until T + 0.5 s leaves
  // at T + 60.5 s.
  return {
      {"gap boundary at exactly coin_pulse_ms", 80, 60,
       {{S, "ok"}, {S + 80 * MS - 1, "debounce"}, {S + 80 * MS, "ok"}}},
      {"gap counts from the last accepted pulse", 80, 60,
       {{S, "ok"}, {S + 50 * MS, "debounce"}, {S + 100 * MS, "ok"}, {S + 150 * MS, "debounce"},
        {S + 200 * MS, "ok"}}},
      {"flood window: 60 one second apart", 80, 60,
       accepted_run(T, S, 60) + std::vector<Pulse>{{T + 59'500 * MS, "flood"}, {T + 60'500 * MS, "ok"}}},
      {"flood window edges: an entry exactly 60 s old has left", 80, 60,
       accepted_run(T, S, 60) + std::vector<Pulse>{{T + 60 * S - 1, "flood"}, {T + 60 * S, "ok"}}},
      {"rejected pulses do not prolong the lock-out", 80, 60,
       accepted_run(T, 500 * MS, 60) + std::vector<Pulse>{{T + 30 * S, "flood"},
                                                           {T + 45 * S, "flood"},
                                                           {T + 59'900 * MS, "flood"},
                                                           {T + 60 * S, "ok"},
                                                           {T + 60'100 * MS, "flood"},
                                                           {T + 60'500 * MS, "ok"}}},
      {"ceiling of 0 floods every pulse past the debounce test", 80, 0,
       {{50 * MS, "debounce"}, {S, "flood"}, {2 * S, "flood"}, {3 * S, "flood"}}},
      {"negative ceiling behaves as 0", 80, -1, {{S, "flood"}, {5 * S, "flood"}}},
      {"coin_pulse_ms 0 rejects only earlier time stamps", 0, 60,
       {{5, "ok"}, {5, "ok"}, {4, "debounce"}, {6, "ok"}}},
      {"first pulse is measured against time zero", 80, 60, {{80 * MS - 1, "debounce"}, {80 * MS, "ok"}}},
      {"time stamp before the last accepted one", 80, 60, {{10 * S, "ok"}, {9 * S, "debounce"}, {10 * S + 80 * MS, "ok"}}},
      {"ceiling of 1 admits one per minute", 80, 1,
       {{S, "ok"}, {2 * S, "flood"}, {61 * S - 1, "flood"}, {61 * S, "ok"}}},
  };
}

}  // namespace

TEST(CoinDebouncer, JudgesPulseSequences) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new debouncer for each case, since the last accepted time and the window would otherwise
    // carry over.
    CoinDebouncer debouncer(c.pulse_ms, c.max_per_minute);
    for (std::size_t i = 0; i < c.pulses.size(); ++i) {
      const auto [accepted, reason] = debouncer.accept(c.pulses[i].ts_ns);
      // A rejection without a reason becomes a text that matches no expected verdict, so it shows
      // as a failed comparison.
      const std::string got = accepted ? "ok" : reason.value_or("<no reason>");
      EXPECT_EQ(got, c.pulses[i].expected) << "pulse " << i << " at " << c.pulses[i].ts_ns << " ns";
      if (accepted) {
        // The text above ignores the reason of an accepted pulse, so a stray one is caught here.
        EXPECT_FALSE(reason.has_value());
      }
    }
  }
}
