#pragma once

// The rule files earlier releases left on a box, as they rendered them for
// the test box (LAN eth1 at 10.0.10.1, no segments, no PPPoE), word for
// word, for tests of what an update finds on a box in use. This one from
// the release before the ARP rule (commit 33291ee): its customer interfaces
// learn a neighbour's MAC from whatever an ARP payload says.

#include <string>

#include "platform/read_file.h"
#include "tree_paths.h"

namespace quillet::testkit {

inline constexpr const char* PREVIOUS_RELEASE_RULES = R"RULES(#!/usr/sbin/nft -f
#
# Quillet hotspot: the box's nftables rule set, managed by the admin application.
# Do not edit by hand: the file is regenerated from the box's settings (among
# others whenever the operator changes the LAN subnet) and manual edits are lost.
#
# Packet path:
#   1. Set authorized_macs: the portal adds a client's MAC on voucher connect;
#      the kernel expires the entries.
#   2. PREROUTING (NAT): unauthorized LAN clients' HTTP and HTTPS destination is
#      rewritten to the portal at 10.0.10.1:80; the walled garden lets DNS and
#      direct portal traffic through.
#   3. FORWARD (FILTER): only authorized MACs are forwarded to the WAN;
#      established and related return traffic is always allowed.
#   4. INPUT (FILTER): WAN-side connections to the portal and admin ports are
#      dropped as defence in depth (the services already bind to 10.0.10.1).
#   5. POSTROUTING (NAT): everything outbound on eth0 is masqueraded.

flush ruleset

table inet quillet {

    # ------------------------------------------------------------------------
    # Customer MACs allowed past the captive portal: the portal manages membership, the kernel handles expiry.
    # ------------------------------------------------------------------------
    set authorized_macs {
        type ether_addr
        flags timeout
    }

    # ------------------------------------------------------------------------
    # Remote units' controllers, let out to the WAN without a voucher: each unit's address together with the MAC the box saw at its last login, so the address taken by another device gets the portal; the session service keeps the set in step with the units' login records (empty, so no effect, on a box without segments).
    # ------------------------------------------------------------------------
    set vendo_bypass {
        type ipv4_addr . ether_addr
    }

    # ------------------------------------------------------------------------
    # Walled garden: destinations every client may reach without a voucher (the destination-based twin of vendo_bypass), filled from DNS by dnsmasq's nftset with the addresses of the walled-garden domains; elements time out so stale addresses expire; empty (garden off or nothing resolved yet) means no effect.
    # ------------------------------------------------------------------------
    set walled_garden {
        type ipv4_addr
        flags timeout
    }

    # ------------------------------------------------------------------------
    # PREROUTING (NAT): redirect unauthorized HTTP/HTTPS to the portal.
    # ------------------------------------------------------------------------
    chain prerouting {
        type nat hook prerouting priority dstnat; policy accept;

        # Remote units' controllers bypass the portal entirely (pairs with the forward chain's @vendo_bypass accept; must stand before the portal redirects).
        ip saddr . ether saddr @vendo_bypass accept

        # Walled garden, by destination: not redirected to the portal; filled from DNS by dnsmasq; must stand before the portal redirect.
        ip daddr @walled_garden accept

        # Authorized clients pass through untouched.
        iifname "eth1" ether saddr @authorized_macs accept

        # Allowed even for unauthorized clients: DNS to the box, so that the
        # operating systems' captive-portal probe addresses resolve.
        iifname "eth1" udp dport 53 accept
        iifname "eth1" tcp dport 53 accept

        # The box's own services (portal :80, admin :8080) pass through.
        iifname "eth1" ip daddr 10.0.10.1 accept

        # Everything else on the customer-facing web ports goes to the portal.
        # HTTPS (443) is redirected to plain HTTP port 80; the TLS failure that
        # follows is what makes the clients' operating systems detect the
        # captive portal. In an inet table the dnat statement must name ip
        # (IPv4) or ip6 explicitly.
        iifname "eth1" tcp dport { 80, 443 } dnat ip to 10.0.10.1:80
    }

    # ------------------------------------------------------------------------
    # FORWARD (FILTER): gate WAN-bound traffic on authorized_macs.
    # ------------------------------------------------------------------------
    chain forward {
        type filter hook forward priority filter; policy drop;

        # Return traffic to authorized clients.
        ct state established,related accept

        # Remote units' controllers bypass the portal to reach the WAN; the
        # session service keeps the set in step (empty means no effect).
        ip saddr . ether saddr @vendo_bypass oifname "eth0" accept

        # Walled garden: traffic to those destinations is forwarded to the WAN
        # without a voucher (pairs with the prerouting @walled_garden accept).
        ip daddr @walled_garden oifname "eth0" accept

        # Authorized LAN clients, forward to WAN.
        iifname "eth1" ether saddr @authorized_macs accept
    }

    # ------------------------------------------------------------------------
    # INPUT (FILTER): protect the box's services from WAN-side reach.
    # ------------------------------------------------------------------------
    chain input {
        type filter hook input priority filter; policy accept;

        # Drop WAN-side attempts to reach the portal (80), the admin (8080) and
        # the router API (8728): defence in depth, the services already bind
        # LAN-side only. iifname "eth0" matches only the untagged WAN, so the
        # eth0.<vlan> segments and the LAN stay reachable.
        iifname "eth0" tcp dport { 80, 8080, 8728 } drop
    }

    # ------------------------------------------------------------------------
    # POSTROUTING (NAT): masquerade outbound on WAN.
    # ------------------------------------------------------------------------
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;

        oifname "eth0" masquerade
    }
}
)RULES";

// The rule file as the last release before the customer networks' IPv6
// drop (commit 1118f3d) and the output chain rendered it for the same box,
// word for word: both tables of this release, so a box on it has every
// table the rule file declares. Kept in the files of older releases that
// the lab's box updated in place can start on.
inline std::string rules_before_output_chain() {
  return read_file(source_path("tests/support/older-release-files/nftables.conf"));
}

}  // namespace quillet::testkit
