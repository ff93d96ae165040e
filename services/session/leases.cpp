#include "session/leases.h"

#include <algorithm>

#include "client_shaping/client_shaping.h"
#include "fw_rules/fw_rules.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "session/config.h"
#include "voucher/voucher.h"

namespace quillet::quillet_session {

std::set<std::string> renew_leases(const std::vector<Renewal>& renewals, const RenewalFailure& on_failure) {
  std::set<std::string> failed;
  if (renewals.empty()) return failed;
  std::vector<std::string> macs;
  for (const auto& renewal : renewals) macs.push_back(renewal.mac);
  try {
    fw_rules::refresh_authorized_macs(macs, IDLE_TIMEOUT_S);
    return failed;
  } catch (const std::exception&) {
    // Find out which lease it was; the others are renewed on their own.
  }
  for (const auto& renewal : renewals) {
    try {
      fw_rules::refresh_authorized_mac(renewal.mac, IDLE_TIMEOUT_S);
    } catch (const std::exception& e) {
      failed.insert(renewal.mac);
      on_failure(renewal, e.what());
    }
  }
  return failed;
}

void keep_present_leases(const Presence& presence, const RenewalFailure& on_failure) {
  if (!presence.known) return;
  std::vector<Renewal> renewals;
  for (const auto& mac : presence.authorized)
    if (presence.neighbours.count(mac)) renewals.push_back({mac, mac});
  renew_leases(renewals, on_failure);
}

namespace {

// What a pass changed in the data plane, to be held against the rows once
// it is done.
struct Touched {
  std::vector<std::string> removed_macs;
  std::vector<std::string> unshaped_addresses;
  std::vector<Renewal> renewed;
};

// The MAC of the device whose active code or grant holds the address.
std::optional<std::string> holder_of(db::Connection& conn, const std::string& address) {
  const auto row = conn.execute(
                           "SELECT mac FROM vouchers WHERE status='active' AND lower(client_ip)=lower(?) "
                           "UNION ALL SELECT mac FROM client_grants WHERE status='active' AND lower(client_ip)=lower(?) "
                           "LIMIT 1",
                           {address, address})
                       .fetchone();
  if (!row) return std::nullopt;
  return row->get_text("mac");
}

// A change committed while the pass worked (a connect, a logout) may hold
// what the pass took out, or no longer hold what it renewed: each is put
// as the rows are now.
void follow_rows(const Touched& touched, const RenewalFailure& on_failure) {
  std::vector<Renewal> readmit;
  std::vector<std::pair<std::string, std::string>> reshape;  // MAC and address
  std::vector<std::string> unheld;
  try {
    auto conn = db::open_db(true);
    for (const auto& mac : touched.removed_macs)
      if (voucher::mac_held(*conn, mac)) readmit.push_back({mac, mac});
    for (const auto& address : touched.unshaped_addresses)
      if (const auto mac = holder_of(*conn, address)) reshape.emplace_back(*mac, address);
    for (const auto& renewal : touched.renewed)
      if (!voucher::mac_held(*conn, renewal.mac)) unheld.push_back(renewal.mac);
  } catch (const std::exception& e) {
    logging::warning("held-access check after the pass failed: {}", e.what());
    return;
  }
  renew_leases(readmit, on_failure);
  for (const auto& [mac, address] : reshape) client_shaping::_apply_shaping(mac, address);
  for (const auto& mac : unheld) remove_from_nft(mac);
}

}  // namespace

void finish_pass(const std::function<PassWrites(db::Connection&)>& write,
                 const std::function<std::vector<Renewal>()>& present_at_read, const RenewalFailure& on_failure) {
  if (_between_read_and_write) _between_read_and_write();
  PassWrites done;
  try {
    auto conn = db::open_db(false);
    conn->executescript("BEGIN IMMEDIATE");
    done = write(*conn);
    spare_held_access(*conn, done.endings);
    conn->commit();
    conn->close();
  } catch (const std::exception&) {
    renew_leases(present_at_read(), on_failure);
    throw;
  }
  if (_after_commit) _after_commit();
  // Access first: nobody present waits for another's teardown.
  // Each lease runs from before the nft run that gives it.
  const std::int64_t lease_ends_ms = clock::span_ms() + std::int64_t{IDLE_TIMEOUT_S} * 1000;
  const std::set<std::string> unrenewed = renew_leases(done.renewals, on_failure);
  const std::int64_t renewed_ms = clock::span_ms();
  std::vector<voucher::RenewalDone> happened;
  for (const auto& sighting : done.sightings)
    if (!unrenewed.count(sighting.mac))
      happened.push_back({sighting.holder, sighting.written_ms, renewed_ms, lease_ends_ms, sighting.lost_ms});
  voucher::renewals_happened(happened);
  for (const auto& readmitted : done.readmissions) {
    if (unrenewed.count(readmitted.mac)) continue;
    try {
      client_shaping::_apply_shaping(readmitted.mac, readmitted.client_ip);
    } catch (const std::exception& e) {
      logging::warning("shaping of {} not restored: {}", readmitted.mac, e.what());
    }
  }
  // A device let through without its mark rule or classes (a rebuild that
  // could not find it, a step that failed) has them put back; asked of the
  // kernel, so a shaped one costs no tool run.
  for (const auto& renewal : done.renewals) {
    if (unrenewed.count(renewal.mac) || client_shaping::is_shaped(renewal.client_ip).value_or(true)) continue;
    try {
      client_shaping::_apply_shaping(renewal.mac, renewal.client_ip);
      logging::info("shaping of {} at {} put back", renewal.label, *renewal.client_ip);
    } catch (const std::exception& e) {
      logging::warning("shaping of {} not restored: {}", renewal.mac, e.what());
    }
  }
  Touched touched;
  for (const auto& ending : done.endings) {
    end_access(ending);
    if (ending.cut_off && !ending.held_mac && !ending.mac.empty()) touched.removed_macs.push_back(ending.mac);
    if (!ending.held_address && !ending.keeps_shaping && client_shaping::has_address(ending.client_ip))
      touched.unshaped_addresses.push_back(*ending.client_ip);
  }
  for (const auto& mac : done.unheld) {
    const auto& removed = touched.removed_macs;
    if (std::find(removed.begin(), removed.end(), mac) != removed.end()) continue;
    remove_from_nft(mac);
    logging::info("access of {} removed: no active voucher or grant holds it", mac);
    touched.removed_macs.push_back(mac);
  }
  touched.renewed = done.renewals;
  follow_rows(touched, on_failure);
}

}  // namespace quillet::quillet_session
