#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillet::coin_link {

inline constexpr const char* COIN_SOCKET = "/run/quillet/coin.sock";
inline constexpr double DEFAULT_TIMEOUT_S = 2.0;
// A switch-off answers once the coins accepted before it are recorded, which
// the coin service waits for up to 10 s (plus one edge wait).
inline constexpr double SLOT_OFF_TIMEOUT_S = 15.0;

// Every failure of a coin socket exchange, and any reply the caller cannot
// use. Only a message text.
class CoinLinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CoinStatus {
  bool slot_on;
  std::int64_t accepted;
  std::int64_t rejected;
};

// One exchange with the coin service: connect, send command and a line
// feed, one receive of at most 4096 bytes, close. Gives the reply decoded
// and trimmed. timeout bounds each blocking step on its own.
std::string _send(std::string_view command, double timeout = DEFAULT_TIMEOUT_S);

void slot_on();
// Returns once every coin accepted before the switch-off is in coin_events;
// throws when the service could not say so.
void slot_off();
CoinStatus status();

}  // namespace quillet::coin_link
