/*
 * Runs the coin service from its first log line to its exit status. It opens the database, reads
 * the settings and resolves the role: a server just waits for a signal, while a vendo replays the
 * journal, starts the recorder and the socket server, and loops over edge waits. Each edge passes
 * the debouncer, and an accepted one goes to the recorder, which owns the connection and the
 * journal. A signal or an unsaved coin ends the loop by setting the shutdown event and waking the
 * wait.
 */
#include "coin/service.h"

#include <signal.h>

#include <functional>
#include <iostream>
#include <thread>

#include "coin/coin_recorder.h"
#include "coin/debouncer.h"
#include "coin/event.h"
#include "coin/ipc_server.h"
#include "coin/pulse_journal.h"
#include "state_db/state_db.h"
#include "hardware/hardware.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/signal_watch.h"
#include "platform/text.h"

namespace quillet::quillet_coin {
namespace {

constexpr double WAIT_PULSE_S = 1.0;
constexpr auto SOCKET_THREAD_WAIT = std::chrono::milliseconds(2000);

bool is_secret_key(const std::string& key) {
  // Lower-casing first masks "ROSAPI_PASS" too. "password" counts anywhere in the key, as in
  // "owner_password_hash"; a bare "pass" must stand between underscores or at an end.
  const std::string k = text::to_lower(key);
  if (k.find("password") != std::string::npos || k.find("passwd") != std::string::npos) return true;
  // "rosapi_pass", but not "vendo_bypass".
  return k == "pass" || k.ends_with("_pass") || k.find("_pass_") != std::string::npos ||
         k.starts_with("pass_");
}

int _idle_until_signal() {
  // Declared before the watch whose handler refers to it, so it is destroyed after the watch.
  Event stop;
  SignalWatch watch({SIGTERM, SIGINT}, [&stop](int signo) {
    logging::info("received signal {}, shutting down (server/idle mode)", signo);
    stop.set();
  });
  stop.wait();
  logging::info("quillet-coin stopped (was idle in server mode)");
  return 0;
}

int run_vendo(std::unique_ptr<db::Connection> conn, const Config& cfg, const ServiceOptions& options) {
  auto gpio = std::make_shared<GpioManager>(cfg, options.open_chip);
  const long long pulse_ms = config_int(cfg, "coin_pulse_ms");
  const long long max_per_minute = config_int(cfg, "max_coins_per_minute");
  CoinDebouncer debouncer(pulse_ms, max_per_minute);
  auto stats = std::make_shared<Stats>();
  auto journal = std::make_unique<PulseJournal>(PULSE_JOURNAL_PATH, options.sync_journal);
  // Journal entries are dropped once their rows are committed, so each
  // commit must be on the disk by then, not only in the log's cache.
  conn->executescript("PRAGMA synchronous = FULL");
  // Must come before the connection and the journal are moved into the recorder, which numbers new
  // pulses from next_seq on.
  const std::int64_t next_seq = replay_journal(*conn, *journal);
  Event shutdown;
  // The edge wait in progress ends at once, not when its time runs out.
  const auto end_loop = [gpio, &shutdown] {
    // Set before the wake: a loop woken first could find the flag still clear and enter another
    // wait.
    shutdown.set();
    gpio->wake_pulse_wait();
  };
  // A coin that cannot be saved must be the last one taken.
  const auto stop_taking_coins = [gpio, end_loop] {
    try {
      gpio->slot_off();
    } catch (const gpio::GpioError& e) {
      logging::error("slot off failed: {}", e.what());
    }
    // Reached even when slot_off threw, so the loop ends either way.
    end_loop();
  };
  // The socket thread may outlive this function: it shares the recorder.
  auto recorder = std::make_shared<CoinRecorder>(std::move(conn), std::move(journal), stats, next_seq,
                                                 stop_taking_coins, [gpio] { gpio->wake_pulse_wait(); });
  recorder->start();
  auto server = IpcServer::create(gpio, stats, [recorder] { return recorder->settle(); });
  server->start();

  SignalWatch watch({SIGTERM, SIGINT}, [&end_loop](int signo) {
    logging::info("received signal {}, shutting down", signo);
    end_loop();
  });
  logging::info("watching for coin pulses on line {} ...", gpio->pulse_line);

  std::exception_ptr failure;
  try {
    while (!shutdown.is_set()) {
      // begin_pass, edges_read and end_pass run in this order around each wait, also when it
      // returns no edges.
      recorder->begin_pass();
      const std::vector<gpio::EdgeEvent> events = gpio->wait_pulse(WAIT_PULSE_S);
      recorder->edges_read();
      for (const gpio::EdgeEvent& event : events) {
        const std::int64_t ts_ns = event.timestamp_ns;
        // Judged by the edge's own time stamp, not by when the loop got to read it.
        const auto [accepted, reason] = debouncer.accept(ts_ns);
        if (accepted) {
          // Written to the journal and queued: neither the disk nor the
          // database holds up the loop.
          recorder->accept(clock::now(), ts_ns);
        } else {
          const auto count = ++stats->rejected;
          logging::debug("rejected pulse: {} (rejected={})", reason.value_or(""), count);
        }
      }
      recorder->end_pass();
    }
  } catch (...) {
    // Kept instead of let through, so that the shutdown steps below still run; it is rethrown
    // after them.
    failure = std::current_exception();
  }

  logging::info("shutting down — accepted={} rejected={}", stats->accepted.load(), stats->rejected.load());
  // The socket thread is told to stop before the lines are closed, and the recorder stops last.
  // The join gives up after 2 s, so a stuck client cannot block the exit.
  server->shutdown_flag.set();
  server->join(SOCKET_THREAD_WAIT);
  gpio->close();
  recorder->stop();
  logging::info("quillet-coin stopped");
  // An exception from the loop takes precedence; the recorder's is read after its stop, when late
  // failures are in.
  if (!failure) failure = recorder->failure();
  if (failure) std::rethrow_exception(failure);
  return 0;
}

}  // namespace

void setup_logging(std::ostream* out) { logging::configure(logging::level_from_env(), out); }

Config load_config(db::Connection& conn) {
  Config cfg;
  const auto result = conn.execute("SELECT key, value FROM config");
  // A NULL key or value is read as an empty string.
  for (const auto& row : result.fetchall()) cfg.emplace_back(row[0].as_text().value_or(""), row[1].as_text().value_or(""));
  return cfg;
}

std::string _resolve_role(const Config& cfg) {
  std::string role;
  // No break: if the key occurs twice, the last one counts. A value such as "kiosk" falls through
  // to the board's default.
  for (const auto& [k, v] : cfg)
    if (k == "device_role") role = text::to_lower(text::strip(v));
  if (role == "vendo" || role == "server") return role;
  try {
    return hardware::default_role();
  } catch (const std::exception& e) {
    logging::warning("device_role unset and platform default unavailable ({}); defaulting to vendo", e.what());
    return "vendo";
  }
}

std::string render_config(const Config& cfg) {
  std::string out = "{";
  for (const auto& [k, v] : cfg) {
    if (out.size() > 1) out += ", ";
    out += text::quote(k) + ": " + (is_secret_key(k) ? std::string("'***'") : text::quote(v));
  }
  return out + "}";
}

int run_service(const ServiceOptions& options) {
  try {
    setup_logging(options.log_out);
    logging::info("quillet-coin starting (PID {})", ::getpid());
    auto conn = state_db::init_db();
    const Config cfg = load_config(*conn);
    logging::info("config: {}", render_config(cfg));
    const std::string role = _resolve_role(cfg);
    logging::info("device_role: {}", role);
    if (role == "server") {
      logging::info(
          "device_role=server — this device has no coin slot; quillet-coin is idling (no GPIO claimed, no coin "
          "counting, no IPC socket). Coins on a server come from the ESP sub-vendos.");
      // The idle server needs no settings any more, so it does not hold the database open while it
      // waits.
      conn->close();
      return _idle_until_signal();
    }
    return run_vendo(std::move(conn), cfg, options);
  } catch (const std::exception& e) {
    std::cerr << "quillet-coin: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace quillet::quillet_coin
