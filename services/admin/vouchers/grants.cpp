/*
 * Builds the page of sold grants and carries out the operator's disconnect, delete and clear
 * actions on them. Disconnect and delete change the stored row first and only then cut the client
 * off, because the teardown asks the database what other vouchers or grants still hold. A teardown
 * that fails does not undo the stored change: the redirect keeps its success message and gains an
 * error beside it. The page side cleans up the query, settles which spelling of the search to use
 * and moves an offset past the end back to the last page.
 */
#include "admin/vouchers/grants.h"

#include <algorithm>
#include <array>

#include "admin/filters.h"
#include "admin/vouchers/client_teardown.h"
#include "admin/vouchers/voucher_pages.h"
#include "device_census/device_census.h"
#include "fw_rules/fw_rules.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "voucher/voucher.h"

namespace quillet::quillet_admin {

const std::map<std::string, std::string> GRANT_FLASH_MESSAGES = {
    {"grant_disconnected", "Customer disconnected and their ESP voucher revoked — it can't be reused."},
    {"grant_deleted", "ESP voucher record deleted."},
    {"grants_cleared", "Cleared inactive ESP voucher records. Active sessions were kept."},
};

const std::map<std::string, std::string> GRANT_ERROR_MESSAGES = {
    {"grant_not_found", "That ESP voucher wasn't found — it may have already expired."},
    {"grant_teardown_failed",
     "The customer's firewall pass or speed limit could not be removed completely — see the service log."},
};

namespace {

constexpr const char* GRANTS_PAGE = "/esp-vouchers";
// The status values the page accepts; another value falls back to "all".
constexpr std::array<std::string_view, 6> GRANT_FILTERS = {"all", "active", "idle", "paused", "expired", "revoked"};

// A missing number becomes JSON null, so the page can tell "no limit known" from 0.
nlohmann::ordered_json optional_int(const std::optional<std::int64_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

nlohmann::ordered_json grant_row_json(const device_census::EspGrantRow& g) {
  return {{"code", g.code},
          {"status", g.status},
          {"vlan", g.vlan},
          {"segment", g.segment},
          {"mac", g.mac},
          {"ip", g.ip},
          {"minutes_used", g.minutes_used},
          {"minutes_total", g.minutes_total},
          {"minutes_remaining", optional_int(g.minutes_remaining)},
          {"validity_left", optional_int(g.validity_left)},
          {"used", format_duration(g.minutes_used)},
          // No uptime limit: used time only, no "/ 0m".
          {"minutes", g.minutes_total > 0 ? nlohmann::ordered_json(format_duration(g.minutes_total)) : nullptr},
          {"left", format_duration(optional_int(g.minutes_remaining))},
          {"created_at", g.created_at},
          {"created", g.created}};
}

// The redirect of an action that tore a client down.
ActionOutcome after_teardown(const char* key, bool complete, AuditEntry audit) {
  // The flash message and the audit entry stay even when the teardown was incomplete, since the
  // change to the row is stored by then.
  auto outcome = flash_outcome(GRANTS_PAGE, key, std::move(audit));
  if (!complete) outcome.query.emplace_back("error", "grant_teardown_failed");
  return outcome;
}

}  // namespace

nlohmann::ordered_json esp_vouchers_context(const QueryLookup& query, const std::map<std::string, std::string>& flash,
                                            const std::map<std::string, std::string>& error) {
  // The status is matched in lower case, so "ACTIVE" selects "active".
  std::string status = text::to_lower(query("status").value_or(""));
  if (std::find(GRANT_FILTERS.begin(), GRANT_FILTERS.end(), status) == GRANT_FILTERS.end()) status = "all";
  std::string search = search_text(query("q"));
  std::int64_t offset = non_negative_or_zero(query("offset"));

  // The search probe below leaves the page it fetched here, so the query that settles the spelling
  // also delivers the counts and the rows.
  device_census::EspGrantPage first;
  const auto page_matches = [&](const std::string& text) {
    first = device_census::esp_grants_page(status, text, offset, GRANT_PAGE_SIZE);
    // The count under "all" decides, not the rows: an offset past the end gives no rows although
    // the search did match.
    return std::any_of(first.counts.begin(), first.counts.end(),
                       [](const auto& count) { return count.first == "all" && count.second > 0; });
  };
  // A grant is found as its unit wrote it; a code typed in groups too.
  search = voucher::find_typed_code(search, page_matches).value_or(search);
  // The total is the count of the chosen status, not of all grants, because paging runs within the
  // filter.
  std::int64_t total = 0;
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  for (const auto& [key, n] : first.counts) {
    counts[key] = n;
    if (key == status) total = n;
  }
  auto grants = first.grants;
  if (offset >= total && total > 0) {
    // Integer division finds the start of the last page: with 120 grants and offset 500, 119 / 50
    // * 50 gives 100, which leaves 20 rows. With a total of 0 the offset stays as asked.
    offset = (total - 1) / GRANT_PAGE_SIZE * GRANT_PAGE_SIZE;
    // Only the rows are read again; the counts do not depend on the offset.
    grants = device_census::esp_grants_page(status, search, offset, GRANT_PAGE_SIZE).grants;
  }
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& g : grants) rows.push_back(grant_row_json(g));

  return {{"title", "ESP Vouchers — Quillet Admin"},
          {"current_page", "esp_vouchers"},
          {"rows", std::move(rows)},
          {"counts", std::move(counts)},
          {"status_filter", status},
          {"search", search},
          {"offset", offset},
          {"page_size", GRANT_PAGE_SIZE},
          {"total", total},
          {"flash_msg", text_or_null(message_text(flash, query("flash")))},
          {"error_msg", text_or_null(message_text(error, query("error")))}};
}

// Works out what is still held, then removes the pass and the address's shaping, each only if
// nobody else holds it. A failed removal is logged and turns the result false, but the next step
// still runs.
bool _deauth_grant(const client_grants::GrantRecord& grant) {
  const std::string mac = text::strip(grant.mac);
  const std::string ip = text::strip(grant.client_ip);
  // Called once the grant's end is stored: what another active voucher or
  // grant holds (the same device, or its address) keeps its access.
  bool mac_held = false;
  // A held device keeps its address too, so the address is looked up only when the MAC is free.
  bool ip_held = false;
  try {
    auto conn = db::open_db(true);
    mac_held = voucher::mac_held(*conn, mac);
    ip_held = mac_held || voucher::address_held(*conn, ip);
  } catch (const std::exception& e) {
    logging::warning("deauth {}: held-access check failed: {}", mac, e.what());
    // Without the answer nobody knows whose access would be cut, so nothing is removed and the
    // teardown counts as failed.
    return false;
  }
  bool complete = true;
  if (!mac.empty() && !mac_held) {
    try {
      fw_rules::remove_authorized_mac(mac, ip.empty() ? std::nullopt : std::optional(ip));
    } catch (const std::exception& e) {
      logging::debug("deauth nft auth {}: {}", mac, e.what());
      complete = false;
    }
  }
  // A grant without an address, or with one that is still held, ends here; the result of the pass
  // removal stands.
  if (ip.empty() || ip_held) return complete;
  for (const auto& failure : remove_client_shaping(ip)) {
    logging::debug("deauth {} {}: {}", failure.step, ip, failure.error);
    complete = false;
  }
  return complete;
}

// A failed read of the grant is logged and answered like a missing one. The status is not checked,
// so a grant that is already revoked is revoked and torn down again.
ActionOutcome grant_disconnect(std::int64_t vlan, const std::string& name) {
  std::optional<client_grants::GrantRecord> grant;
  try {
    grant = client_grants::get_grant_by_name(vlan, name);
  } catch (const std::exception& e) {
    logging::warning("get_grant_by_name({},{}) failed: {}", vlan, name, e.what());
  }
  if (!grant) return error_outcome(GRANTS_PAGE, "grant_not_found");
  // The revoke is stored first: access never ends for a revoke that was not.
  const auto revoked = client_grants::revoke_grant(vlan, name);
  // The grant can vanish between the read and the revoke; then nothing is torn down.
  if (!revoked) return error_outcome(GRANTS_PAGE, "grant_not_found");
  const bool complete = _deauth_grant(*revoked);
  return after_teardown("grant_disconnected", complete,
                        AuditEntry{"network.grant.disconnect", "grant", name,
                                   {{"vlan", std::to_string(vlan)}, {"mac", revoked->mac}}});
}

ActionOutcome grant_delete(std::int64_t vlan, const std::string& name) {
  // Read before the delete, because the MAC and address that the teardown needs go with the row.
  const auto grant = client_grants::get_grant_by_name(vlan, name);
  if (!client_grants::delete_grant(vlan, name)) return error_outcome(GRANTS_PAGE, "grant_not_found");
  // A grant in another state, such as paused, loses its row only; the client's pass and class are
  // left alone and the action counts as complete.
  const bool complete = grant && grant->status == client_grants::STATUS_ACTIVE ? _deauth_grant(*grant) : true;
  return after_teardown("grant_deleted", complete,
                        AuditEntry{"network.grant.delete", "grant", name, {{"vlan", std::to_string(vlan)}}});
}

// Runs no teardown, since active grants are kept; the audit entry has "*" as its target and the
// number of deleted rows.
ActionOutcome grants_clear_inactive() {
  const std::int64_t count = client_grants::delete_inactive_grants();
  return flash_outcome(GRANTS_PAGE, "grants_cleared",
                       AuditEntry{"network.grants.clear-inactive", "grant", "*", {{"count", std::to_string(count)}}});
}

}  // namespace quillet::quillet_admin
