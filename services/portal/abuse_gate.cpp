/*
 * Turns a client's address into a throttle key and uses it to refuse, warn, count or clear tries
 * made without a coin. The counters and locks live behind the abuse calls, and the limits are read
 * from the settings at each call, so nothing is kept here between calls. Recording, resetting and
 * checking must derive the key the same way, or they would act on different counters.
 */
#include "portal/abuse_gate.h"

#include <algorithm>

#include "abuse/abuse.h"
#include "client_shaping/client_shaping.h"
#include "platform/logging.h"
#include "portal/client_address.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_portal {

// The MAC is looked up only when has_address accepts the address; otherwise the key is made with
// no MAC.
std::optional<std::string> _abuse_key(const std::optional<std::string>& client_ip) {
  const auto mac = client_shaping::has_address(client_ip) ? _mac_for_ip(client_ip) : std::nullopt;
  return abuse::throttle_key(client_ip, mac);
}

namespace {

// Rounds up, so a client is not told to return too early: 60 s gives 1, 61 s gives (61 + 59) / 60
// = 2.
std::int64_t minutes_left(std::int64_t seconds) { return (seconds + 59) / 60; }

}  // namespace

std::optional<LockoutReply> _abuse_lock_check(const std::optional<std::string>& client_ip) {
  const auto key = _abuse_key(client_ip);
  const auto check = abuse::check_locked(key);
  if (!check.locked) return std::nullopt;
  const std::int64_t seconds = check.seconds_remaining;
  const std::int64_t minutes = minutes_left(seconds);
  logging::info("abuse lockout hit by {} (key={}, {}s remaining)", client_ip.value_or("None"), key.value_or("None"),
                seconds);
  nlohmann::ordered_json body;
  body["ok"] = false;
  body["error"] = "abuse_locked";
  body["message"] = "Too many tries without inserting a coin. Try again in " + std::to_string(minutes) + " min.";
  // The exact seconds go beside the rounded minutes of the message.
  body["seconds_remaining"] = seconds;
  return LockoutReply{429, std::move(body)};
}

std::optional<std::int64_t> _abuse_lock_minutes(const std::optional<std::string>& client_ip) {
  return _abuse_lock_minutes(client_ip, client_shaping::has_address(client_ip) ? _mac_for_ip(client_ip) : std::nullopt);
}

// For a caller that already holds the MAC, which spares the lookup.
std::optional<std::int64_t> _abuse_lock_minutes(const std::optional<std::string>& client_ip,
                                                const std::optional<std::string>& mac) {
  const auto check = abuse::check_locked(abuse::throttle_key(client_ip, mac));
  if (!check.locked) return std::nullopt;
  return minutes_left(check.seconds_remaining);
}

std::optional<std::int64_t> _abuse_tries_left(const std::optional<std::string>& client_ip) {
  constexpr std::int64_t WARN_FROM_TRIES_LEFT = 4;
  const auto key = _abuse_key(client_ip);
  if (!key) return std::nullopt;
  // A setting below 1 counts as 1.
  const std::int64_t max_attempts =
      std::max<std::int64_t>(settings_store::int_setting("portal_abuse_max_no_coin_attempts"), 1);
  const std::int64_t decay_minutes = settings_store::int_setting("portal_abuse_decay_window_minutes");
  const std::int64_t left = max_attempts - abuse::attempts_without_coin(key, decay_minutes);
  // With a limit of 10, five tries leave 5 and give nothing; the sixth leaves 4 and is reported.
  if (left > WARN_FROM_TRIES_LEFT) return std::nullopt;
  // Never reports zero or less: a limit of 3 with 5 tries counted leaves -2, given as 1.
  return std::max<std::int64_t>(left, 1);
}

void _abuse_record_empty(const std::optional<std::string>& client_ip) {
  const auto key = _abuse_key(client_ip);
  // Without a key there is no counter to charge, so the try goes uncounted.
  if (!key) return;
  const std::int64_t max_attempts = settings_store::int_setting("portal_abuse_max_no_coin_attempts");
  const std::int64_t lock_minutes = settings_store::int_setting("portal_abuse_lock_duration_minutes");
  const std::int64_t decay_minutes = settings_store::int_setting("portal_abuse_decay_window_minutes");
  const std::int64_t max_lock_minutes = settings_store::int_setting("portal_abuse_lock_max_minutes");
  abuse::record_attempt(key, max_attempts, lock_minutes, decay_minutes, max_lock_minutes);
}

void _abuse_reset(const std::optional<std::string>& client_ip) {
  if (const auto key = _abuse_key(client_ip)) abuse::reset_counter(key);
}

}  // namespace quillet::quillet_portal
