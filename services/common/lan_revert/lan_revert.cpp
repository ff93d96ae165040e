/*
 * Undoes a staged LAN change whose confirm window has run out. check_lan_revert fetches the
 * pending change, puts the old port or subnet back in the settings, the dnsmasq and nftables files
 * and the NetworkManager profile, then clears the record and reboots. A marker file and an
 * in-process string both hold a change's identity, so a record that could not be cleared leads to
 * a restore without a reboot after the next start, tried once per process. Failing restore steps
 * are logged and passed over, so that the reboot is still reached.
 */
#include "lan_revert/lan_revert.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fw_conf/fw_conf.h"
#include "ifmgr/ifmgr.h"
#include "lan_settings/lan_settings.h"
#include "platform/atomic_file.h"
#include "platform/logging.h"
#include "platform/read_file.h"
#include "platform/text.h"
#include "settings_store/ipv4.h"
#include "settings_store/settings_store.h"

namespace quillet::lan_revert {

namespace fs = std::filesystem;
using lan_staging::PendingLanChange;

namespace {

std::string new_or_unknown(const PendingLanChange& pending) { return pending.new_.empty() ? "?" : pending.new_; }

// The deadline is part of the identity, so the same move staged again with a new deadline counts
// as a new change and gets its own reboot. The JSON object keeps its keys sorted and dumps to one
// line, so equal changes give equal strings that can be compared as text.
std::string identity(const PendingLanChange& p) {
  return nlohmann::json{{"kind", p.kind}, {"old", p.old}, {"new", p.new_}, {"deadline", p.deadline}}.dump();
}

// The change already reverted and rebooted for, as remembered across the
// reboot; empty when none.
std::string remembered() {
  // With the error_code overload a failing check reads as "no marker" instead of throwing.
  // identity() is never empty, so the empty result matches no change.
  std::error_code ec;
  if (!fs::exists(REVERTED_MARKER, ec)) return {};
  try {
    // Stripping drops the newline that remember() appends; with it the comparison with identity()
    // would never match.
    return text::strip(read_file(REVERTED_MARKER));
  } catch (const std::exception& e) {
    logging::error("lan-revert: cannot read {}: {}", REVERTED_MARKER.string(), e.what());
    return {};
  }
}

void remember(const PendingLanChange& pending) {
  try {
    atomic_file::write(REVERTED_MARKER, identity(pending) + "\n");
  } catch (const std::exception& e) {
    logging::error("lan-revert: cannot remember the reverted change: {}", e.what());
  }
}

// A missing marker is the usual case and no error. One that cannot be removed matches only the
// change it was written for, so later changes are still reverted normally.
void forget() {
  std::error_code ec;
  fs::remove(REVERTED_MARKER, ec);
}

// This process restored a change without rebooting; later passes leave it.
std::string restored_without_reboot;

void restore_subnet(const PendingLanChange& pending) {
  const std::string& old = pending.old;
  std::string old_sbc_ip;
  if (const auto network = settings_store::ipv4::parse_network(text::strip(old))) {
    old_sbc_ip = settings_store::ipv4::format_address(network->address + 1);
  } else {
    logging::error("lan-revert: bad old subnet {}; cannot compute SBC IP", text::quote(old));
  }

  // The database goes first: dnsmasq_writer is handed no subnet here, so the stored settings must
  // already be the old ones when the files are rendered.
  try {
    lan_settings::retarget_db(old);
  } catch (const std::exception& e) {
    logging::error_with_trace("lan-revert: retarget_db failed (continuing to reboot anyway)", e);
  }
  try {
    const auto result = dnsmasq_writer::write_and_reload();
    if (!result.ok) logging::error("lan-revert: dnsmasq write/reload failed: {}", result.error);
  } catch (const std::exception& e) {
    logging::error_with_trace("lan-revert: dnsmasq write/reload raised", e);
  }
  try {
    const auto result =
        fw_conf::write_and_reload(old_sbc_ip.empty() ? std::nullopt : std::optional<std::string>(old_sbc_ip));
    if (!result.ok) logging::error("lan-revert: nftables write/reload failed: {}", result.error);
  } catch (const std::exception& e) {
    logging::error_with_trace("lan-revert: nftables write/reload raised", e);
  }
  if (!old_sbc_ip.empty()) {
    // Modifying only changes the saved profile; bringing the connection up is what puts the
    // address on the interface, so the order matters.
    _run({"nmcli", "connection", "modify", "quillet-lan", "ipv4.addresses", old_sbc_ip + "/24"});
    _run({"nmcli", "connection", "up", "quillet-lan"});
  }
}

// Same plan as restore_subnet for a port change: the stored lan_iface first, then the profile,
// then the files rendered from the settings. No addresses move, so retarget_db is not needed.
void restore_iface(const PendingLanChange& pending) {
  try {
    settings_store::set_value("lan_iface", pending.old);
  } catch (const std::exception& e) {
    logging::error_with_trace("lan-revert[iface]: restoring lan_iface failed", e);
  }
  try {
    const auto result = ifmgr::apply_primary_lan_iface(pending.old);
    if (!result.ok) logging::error("lan-revert[iface]: profile restore failed: {}", result.error);
  } catch (const std::exception& e) {
    logging::error_with_trace("lan-revert[iface]: profile restore raised", e);
  }
  // The captureless lambdas give both writers one function pointer type; the nftables writer takes
  // an optional address, which is left at its default here.
  const std::pair<const char*, OpResult (*)()> rewrites[] = {
      {"dnsmasq", [] { return dnsmasq_writer::write_and_reload(); }},
      {"nftables", [] { return fw_conf::write_and_reload(); }},
  };
  for (const auto& [name, rewrite] : rewrites) {
    try {
      const auto result = rewrite();
      if (!result.ok) logging::error("lan-revert[iface]: {} write/reload failed: {}", name, result.error);
    } catch (const std::exception& e) {
      logging::error_with_trace(fmt::format("lan-revert[iface]: {} write/reload raised", name), e);
    }
  }
}

// Clears the record and reboots. When the record cannot be cleared the
// change is remembered, so that the next start does not reboot for it again.
void clear_and_reboot(const PendingLanChange& pending, const char* tag) {
  // Once the record is gone the marker has no more use. If clearing fails, the marker must be on
  // disk before the reboot is requested, since it is what stops the next start from rebooting
  // again.
  if (lan_staging::clear()) {
    forget();
  } else {
    logging::error("{}: clear() failed (will retry next boot)", tag);
    remember(pending);
  }
  logging::warning("{}: rebooting now", tag);
  _run({"systemctl", "reboot"});
}

}  // namespace

void _revert_lan_iface(const PendingLanChange& pending) {
  logging::warning("lan-revert[iface]: confirm window expired (was moving {} -> {}); reverting to {} and rebooting",
                   pending.old, new_or_unknown(pending), pending.old);
  restore_iface(pending);
  clear_and_reboot(pending, "lan-revert[iface]");
}

void check_lan_revert() {
  std::optional<PendingLanChange> pending;
  try {
    // A failed read of the record says nothing about the change, so nothing is touched and the
    // next pass tries again.
    pending = lan_staging::get_active();
  } catch (const std::exception& e) {
    logging::error_with_trace("lan-revert: get_active failed (skipping this tick)", e);
    return;
  }
  // A change still inside its confirm window is left alone, as the operator may yet confirm it.
  if (!pending || !pending->expired) return;

  const bool port_change = pending->kind == lan_staging::KIND_IFACE;
  const std::string id = identity(*pending);
  if (id == remembered()) {
    // Reverted and rebooted for already: restore once more, never reboot
    // again (a database that cannot be written would loop forever).
    if (id == restored_without_reboot) return;
    // Set before the restore, so this process does not repeat it on every pass even if clearing
    // fails again below. A change with another identity is not held back.
    restored_without_reboot = id;
    logging::error("lan-revert: change {} -> {} was reverted before a reboot but its record could not be cleared; "
                   "restoring {} again without rebooting",
                   pending->old, new_or_unknown(*pending), pending->old);
    port_change ? restore_iface(*pending) : restore_subnet(*pending);
    // When clearing fails the marker stays, so the next start takes this branch again instead of
    // rebooting.
    if (lan_staging::clear()) forget();
    return;
  }

  if (port_change) {
    _revert_lan_iface(*pending);
    return;
  }
  logging::warning("lan-revert: confirm window expired (was moving {} -> {}); reverting to {} and rebooting",
                   pending->old, new_or_unknown(*pending), pending->old);
  restore_subnet(*pending);
  clear_and_reboot(*pending, "lan-revert");
}

// Returns nothing, so callers cannot tell success from failure and simply go on to their next
// step. The timeout keeps a hanging command from blocking the pass.
void _run(const command::Argv& cmd, std::chrono::seconds timeout) {
  const std::string program = cmd.empty() ? "" : cmd.front();
  const auto r = command::run(cmd, timeout);
  switch (r.outcome) {
    case command::Outcome::Exited:
      if (r.exit_code != 0) {
        // Stderr is preferred and stdout stands in when it is empty; the cut at 200 characters
        // keeps a chatty command from flooding the log.
        const std::string detail = text::strip(!r.err.empty() ? r.err : r.out);
        logging::error("lan-revert: {} failed rc={}: {}", program, r.exit_code, text::first_chars(detail, 200));
      }
      return;
    case command::Outcome::TimedOut:
      logging::error("lan-revert: {} raised: timed out after {} seconds", program, timeout.count());
      return;
    case command::Outcome::NotFound:
    case command::Outcome::StartFailed:
      logging::error("lan-revert: {} raised: {}", program, r.error);
      return;
  }
}

}  // namespace quillet::lan_revert
