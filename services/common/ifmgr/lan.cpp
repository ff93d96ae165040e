// The primary LAN: its run-time fallback on VLAN 10 of the trunk while the
// configured port is missing, and the move of the LAN profile to another
// interface.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "ifmgr/ifmgr.h"
#include "ifmgr/log.h"
#include "lan_settings/lan_settings.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "settings_store/settings_store.h"

namespace quillet::ifmgr {
namespace {

namespace fs = std::filesystem;

// Serves the primary LAN from a substitute VLAN profile while the configured interface is missing,
// removes that profile when the interface returns, and rebuilds the regular LAN profile on another
// interface on request. ensure_primary_lan is the entry point for the first two: it takes the file
// lock before its nmcli calls, and the marker file it leaves after a successful start is what
// later allows teardown_fallback_lan to remove the profile. Lock and marker failures are logged
// and the work goes on, whereas a failed add or activation comes back to the caller as a reason or
// an error text.
std::string errno_text(const std::string& what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Empty on success, else what went wrong.
std::string make_run_dir() {
  std::error_code ec;
  // A directory that already exists is no error, so this can run before each use of the lock or
  // marker.
  fs::create_directories(RUN_DIR, ec);
  return ec ? fmt::format("{}: {}", RUN_DIR, ec.message()) : "";
}

std::string write_marker() {
  const int fd = open(FALLBACK_MARKER.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // errno_text reads errno, so it has to follow the failed call directly, before another call can
  // change the value.
  if (fd < 0) return errno_text(FALLBACK_MARKER);
  const std::string content = FALLBACK_LAN_PROFILE + "\n";
  std::string failure;
  if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    failure = errno_text(FALLBACK_MARKER);
  // close stands first in the condition so that the descriptor is released after a failed write
  // too; the earlier failure text is the one kept.
  if (close(fd) != 0 && failure.empty()) failure = errno_text(FALLBACK_MARKER);
  return failure;
}

std::string remove_marker() {
  std::error_code ec;
  // Removing a marker that is not there leaves ec clear and counts as success.
  fs::remove(FALLBACK_MARKER, ec);
  return ec ? fmt::format("{}: {}", FALLBACK_MARKER, ec.message()) : "";
}

bool all_digits(const std::string& s) {
  // The empty string needs its own test, because find_first_not_of finds nothing wrong in it;
  // "eth0." would otherwise pass with an empty tag.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// ---- Lock and marker -------------------------------------------------------

LanLock::LanLock() {
  // The lock file lives in the run directory, so the directory has to come first.
  std::string failure = make_run_dir();
  if (failure.empty()) {
    // The content of the file is never used, only the lock on it. O_CLOEXEC keeps programs started
    // meanwhile from inheriting the descriptor, which would hold the lock beyond this object.
    fd_ = open(LAN_LOCK.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) failure = errno_text(LAN_LOCK);
  }
  if (failure.empty()) {
    int rc;
    // Waits without a limit for the current holder; a signal that interrupts the wait only starts
    // it again.
    do rc = flock(fd_, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) failure = errno_text(LAN_LOCK);
  }
  if (!failure.empty()) {
    log.warning("lan-resolve: lock unavailable ({}) - proceeding unlocked", failure);
    if (fd_ >= 0) close(fd_);
    // With -1 the destructor has nothing to unlock or close.
    fd_ = -1;
  }
}

LanLock::~LanLock() {
  if (fd_ < 0) return;
  // An explicit unlock releases the lock even if a forked process still has a copy of the
  // descriptor.
  flock(fd_, LOCK_UN);
  close(fd_);
}

// LanLock cannot be copied; the returned temporary is built directly in the caller's variable, so
// the lock is taken once and released when that variable goes.
LanLock _lan_lock() { return LanLock(); }

bool _fallback_marker() {
  std::error_code ec;
  // A check that fails reads as "no marker", so in doubt the profile is not treated as ours.
  return fs::exists(FALLBACK_MARKER, ec);
}

void _set_fallback_marker(bool on) {
  std::string failure = make_run_dir();
  if (failure.empty()) failure = on ? write_marker() : remove_marker();
  // Only a warning: a fallback that is already up keeps serving although its marker could not be
  // written.
  if (!failure.empty()) log.warning("lan-resolve: marker write failed ({})", failure);
}

// Leans towards a conflict: a failed read or an absent value answers true, which stops the
// fallback. Text that does not read as a number, or does not fit, answers false, as it cannot name
// the management tag.
bool _pppoe_owns_mgmt_vlan() {
  try {
    const auto value = settings_store::get("pppoe_vlan_id");
    // Thrown inside the try so that a missing value takes the same path as a failed read.
    if (!value) throw std::runtime_error("pppoe_vlan_id has no value");
    if (value->is_int()) return value->integer() == lan_settings::MGMT_VLAN_ID;
    if (value->is_bool()) return static_cast<int>(value->boolean()) == lan_settings::MGMT_VLAN_ID;
    const auto number = text::read_int(value->text());
    return number && number->fits && number->value == lan_settings::MGMT_VLAN_ID;
  } catch (const std::exception& e) {
    log.warning("lan-resolve: pppoe vlan read failed ({}) - assuming collision", e.what());
    return true;
  }
}

// ---- Fallback profile ------------------------------------------------------

OpResult _create_fallback_profile(const std::string& iface, const std::string& cidr) {
  // Always from scratch: a profile left down by an earlier failure goes too.
  _nmcli({"connection", "delete", FALLBACK_LAN_PROFILE}, 20);
  // never-default keeps the default route off this profile, and autoconnect "no" means
  // NetworkManager does not raise it by itself; only the "up" below does.
  const NmResult add = _nmcli({"connection", "add", "type", "vlan", "con-name", FALLBACK_LAN_PROFILE, "ifname", iface,
                               "dev", lan_settings::TRUNK_IFACE, "id", std::to_string(lan_settings::MGMT_VLAN_ID),
                               "ipv4.method", "manual", "ipv4.addresses", cidr, "ipv4.never-default", "yes",
                               "ipv6.method", "ignore", "connection.autoconnect", "no"},
                              30);
  if (add.rc != 0) return {false, add.err};
  const NmResult up = _nmcli({"connection", "up", FALLBACK_LAN_PROFILE}, 30);
  // The added profile stays behind, down and without a marker; the delete at the start of the next
  // attempt clears it.
  if (up.rc != 0) return {false, up.err};
  return {true, ""};
}

void teardown_fallback_lan() {
  // Only a profile this library brought up (the marker says so) is removed.
  if (!_fallback_marker()) return;
  log.info("lan-resolve: intent interface is back - tearing down {}", FALLBACK_LAN_PROFILE);
  _nmcli({"connection", "down", FALLBACK_LAN_PROFILE}, 20);
  _nmcli({"connection", "delete", FALLBACK_LAN_PROFILE}, 20);
  // The marker goes last, so if the process stops between these steps the next call still finds it
  // and repeats the teardown.
  _set_fallback_marker(false);
}

LanState ensure_primary_lan() {
  LanState state{lan_settings::lan_state()};
  state.fallback_active = _fallback_marker();
  // Held until the function returns, so the delete, add and up of one caller are not mixed with
  // those of another.
  const auto lock = _lan_lock();

  if (!state.degraded) {
    // Asked again now that the lock is held, since another caller may have changed the marker
    // during the wait.
    if (_fallback_marker()) {
      teardown_fallback_lan();
      state.fallback_active = false;
    }
    return state;
  }

  const std::string intent = state.intent;
  const std::string fb = state.effective;
  // With eth0.10 configured, the fallback would be eth0.10 as well: a second profile for the very
  // interface that is missing.
  if (intent == fb) {
    log.error(
        "lan-resolve: configured LAN interface {} is MISSING and is already the mgmt VLAN - not creating a "
        "duplicate profile. Check the quillet-lan NM profile.",
        intent);
    return state;
  }
  // The VLAN interface is created on top of the trunk and cannot exist without it.
  if (!lan_settings::iface_exists(lan_settings::TRUNK_IFACE)) {
    log.error(
        "lan-resolve: configured LAN interface {} is MISSING and the trunk {} is absent too - cannot "
        "fall back.",
        intent, lan_settings::TRUNK_IFACE);
    state.reason = "trunk_missing";
    return state;
  }
  // Comes before the check for a running fallback, so a conflict is reported even then; the
  // running profile is left as it is.
  if (_pppoe_owns_mgmt_vlan()) {
    log.error(
        "lan-resolve: configured LAN interface {} is MISSING but PPPoE occupies VLAN {} - refusing to "
        "fight it for the tag. Move PPPoE to another VLAN on /pppoe.",
        intent, lan_settings::MGMT_VLAN_ID);
    state.reason = "pppoe_vlan_conflict";
    return state;
  }
  // Marker and interface together mean the fallback already serves, so repeated calls run no
  // command and log nothing. A marker without the interface falls through and the profile is built
  // anew.
  if (state.fallback_active && lan_settings::iface_exists(fb)) return state;

  const std::string cidr = fmt::format("{}/{}", lan_settings::sbc_ip(), lan_settings::network().prefix_len);
  log.warning(
      "lan-resolve: configured LAN interface {} is MISSING - falling back to {} ({}). RUNTIME-ONLY; "
      "lan_iface stays {} and auto-restores when it returns.",
      intent, fb, cidr, intent);
  const OpResult created = _create_fallback_profile(fb, cidr);
  if (!created.ok) {
    log.error("lan-resolve: could not bring up fallback {}: {}", fb, created.error);
    state.reason = "fallback_failed";
    return state;
  }
  // Written only after the activation succeeded, so a failed attempt does not claim a profile that
  // never served.
  _set_fallback_marker(true);
  state.fallback_active = true;
  log.warning("lan-resolve: DEGRADED - primary LAN now served on {}. Admin reachable at {}:8080.", fb,
              lan_settings::sbc_ip());
  return state;
}

// ---- Primary LAN profile ---------------------------------------------------

OpResult apply_primary_lan_iface(const std::optional<std::string>& iface, const std::optional<std::string>& cidr) {
  // A missing name and one made of blanks both end up empty and are refused before any command
  // runs.
  const std::string name = text::strip(iface.value_or(""));
  if (name.empty()) return {false, "empty interface name"};

  // The shape follows from the name alone. A malformed VLAN name is refused
  // before the old profile goes, so the box never loses its LAN over it.
  std::vector<std::string> add;
  // The last dot separates parent and tag: "a.b.5" gives parent "a.b" and tag "5".
  if (const auto dot = name.rfind('.'); dot != std::string::npos) {
    const std::string tag = name.substr(dot + 1);
    if (!all_digits(tag)) return {false, fmt::format("malformed VLAN interface name {}", text::quote(name))};
    add = {"connection", "add", "type", "vlan", "dev", name.substr(0, dot), "id", tag};
  } else {
    add = {"connection", "add", "type", "ethernet"};
  }

  std::string address;
  if (cidr) {
    address = *cidr;
  } else {
    try {
      address = fmt::format("{}/{}", sbc_ip_or_fallback(), lan_settings::network().prefix_len);
    } catch (const std::exception&) {
      // If the configured address or network cannot be read, the built-in address with a 24-bit
      // prefix is used, so the move can still go ahead.
      address = std::string(lan_settings::FALLBACK_SBC_IP) + "/24";
    }
  }

  // Both results are ignored, since there may be no old profile to remove. Name and address are
  // settled by now; a failure further down returns nmcli's error text and does not bring the old
  // profile back.
  _nmcli({"connection", "down", LAN_PROFILE}, 20);
  _nmcli({"connection", "delete", LAN_PROFILE}, 20);

  // Unlike the fallback, this profile has autoconnect "yes", so NetworkManager may raise it
  // without a call from here.
  add.insert(add.end(), {"con-name", LAN_PROFILE, "ifname", name, "ipv4.method", "manual", "ipv4.addresses", address,
                         "ipv4.never-default", "yes", "ipv6.method", "ignore", "connection.autoconnect", "yes"});
  if (const NmResult r = _nmcli(add, 30); r.rc != 0) return {false, r.err};
  if (const NmResult r = _nmcli({"connection", "up", LAN_PROFILE}, 30); r.rc != 0) return {false, r.err};
  log.warning("primary LAN profile {} now serves {} on {}", LAN_PROFILE, address, name);
  return {true, ""};
}

}  // namespace quillet::ifmgr
