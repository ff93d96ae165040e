/*
 * Listens for falling edges on the header lines and writes them into _pulse_finder_state, which
 * the worker shares with stop requests and readers under _pulse_finder_lock. The thread body hands
 * quillet-coin off, opens the chip and calls listen, which claims the lines and serves them pass
 * after pass until the stop test says yes. However listening ends, the lines are released and the
 * chip is closed before quillet-coin is handed back, and only then is the record marked inactive.
 * The caller must mark the record active before starting the body.
 */
#include "admin/gpio/pulse_finder.h"

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "admin/gpio/header_lines.h"
#include "admin/gpio/tool_state.h"
#include "platform/clock.h"
#include "platform/logging.h"

namespace quillet::quillet_admin {
namespace {

using gpio::GpioChip;
using gpio::LineRequest;

const HandOffTexts FINDER_TEXTS = {"pulse finder: stop quillet-coin failed: ",
                                   "pulse finder: restart quillet-coin failed: "};
// Also bounds how long a stop can go unnoticed, since the stop test runs before each claim is
// served.
constexpr std::chrono::milliseconds WAIT_TIMEOUT(250);

// One claim: all header lines under one consumer, or a single line. The
// chip interface claims event lines one by one (as libgpiod 1.6 does), so
// a claim of several lines is all or nothing and shares one wait time-out.
struct Claim {
  // Line offset with the request that holds it. The requests are uniquely owned, so a Claim can be
  // moved but not copied.
  std::vector<std::pair<int, std::unique_ptr<LineRequest>>> lines;

  // Each release has its own try block, so one that fails does not keep the later lines held.
  void release() {
    for (auto& [offset, request] : lines) {
      try {
        request->release();
      } catch (...) {
      }
    }
  }
};

Claim claim_all(GpioChip& chip) {
  Claim claim;
  try {
    for (const auto& [line, label] : GPIO_PA_HEADER_OPTIONS)
      claim.lines.emplace_back(line, chip.request_falling_edges(line, "quillet-pulse-finder"));
  } catch (...) {
    claim.release();
    throw;
  }
  return claim;
}

// The choice between keeping and dropping is made under the lock, the logging after it. Edges past
// the bound are counted but not logged, so a noisy line can flood neither the list nor the log.
void record_edge(int offset, const std::map<int, std::string>& label_map) {
  const auto it = label_map.find(offset);
  const std::string label = it != label_map.end() ? it->second : "line " + std::to_string(offset);
  bool kept;
  {
    std::lock_guard lock(_pulse_finder_lock);
    auto& state = _pulse_finder_state;
    kept = state.events.size() < PULSE_FINDER_MAX_EVENTS;
    if (kept)
      state.events.push_back({offset, label, clock::now()});
    else
      ++state.events_dropped;
  }
  if (kept) logging::info("pulse finder: edge on PA{} ({})", offset, label);
}

// Serves each claim once; false when a stop test ended the pass.
bool listen_pass(std::vector<Claim>& owned, const std::map<int, std::string>& label_map) {
  for (auto& claim : owned) {
    if (_pulse_finder_should_stop()) return false;
    // The division is in whole milliseconds: 15 lines get 250 / 15 = 16 ms each, about 240 ms for
    // a quiet bulk pass, while a single-line claim waits the full 250 ms. A claim that reaches
    // this point holds at least one line, so the divisor is not zero.
    const auto wait = WAIT_TIMEOUT / static_cast<int>(claim.lines.size());
    for (auto& [offset, request] : claim.lines) {
      try {
        // Only the number of edges is used. Each is stamped with the time it is recorded, so edges
        // read in one batch get nearly the same time.
        for (std::size_t i = 0, n = request->wait_edges(wait).size(); i < n; ++i) record_edge(offset, label_map);
      } catch (const std::exception& e) {
        logging::warning("pulse finder: read error: {}", e.what());
      }
    }
  }
  return true;
}

// Claims go into the caller's vector, so the caller can release them even if this throws.
void listen(GpioChip& chip, std::vector<Claim>& owned) {
  std::map<int, std::string> label_map;
  try {
    owned.push_back(claim_all(chip));
    for (const auto& [line, label] : GPIO_PA_HEADER_OPTIONS) label_map[line] = label;
    std::vector<WatchedLine> watched;
    for (const auto& [line, label] : GPIO_PA_HEADER_OPTIONS) watched.push_back({line, label});
    std::lock_guard lock(_pulse_finder_lock);
    _pulse_finder_state.watched = std::move(watched);
  } catch (const std::exception& e) {
    logging::warning("pulse finder: bulk request failed ({}); falling back to per-line", e.what());
    std::vector<WatchedLine> watched;
    std::vector<SkippedLine> skipped;
    for (const auto& [line, label] : GPIO_PA_HEADER_OPTIONS) {
      try {
        Claim one;
        // The line number in the consumer name tells a fallback claim from a bulk one, for example
        // quillet-pulse-finder-11.
        one.lines.emplace_back(line, chip.request_falling_edges(line, "quillet-pulse-finder-" + std::to_string(line)));
        owned.push_back(std::move(one));
        label_map[line] = label;
        watched.push_back({line, label});
      } catch (const std::exception& failure) {
        skipped.push_back({line, label, failure.what()});
      }
    }
    std::lock_guard lock(_pulse_finder_lock);
    _pulse_finder_state.watched = std::move(watched);
    _pulse_finder_state.skipped = std::move(skipped);
  }
  std::size_t watched_count, skipped_count;
  {
    std::lock_guard lock(_pulse_finder_lock);
    watched_count = _pulse_finder_state.watched.size();
    skipped_count = _pulse_finder_state.skipped.size();
  }
  logging::info("pulse finder: listening on {} line(s) ({} skipped)", watched_count, skipped_count);
  // Tested before the first pass: a stop asked for during the hand-off still lets the lines be
  // claimed, then ends the run without waiting on them.
  while (!_pulse_finder_should_stop()) {
    // With no line held there is nothing to wait on: pause between stop
    // tests instead of spinning.
    if (owned.empty())
      gpio_backend().sleep(WAIT_TIMEOUT);
    else if (!listen_pass(owned, label_map))
      break;
  }
}

}  // namespace

void _pulse_finder_thread() {
  logging::info("pulse finder: starting");
  const bool coin_was_active = coin_hand_off(FINDER_TEXTS);
  std::vector<Claim> owned;
  try {
    auto chip = gpio_backend().open_chip(GPIO_CHIP_PATH);
    // Every claim is released and the chip closed, also on the way out of
    // a failure; their own failures are ignored.
    const auto let_go = [&] {
      for (auto& claim : owned) claim.release();
      try {
        chip->close();
      } catch (...) {
      }
    };
    try {
      listen(*chip, owned);
    } catch (...) {
      let_go();
      throw;
    }
    let_go();
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("pulse finder: fatal error: {}", e.what()), e);
  }
  // Outside the try block, so it also runs after a fatal error such as a chip that cannot be
  // opened. By now the lines are free for quillet-coin to claim.
  coin_hand_back(coin_was_active, FINDER_TEXTS);
  std::size_t events;
  {
    std::lock_guard lock(_pulse_finder_lock);
    // Cleared only after the hand-back, so the record still shows a run while quillet-coin is
    // being restarted.
    _pulse_finder_state.active = false;
    _pulse_finder_state.last_finished_at = clock::now();
    _pulse_finder_state.stop_requested = false;
    events = _pulse_finder_state.events.size();
  }
  logging::info("pulse finder: done ({} events captured)", events);
}

}  // namespace quillet::quillet_admin
