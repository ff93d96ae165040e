#pragma once

// The one managed dnsmasq file: its values from the settings, its text, its
// atomic write and the dnsmasq restart; and the release of one device's
// dynamic leases.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quillet::dnsmasq_writer {

inline constexpr const char* MANAGED_PATH = "/etc/dnsmasq.d/quillet.conf";
inline constexpr const char* LEASE_FILE = "/var/lib/misc/dnsmasq.leases";
inline constexpr const char* LAN_IFACE = "eth1";
// Serialises the writers of MANAGED_PATH (admin, session service, LAN
// reconciliation) so that no two share the temporary file.
inline constexpr const char* WRITE_LOCK_PATH = "/run/quillet/dnsmasq.conf.lock";
// Present while a change of MANAGED_PATH waits for a dnsmasq restart that
// succeeds (and the neighbour flush after it). /run empties at a boot,
// which starts dnsmasq on the file anyway.
inline constexpr const char* RESTART_OWED_PATH = "/run/quillet/dnsmasq.restart-owed";
// Held around every write-and-restart and stop-and-start of dnsmasq, so
// that no restart clears what another writer's change still owes.
inline constexpr const char* RESTART_LOCK_PATH = "/run/quillet/dnsmasq.restart.lock";

inline constexpr const char* FALLBACK_POOL_START = "10.0.10.100";
inline constexpr const char* FALLBACK_POOL_END = "10.0.10.250";
inline constexpr const char* LAN_DHCP_LEASE = "12h";
inline constexpr std::array<const char*, 2> FALLBACK_DNS = {"8.8.8.8", "8.8.4.4"};
inline constexpr const char* FALLBACK_WALLED_GARDEN = "gcash.com, paymaya.com, maya.ph";

// ---- Values from the settings (never throw on bad settings) ----------------
std::string _pool_start();
std::string _pool_end();
std::string _lease_time();
std::vector<std::string> _parse_dns_upstream();
std::vector<std::string> _walled_garden_domains();
std::string _safe_dhcp_hostname(std::string_view label);

// ---- The file ---------------------------------------------------------------
// The complete text. Entries that are not what they claim (a lease whose MAC
// or address is malformed, an upstream that is no IPv4 address, a value with
// a control character) are skipped with a warning; a head value that cannot
// be made safe throws, so the deployed file stays as it was.
std::string render();

// Renders and replaces MANAGED_PATH (0644, synced, renamed); dnsmasq is not told.
OpResult write_only();
// write_only, then "systemctl restart dnsmasq"; when the text changed (as
// write_and_reload_if_changed compares), it owes that restart until one
// succeeds, and the restart that pays it is followed by
// _flush_customer_neighbours.
OpResult write_and_reload();

enum class Reload { Unchanged, Reloaded, Failed };
struct Converged {
  Reload reload = Reload::Unchanged;
  // Reloaded: the interfaces whose neighbour entries were flushed.
  std::vector<std::string> flushed;
};
// Renders; when the file in place holds that text (the time of its render
// and the box's own addresses aside) and no restart is owed, nothing more,
// else as write_and_reload. So whatever release or hand wrote the file,
// dnsmasq serves this one's settings once this has succeeded; each
// service calls it at its start, the session again while a restart is owed.
Converged write_and_reload_if_changed();
// write_and_reload_if_changed, and a Reloaded one logged with the
// interfaces flushed after the restart: what each service runs at its start.
Converged converge();
// Whether a change of the file still waits for a restart that succeeds.
bool restart_owed();

// The neighbour entries of the LAN and of every segment's interface that
// ARP keeps (the permanent ones, such as units' pins, stay): under an
// older file dnsmasq's answers could write an address beside whatever MAC
// a DHCP message named, and such an entry lasts while traffic confirms it.
// Returns the interfaces flushed.
std::vector<std::string> _flush_customer_neighbours();
// RESTART_LOCK_PATH, held while this lives.
class RestartLock {
 public:
  RestartLock();
  ~RestartLock();
  RestartLock(const RestartLock&) = delete;
  RestartLock& operator=(const RestartLock&) = delete;

 private:
  int fd_ = -1;
};
// After dnsmasq started on the file: the flush a change owed, and the
// mark cleared. Call with the restart lock held.
std::vector<std::string> _settle_owed_restart();
// "systemctl <action> <unit>" with a time-out; failures as texts.
OpResult _run_systemctl(std::string_view action, std::string_view unit = "dnsmasq",
                        std::chrono::seconds timeout = std::chrono::seconds(15));

// Stops dnsmasq, drops every LEASE_FILE line of mac, starts dnsmasq (and
// pays a restart the file was owed).
// (true, "none") when no line matched.
OpResult release_lease(std::optional<std::string_view> mac);

}  // namespace quillet::dnsmasq_writer
