#include "portal/rebuild.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_shaping/client_shaping.h"
#include "device_census/device_census.h"
#include "fw_conf/fw_conf.h"
#include "fw_rules/fw_rules.h"
#include "lan_settings/lan_settings.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "portal/access_change.h"
#include "portal/client_address.h"
#include "remote_units/remote_units.h"
#include "settings_store/ipv4.h"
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
    "SELECT code AS holder, mac, client_ip, present_at_ms, lease_ends_ms FROM vouchers "
    "WHERE status='active' AND mac != ''"};
constexpr ActiveRows ACTIVE_GRANTS{Kind::Grant,
                                   "SELECT id AS holder, mac, client_ip, present_at_ms, lease_ends_ms FROM client_grants "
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

// Whether the next _setup_data_plane builds the trees again.
std::atomic<bool> trees_wanted{true};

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

// Where the box knows its devices: the address each MAC has in the
// neighbour tables of the LAN and every segment (the LAN first, then the
// segments in VLAN order, as _ip_for_mac_any asks), and its DHCP lease.
struct Whereabouts {
  std::map<std::string, std::string> present;
  std::map<std::string, std::string> leased;
};

// Throws when a table of an interface that exists cannot be read: a
// rebuild that took its devices for absent would strip them.
Whereabouts read_whereabouts(const std::string& lan_iface, const std::vector<remote_units::SegmentRecord>& segments) {
  std::vector<std::string> ifaces{lan_iface};
  for (const auto& segment : segments) {
    const auto vlan = segment.find("vlan");
    if (vlan != segment.end() && !vlan->second.is_null()) ifaces.push_back(remote_units::vlan_iface(vlan->second));
  }
  Whereabouts where;
  for (const auto& iface : ifaces) {
    if (!lan_settings::iface_exists(iface)) continue;
    const auto entries = fw_rules::read_neighbours(iface);
    if (!entries) throw std::runtime_error("the neighbour table of " + iface + " could not be read");
    for (const auto& entry : *entries)
      if (!entry.lladdr.empty() && settings_store::ipv4::parse_address(entry.dst))
        where.present.try_emplace(entry.lladdr, entry.dst);
  }
  for (const auto& lease : device_census::_parse_leases()) where.leased.try_emplace(lease.mac, lease.ip);
  return where;
}

// The address a row's device is shaped at: where it is now, else the one
// it connected from, else its lease. None when the box knows of none.
std::optional<std::string> address_of(const db::Row& row, const Whereabouts& where) {
  const std::string mac = mac_of(row);
  if (const auto it = where.present.find(mac); it != where.present.end()) return it->second;
  const std::string recorded = row.get_text("client_ip").value_or("");
  if (settings_store::ipv4::parse_address(recorded)) return recorded;
  if (const auto it = where.leased.find(mac); it != where.leased.end()) return it->second;
  return std::nullopt;
}

// The devices of a kind's active rows, each to be shaped wherever the box
// knows it and, when present, admitted for one presence window. One that
// lost its entry (a power cut, a reboot) is not billed the time without it:
// its loss is on record before it gets its entry back, and its renewal
// once it has (back_in). While the loss cannot be written (another process
// holds the database) it stays out, shaped: the session service lets it in
// once it can record it. Returns the rows whose device is shaped.
struct BackIn {
  voucher::Holder holder;
  std::string mac;
  std::int64_t lost_ms = 0;
};
int plan_rows(Kind kind, const std::vector<db::Row>& rows, const Whereabouts& where,
              const std::optional<std::set<std::string>>& in_set, std::vector<client_shaping::RebuiltDevice>& devices,
              std::vector<BackIn>& back_in) {
  const auto present = [&](const db::Row& row) { return where.present.count(mac_of(row)) > 0; };
  const auto lost_entry = [&](const db::Row& row) {
    return in_set && !in_set->count(mac_of(row)) && row.get_int("present_at_ms").has_value();
  };
  std::vector<voucher::LostAccess> lost;
  for (const auto& row : rows)
    if (lost_entry(row) && present(row)) lost.push_back(loss_of(kind, row, false));
  const std::int64_t lost_ms = clock::span_ms();
  std::set<std::string> on_record;
  if (voucher::record_losses(lost, lost_ms))
    for (const auto& device : lost) on_record.insert(device.holder.key);
  int handled = 0;
  for (const auto& row : rows) {
    const std::string mac = mac_of(row);
    const auto ip = address_of(row, where);
    if (mac.empty() || !ip) continue;
    const bool admit = present(row) && (!lost_entry(row) || on_record.count(holder_of(kind, row).key));
    // A MAC on two rows is one device.
    const auto same = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.mac == mac; });
    if (same == devices.end())
      devices.push_back({mac, *ip, admit});
    else
      same->admit = same->admit || admit;
    if (admit && lost_entry(row)) back_in.push_back({holder_of(kind, row), mac, lost_ms});
    ++handled;
  }
  return handled;
}

// What the clients' part of a rebuild goes by, read (and the trees built)
// before it holds the admissions.
struct Prepared {
  std::int64_t total_down = 0, total_up = 0;
  std::string lan_iface;
  std::vector<remote_units::SegmentRecord> segments;
  std::set<std::int64_t> installed;
};

std::optional<Prepared> prepare(bool trees) {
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
    return std::nullopt;
  }
  if (total_down == 0 || total_up == 0) {
    logging::warning("bandwidth settings missing; skipping tc setup");
    return std::nullopt;
  }

  // Whatever the rebuild goes by that cannot be read fails it: taken for
  // the default LAN or for no segment, it would strip their payers.
  std::string lan_iface;
  std::vector<remote_units::SegmentRecord> segments;
  try {
    lan_iface = lan_settings::read_lan().state.effective;
    auto read = remote_units::read_all();
    if (!read) throw std::runtime_error("the segments could not be read");
    segments = std::move(*read);
  } catch (const std::exception& e) {
    logging::warning("rebuild: {}; the data plane stays as it is", e.what());
    return std::nullopt;
  }
  // The trees change in place, keeping every client's class.
  if (trees) shaper::setup_root_qdiscs(total_down, total_up);
  // Classes of devices no longer entitled go once the entitled are known.
  // Only those installed before the entitled were read: a device admitted
  // since has its class already.
  return Prepared{total_down, total_up, lan_iface, std::move(segments), shaper::installed_client_minors()};
}

// The clients' part, with the admissions held alone: rows a connect is
// about to put back let no device in, and a pause either comes first or
// takes out what this puts in. Returns the devices' classes, for the
// caller to give once it has let the admissions go.
std::vector<shaper::ClientCaps> reshape_clients(const Prepared& prepared) {
  std::vector<db::Row> vouchers, grants;
  try {
    vouchers = read_rows(ACTIVE_VOUCHERS.sql);
  } catch (const std::exception& e) {
    logging::warning("active-voucher reconcile read failed: {}", e.what());
    return {};
  }
  try {
    grants = read_rows(ACTIVE_GRANTS.sql);
  } catch (const std::exception& e) {
    logging::warning("active-grant reconcile read failed: {}", e.what());
    return {};
  }
  Whereabouts where;
  try {
    where = read_whereabouts(prepared.lan_iface, prepared.segments);
  } catch (const std::exception& e) {
    logging::warning("rebuild: {}; the data plane stays as it is", e.what());
    return {};
  }
  const auto in_set = macs_in_set();
  std::vector<client_shaping::RebuiltDevice> devices;
  std::vector<BackIn> back_in;
  const int voucher_rows = plan_rows(Kind::Voucher, vouchers, where, in_set, devices, back_in);
  const int grant_rows = plan_rows(Kind::Grant, grants, where, in_set, devices, back_in);
  const std::int64_t admitting_ms = clock::span_ms();
  client_shaping::Reshaped reshaped;
  try {
    reshaped = client_shaping::_reshape_all(devices, prepared.installed);
  } catch (const std::exception& e) {
    logging::warning("rebuild: {}; the data plane stays as it is", e.what());
    return {};
  }
  std::vector<voucher::RenewalDone> renewed;
  for (const auto& device : back_in)
    if (reshaped.admitted.count(device.mac)) renewed.push_back(readmitted(device.holder, device.lost_ms, admitting_ms));
  voucher::renewals_happened(renewed);
  logging::info("tc reconcile: re-shaped {} active vouchers (total down={} up={} kbps)", voucher_rows,
                prepared.total_down, prepared.total_up);
  logging::info("tc reconcile: re-shaped {} active grants", grant_rows);
  return reshaped.classes;
}

}  // namespace

void _setup_bandwidth_tree(bool trees) {
  const auto prepared = prepare(trees);
  if (!prepared) return;
  std::unique_lock admitting(admissions());
  const auto classes = reshape_clients(*prepared);
  admitting.unlock();
  shaper::set_client_classes(classes, {});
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
  const auto prepared = prepare(trees_wanted.exchange(false));
  const std::int64_t admitting_ms = clock::span_ms();
  // Held through the clients' part too: a load empties the run-time chains,
  // and a connect in between would find no class map to put its mark in.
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
  if (!prepared) return;
  const auto classes = reshape_clients(*prepared);
  admitting.unlock();
  shaper::set_client_classes(classes, {});
}

void trees_due() { trees_wanted = true; }

void rules_found_running(std::int64_t at_ms) { rules_ran_at_ms.store(at_ms); }

}  // namespace quillet::quillet_portal
