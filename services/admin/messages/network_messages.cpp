// The texts of the keys the Network page's forms answer with.
#include "admin/messages/messages.h"

namespace quillet::quillet_admin {

// Holds the success texts in the first list and the failure texts in the second. system_messages
// merges them after the System page's own, and a key already present there keeps its old text. A
// new error named "invalid_dns" here, for instance, would still show the System page's "DNS
// entries must each be a valid IPv4 address."; the name "dns_invalid_ips" avoids that. Check a new
// key against the other tables before adding it, since a clash raises no error. Being a function,
// it can be called at any time, even while globals are still being constructed.
const MessageTables& network_messages() {
  // Limits are written into these texts by hand: 1 to 168 hours for a lease (7 × 24 = 168), VLAN
  // 11 to 254, pool ends from 2 to 254, caps from 64 Kbps to 10 Gbps. Nothing here derives them
  // from constants, so a changed limit needs its text changed too. The failure texts also tell the
  // user what state the box is in. "dns_apply_failed" says the setting was saved and only the
  // reload failed, while "lan_subnet_apply_failed" says the previous subnet is still active.
  // Choose a key by what has really been stored by then.
  static const MessageTables tables{
      {
          {"walled_garden_saved",
           "Walled-garden settings saved. While the walled garden is on, customers can open the listed sites "
           "without a voucher; while it is off, they can't."},
          {"dns_applied",
           "Customer DNS upstream updated. New queries from customers now resolve via the new servers."},
          {"dhcp_pool_applied",
           "DHCP pool range updated. Existing customer leases keep their IPs until lease expiry; new customers get "
           "IPs from the new range."},
          {"dhcp_lease_applied",
           "DHCP lease time updated. Existing customer leases keep their IPs; each device gets the new lease time "
           "when its lease next renews."},
          {"res_added", "Reservation added. The device will get the reserved IP on its next DHCP renewal."},
          {"res_updated", "Reservation updated. The device gets the new IP on its next DHCP renewal."},
          {"res_deleted",
           "Reservation removed. The device falls back to a dynamic IP from the pool on its next renewal."},
          {"res_pinned",
           "Device pinned to its current IP. It keeps this address from now on; other devices won't be handed it."},
          {"lan_subnet_confirmed", "LAN subnet change confirmed. The new addressing is now permanent."},
          {"lan_subnet_no_pending", "There's no pending LAN subnet change to confirm — nothing to do."},
          {"lan_iface_confirmed",
           "LAN port change confirmed. The primary LAN now runs on the new port permanently."},
          {"lan_iface_no_pending", "There's no pending LAN port change to confirm — nothing to do."},
          {"lan_iface_unchanged", "That's already the LAN port — nothing to change."},
          {"seg_added",
           "Sub-vendo segment created. Its VLAN interface is up and serving DHCP. (Customers on other segments may "
           "have seen a brief re-auth blip — the main LAN and internet were unaffected.)"},
          {"seg_added_iface_down",
           "Segment saved, but bringing up its VLAN interface failed — it'll retry automatically. Check the switch "
           "trunk/VLAN config. DHCP/DNS rules are in place for when the interface comes up."},
          {"seg_deleted",
           "Sub-vendo segment removed. Any customers that were on it have been disconnected; the main LAN and "
           "internet were unaffected."},
          {"seg_pool_applied",
           "Segment DHCP pool updated. New customers on this segment get addresses from the new range. (A brief "
           "re-auth blip may have hit this segment — the main LAN and internet were unaffected.)"},
          {"seg_bw_applied",
           "Segment bandwidth caps updated. They take effect as customers on this segment reconnect. (A brief "
           "re-auth blip may have hit this segment — the main LAN and internet were unaffected.)"},
          {"seg_bw_reset",
           "Segment bandwidth caps cleared — this segment now inherits the global caps. (A brief re-auth blip may "
           "have hit this segment — the main LAN and internet were unaffected.)"},
          {"seg_centralize_on",
           "Voucher centralization turned ON for this segment. New vouchers minted by its ESP will be stored in "
           "the OPi vouchers table and usable on every segment. The ESP still reports each sale to its own cloud "
           "sales service, so no sale is reported twice."},
          {"seg_centralize_off",
           "Voucher centralization turned OFF for this segment. New vouchers minted by its ESP will stay "
           "VLAN-locked (the default). Existing centralized vouchers continue to work until they expire."},
          {"api_creds_saved",
           "API credentials saved. Every ESP must use this username + password (set them on each ESP's config "
           "page). The change is live now — no restart, and connected customers are unaffected."},
          {"lease_released",
           "Dynamic lease cleared. The device keeps that IP until it reconnects or its lease renews, then it picks "
           "up a fresh one — its reservation, if you set one. (dnsmasq restarted briefly; the main LAN and "
           "internet were unaffected.)"},
          {"lease_none", "That device had no active lease to clear — nothing to do."},
      },
      {
          {"walled_garden_invalid", "Check the walled-garden domains — each must be a valid domain like gcash.com."},
          {"walled_garden_save_failed",
           "Saving the walled-garden settings failed. Check the audit log + journalctl -u dnsmasq."},
          {"dns_invalid_preset", "Pick either Google or Custom for the DNS upstream."},
          {"dns_invalid_ips",
           "Custom DNS must be 1-3 comma-separated IPv4 addresses (e.g. 9.9.9.9, 149.112.112.112)."},
          {"dns_apply_failed", "DNS upstream saved but reloading dnsmasq failed. Check journalctl -u dnsmasq."},
          {"dhcp_pool_invalid", "Pool start and end must both be valid IPv4 addresses inside the LAN subnet."},
          {"dhcp_pool_reversed", "Pool end IP must be greater than or equal to the start IP."},
          {"dhcp_pool_includes_sbc",
           "Pool range can't include the SBC's own IP. Start the pool one address above the SBC."},
          {"dhcp_pool_apply_failed", "Pool saved but reloading dnsmasq failed. Check journalctl -u dnsmasq."},
          {"dhcp_lease_invalid", "Lease time must be a whole number of hours from 1 to 168 (7 days)."},
          {"res_invalid_mac", "Bad MAC address. Must have 12 hex digits (e.g. aa:bb:cc:dd:ee:ff)."},
          {"res_invalid_ip", "Reservation IP must be a valid IPv4 address inside the LAN subnet."},
          {"res_ip_is_sbc", "Reservation can't use the SBC's own IP."},
          {"res_ip_in_pool",
           "Reservation IP overlaps the customer DHCP pool. Pick an IP outside the pool range, or shrink the pool "
           "first."},
          {"res_mac_taken", "Another reservation already uses that MAC address."},
          {"res_ip_taken", "Another reservation already uses that IP."},
          {"res_not_found", "Reservation not found. It may have been deleted in another tab."},
          {"res_apply_failed", "Reservation saved but reloading dnsmasq failed. Check journalctl -u dnsmasq."},
          {"lease_invalid_mac", "That MAC address isn't valid, so there's no lease to release."},
          {"lease_release_failed", "Could not clear the lease. Check the audit log + journalctl -u dnsmasq."},
          {"lan_subnet_invalid",
           "LAN subnet must be a private /24 like 192.168.50.0/24 (10.x, 172.16–31.x, or 192.168.x)."},
          {"lan_subnet_same", "That's already the current LAN subnet — nothing to change."},
          {"lan_subnet_apply_failed",
           "Could not apply the LAN subnet change. The previous subnet is still active. Check the audit log."},
          {"lan_change_pending",
           "A LAN change is still waiting for confirmation. Confirm it or revert it before starting another."},
          {"lan_iface_invalid", "That's not a valid port name. Pick one from the list."},
          {"lan_iface_is_wan", "That port is the internet uplink — it can't also be the customer LAN."},
          {"lan_iface_vlan_taken",
           "That VLAN is already used by a sub-vendo or the PPPoE segment. Free it first, or pick another port."},
          {"lan_iface_missing", "That port isn't plugged in / doesn't exist right now. Pick a port that's present."},
          {"lan_iface_apply_failed",
           "Could not start the LAN port change safely, so nothing was changed. Check the audit log + journalctl."},
          {"seg_vlan_invalid", "VLAN ID must be a whole number."},
          {"seg_vlan_range", "VLAN ID must be between 11 and 254 (VLAN 10 is the server vendo / main LAN)."},
          {"seg_vlan_conflict",
           "That VLAN id is already in use by the PPPoE segment or the management LAN — pick another."},
          {"seg_overlap",
           "That segment's subnet would overlap the main LAN subnet. Pick a different VLAN ID, or change the main "
           "LAN subnet first."},
          {"seg_vlan_taken", "That VLAN already has a sub-vendo segment."},
          {"seg_create_failed", "Could not create the segment. Check the audit log + journalctl."},
          {"seg_delete_failed", "Could not delete the segment. Check the audit log + journalctl."},
          {"seg_not_found", "Sub-vendo segment not found. It may have been deleted in another tab."},
          {"seg_pool_invalid", "DHCP pool start and end must be whole numbers (the last part of the address)."},
          {"seg_pool_range",
           "DHCP pool start and end must be between 2 and 254 (.1 is the gateway, .255 is broadcast)."},
          {"seg_pool_reversed", "DHCP pool end must be the same as or higher than the start."},
          {"seg_pool_apply_failed",
           "Could not apply the segment DHCP pool change. Check the audit log + journalctl."},
          {"seg_bw_invalid", "Bandwidth caps must be whole numbers. Leave a field blank to inherit the global cap."},
          {"seg_bw_range",
           "Each bandwidth cap must be between 64 Kbps and 10 Gbps, or blank to inherit the global cap."},
          {"seg_bw_apply_failed", "Could not apply the segment bandwidth caps. Check the audit log + journalctl."},
          {"seg_centralize_failed",
           "Could not change voucher centralization for this segment. Check the audit log + journalctl."},
          {"api_creds_invalid", "API username and password are both required (max 64 characters each)."},
          {"api_creds_save_failed", "Saving the API credentials failed. Check the audit log."},
      }};
  // The reference stays valid until the program's statics are destroyed, and each call yields the
  // same object. The merged tables hold copies of these strings, not pointers to them, so they
  // don't depend on this object once the merge is done.
  return tables;
}

}  // namespace quillet::quillet_admin
