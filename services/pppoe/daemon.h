#pragma once

// The PPPoE service: idles while PPPoE is off; otherwise prepares the
// segment, launches pppoe-server, and supervises it with a secrets reload
// on SIGHUP and a reap of unauthorized sessions every minute. Exits 1 when
// the server dies so that the unit's restart policy starts it again.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quillet::quillet_pppoe {

inline constexpr int REAP_INTERVAL_S = 60;
inline constexpr int POLL_S = 2;
inline constexpr std::chrono::seconds LAUNCH_TIMEOUT{30};

// The service's lines, and of the libraries' only the warnings, with time
// and level. Throws std::invalid_argument for an unknown
// QUILLET_LOG_LEVEL.
void setup_logging(std::ostream* out = nullptr);

// The signal handlers' whole work: a flag and the wake-up.
void _on_term(int signum);
void _on_hup(int signum);

// Whether the process runs (one owned by another user counts; one that
// exited and awaits its reaping does not).
bool _alive(long long pid);

// Session directory (throws on failure), VLAN, pppd options, secrets.
void _prepare();

// Runs the server's command line and confirms its pid from the pidfile.
// No value after a logged failure; a server left behind by the failed
// launch has been ended.
std::optional<int> _launch(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = LAUNCH_TIMEOUT);

// Supervision passes until a stop signal (0) or the server's death (1);
// the server is sent SIGTERM on the way out, an escaping error included.
int _supervise(int daemon_pid);

void _rewrite_and_reap();
void _reap();

// The whole service; the program's exit status.
int main_();

}  // namespace quillet::quillet_pppoe
