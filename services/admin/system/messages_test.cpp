// The shared message tables: every key of the shared list has its text,
// the System page's own keys have their exact texts, and the network, GPIO
// and remote-unit voucher areas' keys keep the texts of those areas' tables.
#include <gtest/gtest.h>

#include <set>

#include "admin/messages/messages.h"
#include "admin/system/system.h"
#include "admin_fixture.h"
#include "admin/vouchers/grants.h"

namespace quillet::quillet_admin {
namespace {

// Tests the merged flash and error tables at two levels. The plain tests work in memory: the two
// key lists here, joined with the keys the area tables bring, must equal the held keys exactly,
// area texts must come through unchanged, and the System page's own texts must match word for
// word. The fixture tests then request pages with a key in the query and look for its text in the
// body. A new shared key therefore needs an entry in the list of its kind, unless an area table
// already brings it.
const std::vector<std::string> SHARED_FLASH_KEYS = {"walled_garden_saved",
                                                    "rebooting",
                                                    "service_restarted",
                                                    "admin_restarting",
                                                    "wan_applied",
                                                    "gpio_saved",
                                                    "gpio_saved_no_change",
                                                    "gpio_test_done",
                                                    "looper_started",
                                                    "looper_stopping",
                                                    "looper_not_running",
                                                    "pulse_finder_started",
                                                    "pulse_finder_stopping",
                                                    "pulse_finder_not_running",
                                                    "ota_up_to_date",
                                                    "ota_update_available",
                                                    "dns_applied",
                                                    "dhcp_pool_applied",
                                                    "res_added",
                                                    "res_updated",
                                                    "res_deleted",
                                                    "res_pinned",
                                                    "lan_subnet_confirmed",
                                                    "lan_subnet_no_pending",
                                                    "seg_added",
                                                    "seg_added_iface_down",
                                                    "seg_deleted",
                                                    "seg_pool_applied",
                                                    "seg_bw_applied",
                                                    "seg_bw_reset",
                                                    "seg_centralize_on",
                                                    "seg_centralize_off",
                                                    "lease_released",
                                                    "lease_none",
                                                    "grant_disconnected",
                                                    "grants_cleared",
                                                    "grant_deleted",
                                                    "api_creds_saved",
                                                    "timezone_applied",
                                                    "timezone_unchanged",
                                                    "wan_admin_on",
                                                    "wan_admin_on_blocked",
                                                    "wan_admin_off",
                                                    "wan_admin_unchanged",
                                                    "sv_admin_on",
                                                    "sv_admin_off",
                                                    "sv_admin_unchanged",
                                                    "lan_iface_confirmed",
                                                    "lan_iface_unchanged",
                                                    "lan_iface_no_pending"};
// Error keys stay apart from flash keys because a page takes them under another query name, error=
// instead of flash=, and the two tables are compared separately. A key moved to the wrong list
// fails both comparisons, unless an area brings it: it is missing from one table and unexpected in
// the other. The order within the list has no effect, since the test copies it into a set.
const std::vector<std::string> SHARED_ERROR_KEYS = {"walled_garden_invalid",
                                                    "walled_garden_save_failed",
                                                    "unknown_service",
                                                    "restart_failed",
                                                    "invalid_mode",
                                                    "static_missing",
                                                    "invalid_address",
                                                    "invalid_gateway",
                                                    "invalid_dns",
                                                    "pppoe_missing",
                                                    "wan_apply_failed",
                                                    "invalid_gpio",
                                                    "gpio_collision",
                                                    "gpio_save_failed",
                                                    "gpio_restart_failed",
                                                    "gpio_test_invalid_value",
                                                    "gpio_test_invalid_duration",
                                                    "dns_invalid_preset",
                                                    "dns_invalid_ips",
                                                    "dns_apply_failed",
                                                    "dhcp_pool_invalid",
                                                    "dhcp_pool_reversed",
                                                    "dhcp_pool_includes_sbc",
                                                    "dhcp_pool_too_small",
                                                    "dhcp_pool_apply_failed",
                                                    "dhcp_lease_invalid",
                                                    "res_invalid_mac",
                                                    "res_invalid_ip",
                                                    "res_ip_in_pool",
                                                    "res_ip_is_sbc",
                                                    "res_mac_taken",
                                                    "res_ip_taken",
                                                    "res_not_found",
                                                    "res_apply_failed",
                                                    "lease_invalid_mac",
                                                    "lease_release_failed",
                                                    "grant_not_found",
                                                    "api_creds_invalid",
                                                    "api_creds_save_failed",
                                                    "gpio_test_failed",
                                                    "looper_already_running",
                                                    "pulse_finder_already_running",
                                                    "gpio_busy_tester",
                                                    "gpio_busy_looper",
                                                    "gpio_busy_finder",
                                                    "ota_check_failed",
                                                    "ota_no_update",
                                                    "lan_subnet_invalid",
                                                    "lan_subnet_same",
                                                    "lan_subnet_apply_failed",
                                                    "seg_vlan_invalid",
                                                    "seg_vlan_range",
                                                    "seg_vlan_taken",
                                                    "seg_vlan_conflict",
                                                    "seg_overlap",
                                                    "seg_not_found",
                                                    "seg_create_failed",
                                                    "seg_pool_invalid",
                                                    "seg_pool_range",
                                                    "seg_pool_reversed",
                                                    "seg_pool_apply_failed",
                                                    "seg_bw_invalid",
                                                    "seg_bw_range",
                                                    "seg_bw_apply_failed",
                                                    "timezone_invalid",
                                                    "timezone_apply_failed",
                                                    "wan_admin_save_failed",
                                                    "sv_admin_save_failed",
                                                    "lan_iface_invalid",
                                                    "lan_iface_is_wan",
                                                    "lan_iface_missing",
                                                    "lan_iface_vlan_taken",
                                                    "lan_iface_apply_failed",
                                                    "server"};

// The areas whose keys the shared tables take over with their texts.
std::vector<MessageTables> area_tables() {
  // The voucher area has two separate tables, so they are paired here, flash texts first and error
  // texts second, to give it the same shape as the others. An area added to this list is covered
  // by the key test and the text test at once. An area left out while the merged tables hold its
  // keys makes the key test report them as unexpected, unless the shared lists name them.
  return {network_messages(), GPIO_MESSAGES, {GRANT_FLASH_MESSAGES, GRANT_ERROR_MESSAGES}};
}

// Builds the expected keys from the lists and the areas, collects the held keys from the merged
// tables, and compares the two as whole sets. That catches a key that was dropped as well as one
// that was added without being listed here. Checking just the expected keys one by one would miss
// the second case.
TEST(SharedMessages, HoldTheSharedKeysAndTheAreasKeysOnly) {
  // Sets make order and repetition irrelevant. If the list names a and b and an area brings b and
  // c, the expected set is a, b, c, so a key may stand in both places without failing the test.
  std::set<std::string> flash(SHARED_FLASH_KEYS.begin(), SHARED_FLASH_KEYS.end());
  std::set<std::string> error(SHARED_ERROR_KEYS.begin(), SHARED_ERROR_KEYS.end());
  // This key is in neither list above, so it is added by hand. Without this line the held error
  // keys would have one more entry than expected, unless an area brought it.
  error.insert("admin_access_fw_failed");
  // Flash and error keys go into separate sets, so an area key that landed in the wrong merged
  // table is noticed. The texts are ignored here because the next test compares them.
  for (const auto& area : area_tables()) {
    for (const auto& [key, text] : area.flash) flash.insert(key);
    for (const auto& [key, text] : area.error) error.insert(key);
  }
  std::set<std::string> held_flash, held_error;
  for (const auto& [key, text] : SYSTEM_FLASH_MESSAGES()) {
    held_flash.insert(key);
    // A key with an empty text would still satisfy the set comparison below, yet its page would
    // have nothing to tell the admin. The key is printed on failure because the empty text itself
    // would not show which entry is meant.
    EXPECT_FALSE(text.empty()) << key;
  }
  for (const auto& [key, text] : SYSTEM_ERROR_MESSAGES()) {
    held_error.insert(key);
    EXPECT_FALSE(text.empty()) << key;
  }
  // Both comparisons are EXPECT, so a mismatch in the flash keys does not hide one in the error
  // keys; a single run reports both.
  EXPECT_EQ(held_flash, flash);
  EXPECT_EQ(held_error, error);
}

// Guards the merge itself: an area's text must arrive in the shared table unchanged. Since a table
// holds one text per key, two areas giving different texts for the same key of the same kind
// cannot both pass, so such a clash shows up here whichever of them wins the merge.
TEST(SharedMessages, AreaKeysKeepTheAreasTexts) {
  for (const auto& area : area_tables()) {
    // The lookup uses at(), which throws when the key is missing and so ends this test at that
    // key. The key test above lists all the missing keys together, so look at its result first
    // when this one stops with an exception.
    for (const auto& [key, text] : area.flash) EXPECT_EQ(SYSTEM_FLASH_MESSAGES().at(key), text) << key;
    for (const auto& [key, text] : area.error) EXPECT_EQ(SYSTEM_ERROR_MESSAGES().at(key), text) << key;
  }
}

// Pins the wording, so a change to one of these texts has to be made in both the table and this
// test. Texts owned by an area are not repeated here, because they are compared with the area's
// own table instead.
TEST(SharedMessages, SystemActionsKeysHaveTheirExactTexts) {
  // Flash and error keys share this one map, and the loop below finds the table for each. A map
  // keeps the first of two entries with the same key and silently drops the other, so a key
  // written twice here would leave its second text untested. Long texts are split into adjacent
  // literals that join without a separator, so the space at a break must be inside the quotes.
  // Dashes and arrows are compared byte for byte.
  const std::map<std::string, std::string> texts = {
      {"rebooting", "Rebooting now — give it 30–60 seconds, then refresh."},
      {"service_restarted", "Service restarted."},
      {"admin_restarting", "Admin is restarting itself — this page will reload shortly."},
      {"wan_applied", "WAN configuration applied. Internet reachability shown above."},
      {"ota_up_to_date", "Your SBC is up to date."},
      {"ota_update_available", "An update is available. Click Install Update Now to apply it."},
      {"timezone_applied",
       "System timezone updated. All Asia/Manila-style displays + sales-day rollover now use the new zone; services "
       "restarted to pick it up."},
      {"timezone_unchanged", "That's already the current timezone — nothing to change."},
      {"wan_admin_on",
       "Remote admin is ON. The admin is now reachable from your modem's network (see the address on the Remote Access "
       "card). Services are restarting — give it a few seconds. Turn this off when you're done."},
      {"wan_admin_on_blocked",
       "Saved, but this box's internet (WAN) address is NOT a private one, so remote admin stays BLOCKED for safety — "
       "the admin login is never exposed to the public internet. It'll switch on by itself if the box is ever on a "
       "private modem network."},
      {"wan_admin_off",
       "Remote admin is OFF. The admin is reachable only from the customer LAN again. Services are restarting."},
      {"wan_admin_unchanged", "That's already the current setting — nothing to change."},
      {"sv_admin_on",
       "Sub-vendo & PPPoE customers can now reach the admin login. (Their captive portal + the ESP API were always "
       "reachable; this adds the admin.) Services are restarting."},
      {"sv_admin_off",
       "Sub-vendo & PPPoE customers can no longer reach the admin — it's blocked on their segments (their portal + the "
       "ESP API still work). Services are restarting."},
      {"sv_admin_unchanged", "That's already the current setting — nothing to change."},
      {"restart_failed", "Service restart command failed. Check the audit log + journalctl for details."},
      {"invalid_mode", "Invalid WAN mode. Pick DHCP, Static, or PPPoE."},
      {"static_missing", "Static WAN requires an address and a gateway."},
      {"invalid_address", "Address must be valid IPv4 CIDR (e.g. 192.168.1.100/24)."},
      {"invalid_gateway", "Gateway must be a valid IPv4 address."},
      {"invalid_dns", "DNS entries must each be a valid IPv4 address."},
      {"pppoe_missing", "PPPoE requires both username and password."},
      {"wan_apply_failed", "nmcli rejected the WAN config. Check the audit log + journalctl -u NetworkManager."},
      {"ota_check_failed",
       "Could not check for updates. Verify internet connection (System → WAN Status). The full error is on the page "
       "below."},
      {"ota_no_update", "No update is currently available to install. Click Check for Updates first."},
      {"timezone_invalid", "Invalid timezone name. Use an IANA name like Asia/Manila or UTC."},
      {"timezone_apply_failed",
       "Could not apply the timezone. The previous zone is still active. Check the audit log + journalctl."},
      {"wan_admin_save_failed", "Could not save the remote-admin setting. Nothing changed. Check the audit log."},
      {"sv_admin_save_failed",
       "Could not save the sub-vendo admin-access setting. Nothing changed. Check the audit log."},
      {"server", "Server error. Try again."},
      {"admin_access_fw_failed",
       "Setting saved, but the firewall was not updated, so the change is not in force yet. It takes effect at the "
       "next firewall reload."},
  };
  for (const auto& [key, text] : texts) {
    // The flash table is tried first and the error table is the fallback. For example, "rebooting"
    // is found among the flash texts, while "restart_failed" is not and is read from the error
    // texts. A key held by both tables would be checked against its flash text alone.
    const auto& table = SYSTEM_FLASH_MESSAGES().count(key) ? SYSTEM_FLASH_MESSAGES() : SYSTEM_ERROR_MESSAGES();
    // A key in neither table falls through to the error table and fails here by name. It has to be
    // an ASSERT: with EXPECT the loop would go on to at() on the next line, which throws for a
    // missing key.
    ASSERT_TRUE(table.count(key)) << key;
    EXPECT_EQ(table.at(key), text) << key;
  }
}

// A separate suite name is required because GoogleTest does not allow TEST and TEST_F in one
// suite, and SharedMessages already uses TEST. The class adds no state of its own; it brings in
// the request fixture for tests that need a page rather than just the tables.
class SharedMessagesPage : public testing::AdminRequestTest {};

// Goes one step further than the table tests: a correct table is of no use if the System page
// looks its keys up somewhere else. Each case follows the full path from the query string through
// the lookup to the body.
TEST_F(SharedMessagesPage, SystemPageShowsEveryAreasTextForItsKey) {
  // The part before the equals sign selects the kind of message and the part after it is the key.
  // The expected text may be a fragment: the last case stops after "the firewall was not updated",
  // although the exact text, compared above, goes on from there.
  const struct {
    std::string query;
    std::string shown;
  } cases[] = {
      {"error=invalid_gpio", "GPIO line numbers must be integers between 0 and 223."},
      {"flash=gpio_saved", "GPIO pin map saved. quillet-coin restarted with the new pins."},
      {"flash=dns_applied",
       "Customer DNS upstream updated. New queries from customers now resolve via the new servers."},
      {"error=seg_vlan_range", "VLAN ID must be between 11 and 254 (VLAN 10 is the server vendo / main LAN)."},
      {"flash=grant_deleted", "ESP voucher record deleted."},
      {"error=admin_access_fw_failed", "Setting saved, but the firewall was not updated"},
  };
  for (const auto& c : cases) {
    const auto page = get("/system?" + c.query);
    // The status is checked first, so a redirect or an error answer is reported as such and not as
    // a missing text. ASSERT ends the whole test, leaving the remaining cases unrequested.
    ASSERT_EQ(page.status, 200) << c.query;
    // Searches the body, since the message is surrounded by the rest of the page. A missing text
    // does not stop the loop, so several broken keys can be seen in one run.
    EXPECT_TRUE(contains(page.body, c.shown)) << c.query;
  }
}

// Every page of the shared keys reads the whole merged table, whichever
// area a key came from.
TEST_F(SharedMessagesPage, EveryPageOfTheSharedKeysShowsEveryAreasText) {
  // The keys are deliberately foreign to some of the pages below. For example,
  // /esp-vouchers?error=gpio_collision must explain the coin pulse and slot power lines, which it
  // could not do if that page read a voucher table alone.
  const struct {
    std::string query;
    std::string shown;
  } cases[] = {
      {"error=server", "Server error. Try again."},
      {"flash=res_pinned", "Device pinned to its current IP."},
      {"error=gpio_collision", "Coin pulse and slot power lines must be different."},
      {"error=grant_not_found", "it may have already expired."},
  };
  // Four pages times four cases make sixteen requests, so a page added here is tried with every
  // case. The loop variable is a std::string, not the literal's pointer, because the request below
  // is built by appending to it.
  for (const std::string page : {"/system", "/network", "/system/gpio-tools", "/esp-vouchers"}) {
    for (const auto& c : cases) {
      const auto answer = get(page + "?" + c.query);
      // Page and query are both printed, since the same query is sent to several pages and would
      // not identify the failing request by itself.
      ASSERT_EQ(answer.status, 200) << page << "?" << c.query;
      EXPECT_TRUE(contains(answer.body, c.shown)) << page << "?" << c.query;
    }
  }
}

}  // namespace
}  // namespace quillet::quillet_admin
