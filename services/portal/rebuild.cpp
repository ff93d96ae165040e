#include "portal/rebuild.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client_shaping/client_shaping.h"
#include "fw_conf/fw_conf.h"
#include "fw_rules/fw_rules.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "portal/access_change.h"
#include "portal/client_address.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"
#include "shaper/shaper.h"
#include "voucher/voucher.h"

namespace quillet::quillet_portal {
namespace {

std::vector<db::Row> read_rows(const char* sql) {
  auto conn = db::open_db(true);
  return conn->execute(sql).fetchall();
}

// The lower-case MACs in the authorized set; no value when it cannot be
// listed.
std::optional<std::set<std::string>> macs_in_set() {
  const auto elements = fw_rules::read_authorized_macs();
  if (!elements) return std::nullopt;
  std::set<std::string> macs;
  for (const auto& element : *elements)
    if (element.mac) macs.insert(text::to_lower(*element.mac));
  return macs;
}

std::string mac_of(const db::Row& row) { return text::to_lower(row.get_text("mac").value_or("")); }

using Kind = voucher::Holder::Kind;

// The active rows of vouchers and grants whose device the rebuild lets
// back in, each named by its holder key.
struct ActiveRows {
  Kind kind;
  const char* sql;
};
constexpr ActiveRows ACTIVE_VOUCHERS{
    Kind::Voucher,
    "SELECT code AS holder, mac, present_at_ms, lease_ends_ms FROM vouchers WHERE status='active' AND mac != ''"};
constexpr ActiveRows ACTIVE_GRANTS{Kind::Grant,
                                   "SELECT id AS holder, mac, present_at_ms, lease_ends_ms FROM client_grants "
                                   "WHERE status='active' AND mac != ''"};

voucher::Holder holder_of(Kind kind, const db::Row& row) { return {kind, row.get_text("holder").value_or("")}; }

// The loss of the device of an active row found without its entry;
// taken_away when its table was gone with it; rules_ran_ms when it kept
// its entry and the rules stopped after that moment.
voucher::LostAccess loss_of(Kind kind, const db::Row& row, bool taken_away,
                            std::optional<std::int64_t> rules_ran_ms = std::nullopt) {
  return {holder_of(kind, row), {*row.get_int("present_at_ms"), row.get_int("lease_ends_ms")}, taken_away,
          rules_ran_ms};
}

// The last moment a check found the kernel running the rule file as
// loaded; 0 while none did in this process.
std::atomic<std::int64_t> rules_ran_at_ms{0};

std::optional<std::int64_t> rules_last_found_running() {
  const std::int64_t at_ms = rules_ran_at_ms.load();
  return at_ms > 0 ? std::optional(at_ms) : std::nullopt;
}

// Devices whose loss a load that then failed put on record: the moment it
// reached, by holder. A retry counts the loss of each one that has its
// entry from there, not from the last moment the rules were found running,
// though the session's passes renewed (and billed) the entry meanwhile.
// Only rebuilds use it, one at a time.
std::map<std::string, std::int64_t> losses_on_record;

std::string record_key(const voucher::Holder& holder) {
  return (holder.kind == Kind::Voucher ? "voucher " : "grant ") + holder.key;
}

// Where the loss of a device that kept its entry counts from.
std::optional<std::int64_t> loss_counts_from(const voucher::Holder& holder, std::optional<std::int64_t> rules_ran_ms) {
  const auto on_record = losses_on_record.find(record_key(holder));
  if (!rules_ran_ms || on_record == losses_on_record.end()) return rules_ran_ms;
  return std::max(*rules_ran_ms, on_record->second);
}

// The renewal of a device let back in after its loss was on record up to
// lost_ms, once its entry of the presence window, added after
// admitting_ms, is in place.
voucher::RenewalDone readmitted(const voucher::Holder& holder, std::int64_t lost_ms, std::int64_t admitting_ms) {
  constexpr std::int64_t LEASE_MS = std::int64_t{fw_rules::PRESENCE_WINDOW_SECS} * 1000;
  return {holder, lost_ms, clock::span_ms(), admitting_ms + LEASE_MS, lost_ms};
}

// Admits for one presence window and shapes each row's device that is on
// some segment now, adding its class minor to shaped; returns the rows
// handled. A MAC on two rows counts twice. Each row stands alone: one that
// fails is logged and the next goes on. back_in hears of each admitted row
// that is_back_in says had lost its entry.
int readmit(const std::vector<db::Row>& rows, std::set<std::int64_t>& shaped,
            const std::function<bool(const db::Row&)>& is_back_in, const std::function<void(const db::Row&)>& back_in) {
  int handled = 0;
  for (const auto& row : rows) {
    const std::string mac = mac_of(row);
    if (mac.empty()) continue;
    try {
      const auto ip = _ip_for_mac_any(mac);
      if (!ip) continue;
      try {
        fw_rules::add_authorized_mac(mac, fw_rules::PRESENCE_WINDOW_SECS);
        if (is_back_in(row)) back_in(row);
      } catch (const fw_rules::FwRulesError& e) {
        logging::warning("reconcile re-auth failed (mac={}): {}", mac, e.what());
      }
      client_shaping::_apply_shaping(mac, ip);
      shaped.insert(shaper::class_minor_for_ip(*ip, remote_units::vlan_for_ip(*ip)));
      ++handled;
    } catch (const std::exception& e) {
      logging::warning("reconcile re-shape failed (mac={}): {}", mac, e.what());
    }
  }
  return handled;
}

// The devices of active vouchers or grants, admitted again. One that lost
// its entry (a power cut, a reboot) is not billed the time without it: its
// loss is on record before it gets its entry back, and its renewal once it
// has. While the loss cannot be written (another process holds the
// database) it stays out: the session service lets it in once it can
// record it.
int readmit_after_losses(Kind kind, const std::vector<db::Row>& rows, std::set<std::int64_t>& shaped) {
  const auto in_set = macs_in_set();
  const auto lost_entry = [&](const db::Row& row) {
    return in_set && !in_set->count(mac_of(row)) && row.get_int("present_at_ms").has_value();
  };
  std::vector<voucher::LostAccess> lost;
  for (const auto& row : rows)
    if (lost_entry(row) && _ip_for_mac_any(mac_of(row))) lost.push_back(loss_of(kind, row, false));
  const std::int64_t lost_ms = clock::span_ms();
  std::set<std::string> on_record;
  if (voucher::record_losses(lost, lost_ms))
    for (const auto& device : lost) on_record.insert(device.holder.key);
  std::vector<db::Row> admitted;
  for (const auto& row : rows)
    if (!lost_entry(row) || on_record.count(holder_of(kind, row).key)) admitted.push_back(row);
  std::vector<voucher::RenewalDone> renewed;
  const std::int64_t admitting_ms = clock::span_ms();
  const int handled = readmit(admitted, shaped, lost_entry, [&](const db::Row& row) {
    renewed.push_back(readmitted(holder_of(kind, row), lost_ms, admitting_ms));
  });
  voucher::renewals_happened(renewed);
  return handled;
}

}  // namespace

void _setup_bandwidth_tree() {
  // Caps that cannot be read are no decision: trees, classes and marks stay
  // as the last rebuild left them, not rebuilt at the default caps.
  const auto cap = [](const char* key) {
    const settings_store::Value value = settings_store::read(key);
    return value.is_int() ? value.integer() : std::int64_t{0};
  };
  std::int64_t total_down = 0, total_up = 0;
  try {
    total_down = cap("portal_bandwidth_total_wan_down_kbps");
    total_up = cap("portal_bandwidth_total_wan_up_kbps");
  } catch (const settings_store::ReadError& e) {
    logging::warning("{}; tc setup skipped, the trees stay as they are", e.what());
    return;
  }
  if (total_down == 0 || total_up == 0) {
    logging::warning("bandwidth settings missing; skipping tc setup");
    return;
  }

  try {
    fw_rules::reset_client_mark_chain();
    fw_rules::reset_tether_chain();
  } catch (const fw_rules::FwRulesError& e) {
    logging::warning("nft client_mark chain reset failed: {}", e.what());
  }
  // The trees change in place; the clients are shaped again below, since
  // the marks went with the chain and their caps may have changed.
  shaper::setup_root_qdiscs(total_down, total_up);

  // Classes of devices no longer entitled go once the entitled are known
  // (with a table unreadable, nobody is). Only those installed before the
  // entitled were read: a device admitted since has its class already.
  const auto installed = shaper::installed_client_minors();
  std::set<std::int64_t> shaped;
  try {
    // Rows a connect is about to put back let no device in.
    std::lock_guard admitting(admissions());
    const auto vouchers = read_rows(ACTIVE_VOUCHERS.sql);
    logging::info("tc reconcile: re-shaped {} active vouchers (total down={} up={} kbps)",
                  readmit_after_losses(Kind::Voucher, vouchers, shaped), total_down, total_up);
    // Grants lost their marks with everyone else's above.
    try {
      const auto grants = read_rows(ACTIVE_GRANTS.sql);
      logging::info("tc reconcile: re-shaped {} active grants", readmit_after_losses(Kind::Grant, grants, shaped));
    } catch (const std::exception& e) {
      logging::warning("active-grant reconcile read failed: {}", e.what());
    }
  } catch (const std::exception& e) {
    logging::warning("active-voucher reconcile read failed: {}", e.what());
  }
  std::set<std::int64_t> gone;
  std::set_difference(installed.begin(), installed.end(), shaped.begin(), shaped.end(),
                      std::inserter(gone, gone.end()));
  shaper::remove_clients_by_minor(gone);
}

void _setup_data_plane() {
  // The present devices of active vouchers and grants go back in with the
  // load itself: the set is never seen without them, where the session
  // service would take an entry gone for one that lasted to its lease's
  // end. As at any readmission, a device that lost its entry goes back in
  // only once its loss is on record, and its renewal is on record once it
  // happened.
  fw_conf::Admitted admitted{.macs = {}, .timeout_s = fw_rules::PRESENCE_WINDOW_SECS};
  std::vector<voucher::LostAccess> lost;
  std::vector<bool> written;
  std::int64_t lost_ms = 0;
  const auto present = [&] {
    try {
      std::vector<std::pair<Kind, std::vector<db::Row>>> active;
      for (const auto& rows : {ACTIVE_VOUCHERS, ACTIVE_GRANTS}) active.emplace_back(rows.kind, read_rows(rows.sql));
      // With no set to read, the entries went with their table: no lease
      // ran out. An entry kept gave no access while the rules did not run.
      const auto before = macs_in_set();
      const auto rules_ran_ms = rules_last_found_running();
      std::vector<std::string> lost_macs;
      for (const auto& [kind, rows] : active)
        for (const auto& row : rows) {
          const std::string mac = mac_of(row);
          if (!_ip_for_mac_any(mac)) continue;
          if (!row.get_int("present_at_ms")) {
            admitted.macs.insert(mac);
          } else if (before && before->count(mac)) {
            admitted.macs.insert(mac);
            lost.push_back(loss_of(kind, row, !rules_ran_ms, loss_counts_from(holder_of(kind, row), rules_ran_ms)));
          } else {
            lost.push_back(loss_of(kind, row, !before));
            lost_macs.push_back(mac);
          }
        }
      lost_ms = clock::span_ms();
      // Those who kept their entry go back in even when their loss cannot
      // be written: they were in.
      if (voucher::record_losses(lost, lost_ms, &written))
        admitted.macs.insert(lost_macs.begin(), lost_macs.end());
      else
        lost.clear();
    } catch (const std::exception& e) {
      logging::warning("present vouchers and grants not read before the rule file load: {}", e.what());
    }
    return admitted;
  };
  const std::int64_t admitting_ms = clock::span_ms();
  std::unique_lock admitting(admissions());
  const fw_conf::Load load = fw_conf::load_if_changed(present);
  if (load == fw_conf::Load::Loaded) {
    std::vector<voucher::RenewalDone> renewed;
    for (const auto& device : lost) renewed.push_back(readmitted(device.holder, lost_ms, admitting_ms));
    voucher::renewals_happened(renewed);
  }
  if (load != fw_conf::Load::Failed) {
    rules_found_running(admitting_ms);
    losses_on_record.clear();
  } else {
    for (std::size_t i = 0; i < written.size(); ++i)
      if (written[i]) losses_on_record[record_key(lost[i].holder)] = lost_ms;
  }
  admitting.unlock();
  _setup_bandwidth_tree();
}

void rules_found_running(std::int64_t at_ms) { rules_ran_at_ms.store(at_ms); }

}  // namespace quillet::quillet_portal
