// The texts of the message keys: the System page's own, merged with the
// tables of the areas whose forms answer with the other keys.
#include "admin/messages/messages.h"

#include "admin/system/system.h"
#include "admin/vouchers/grants.h"

namespace quillet::quillet_admin {
namespace {

// Builds the text from QUILLET_SERVICES, so the list the user sees follows that array and needs no
// edit here when a service is added. The first entry gets an empty separator and each later one
// gets ", ", so two services named a and b would give "Unknown service. Allowed: a, b."
std::string unknown_service_text() {
  // This has to be a std::string from the start: the loop appends to it, and two adjacent literals
  // could not grow.
  std::string text = "Unknown service. Allowed: ";
  for (std::size_t i = 0; i < QUILLET_SERVICES.size(); ++i) text += (i ? ", " : "") + QUILLET_SERVICES[i];
  return text + ".";
}

// The first inner list fills the flash table and the second the error table, so an entry's
// position decides which of the two maps can find it. A key written twice within one list is not
// reported: the map keeps a single text for it. The result is returned by value, which lets
// system_messages go on adding the areas' entries to its own copy.
MessageTables own_messages() {
  return {
      {
          {"rebooting", "Rebooting now — give it 30–60 seconds, then refresh."},
          {"service_restarted", "Service restarted."},
          {"admin_restarting", "Admin is restarting itself — this page will reload shortly."},
          {"wan_applied", "WAN configuration applied. Internet reachability shown above."},
          {"ota_up_to_date", "Your SBC is up to date."},
          {"ota_update_available", "An update is available. Click Install Update Now to apply it."},
          {"timezone_applied",
           "System timezone updated. All Asia/Manila-style displays + sales-day rollover now use the new zone; "
           "services restarted to pick it up."},
          {"timezone_unchanged", "That's already the current timezone — nothing to change."},
          {"wan_admin_on",
           "Remote admin is ON. The admin is now reachable from your modem's network (see the address on the Remote "
           "Access card). Services are restarting — give it a few seconds. Turn this off when you're done."},
          {"wan_admin_on_blocked",
           "Saved, but this box's internet (WAN) address is NOT a private one, so remote admin stays BLOCKED for "
           "safety — the admin login is never exposed to the public internet. It'll switch on by itself if the box is "
           "ever on a private modem network."},
          {"wan_admin_off",
           "Remote admin is OFF. The admin is reachable only from the customer LAN again. Services are restarting."},
          {"wan_admin_unchanged", "That's already the current setting — nothing to change."},
          {"sv_admin_on",
           "Sub-vendo & PPPoE customers can now reach the admin login. (Their captive portal + the ESP API were always "
           "reachable; this adds the admin.) Services are restarting."},
          {"sv_admin_off",
           "Sub-vendo & PPPoE customers can no longer reach the admin — it's blocked on their segments (their portal + "
           "the ESP API still work). Services are restarting."},
          {"sv_admin_unchanged", "That's already the current setting — nothing to change."},
      },
      {
          {"unknown_service", unknown_service_text()},
          {"restart_failed", "Service restart command failed. Check the audit log + journalctl for details."},
          {"invalid_mode", "Invalid WAN mode. Pick DHCP, Static, or PPPoE."},
          {"static_missing", "Static WAN requires an address and a gateway."},
          {"invalid_address", "Address must be valid IPv4 CIDR (e.g. 192.168.1.100/24)."},
          {"invalid_gateway", "Gateway must be a valid IPv4 address."},
          {"invalid_dns", "DNS entries must each be a valid IPv4 address."},
          {"pppoe_missing", "PPPoE requires both username and password."},
          {"wan_apply_failed", "nmcli rejected the WAN config. Check the audit log + journalctl -u NetworkManager."},
          {"ota_check_failed",
           "Could not check for updates. Verify internet connection (System → WAN Status). The full error is on the "
           "page below."},
          {"ota_no_update", "No update is currently available to install. Click Check for Updates first."},
          {"timezone_invalid", "Invalid timezone name. Use an IANA name like Asia/Manila or UTC."},
          {"timezone_apply_failed",
           "Could not apply the timezone. The previous zone is still active. Check the audit log + journalctl."},
          {"wan_admin_save_failed", "Could not save the remote-admin setting. Nothing changed. Check the audit log."},
          {"sv_admin_save_failed",
           "Could not save the sub-vendo admin-access setting. Nothing changed. Check the audit log."},
          {"admin_access_fw_failed",
           "Setting saved, but the firewall was not updated, so the change is not in force yet. It takes effect at the "
           "next firewall reload."},
          {"server", "Server error. Try again."},
          // Listed with the shared keys, though no form answers with them.
          {"dhcp_pool_too_small", "The DHCP pool is too small."},
          {"looper_already_running", "The coin-slot looper is already running."},
          {"pulse_finder_already_running", "The pulse finder is already running."},
      },
  };
}

// The areas own disjoint keys; insert never replaces a text already there.
void merge(MessageTables& into, const MessageTables& area) {
  // The two tables are merged separately, so the same key may stand in flash and in error without
  // a clash. Within one table the text that came first stays: an area that brought its own
  // "server" error would still show "Server error. Try again."
  into.flash.insert(area.flash.begin(), area.flash.end());
  into.error.insert(area.error.begin(), area.error.end());
}

}  // namespace

// GPIO_MESSAGES is a global defined in another source file, and C++ does not fix the order in
// which globals of different files are constructed. Merging inside a function puts the read off
// until the first call. A call made while globals are still being constructed could find that
// table not yet built.
const MessageTables& system_messages() {
  // The lambda runs once, and threads that arrive during the first call wait for it to finish. The
  // tables are const afterwards, so later readers need no lock.
  static const MessageTables tables = [] {
    // The System page's keys go in first and therefore win over an equal key of any area; among
    // the areas, the earlier merge wins.
    MessageTables all = own_messages();
    merge(all, network_messages());
    merge(all, GPIO_MESSAGES);
    // The braces make a temporary pair of tables, flash first, that lasts until the call ends.
    // That is long enough, as merge copies the strings out of it.
    merge(all, {GRANT_FLASH_MESSAGES, GRANT_ERROR_MESSAGES});
    return all;
  }();
  return tables;
}

// Both accessors return references into the one merged object, so no map is copied per call. The
// map is const, so operator[] is not available: look a key up with find, or with at, which throws
// when the key is absent.
const std::map<std::string, std::string>& SYSTEM_FLASH_MESSAGES() { return system_messages().flash; }
const std::map<std::string, std::string>& SYSTEM_ERROR_MESSAGES() { return system_messages().error; }

}  // namespace quillet::quillet_admin
