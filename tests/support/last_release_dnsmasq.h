#pragma once

// The dnsmasq file the release before broadcast answers left on a box, as
// it rendered it for the test box with a unit's segment (LAN eth1 at
// 10.0.10.1, segment 11, no walled garden, no reservations), word for
// word: dnsmasq answers a device without an address by unicast to the
// address it offers, which first writes that address beside the MAC the
// message names into the box's neighbour table.

namespace quillet::testkit {

inline constexpr const char* LAST_RELEASE_DNSMASQ_CONF = R"CONF(# Quillet SBC — dnsmasq config (managed by quillet-admin)
#
# DO NOT EDIT BY HAND — this file is regenerated whenever the operator
# changes LAN-side settings from the admin /system page. Any manual
# edits will be lost on the next save.
#
# Rendered by SBC v1.0.0 at 2026-12-10 09:12:44 UTC

interface=eth1
bind-dynamic

# DHCP pool — operator-configurable via /system → DHCP Pool (Bucket C.2).
# class_minor_for_ip() in services/common/shaper/shaper.cpp derives a per-client
# tc class minor from the last octet, so the pool range bounds the
# tc class ID space.
dhcp-range=10.0.10.100,10.0.10.250,12h

# DHCP options handed to customers via their lease.
dhcp-option=option:router,10.0.10.1
dhcp-option=option:dns-server,10.0.10.1

# Upstream DNS forwarders (Bucket C.4 — operator-configurable).
# dnsmasq caches replies so this doubles as a local resolver cache.
no-resolv
server=8.8.8.8
server=8.8.4.4
# No upstream name may point into the box's own networks, nor at the box itself.
bogus-nxdomain=10.0.10.0/24
bogus-nxdomain=127.0.0.0/8
bogus-nxdomain=0.0.0.0/8
bogus-nxdomain=169.254.0.0/16
bogus-nxdomain=::1/128
bogus-nxdomain=::/128
bogus-nxdomain=fe80::/10
bogus-nxdomain=::ffff:0.0.0.0/96

# === Sub-vendo customer VLANs (1 configured) — multi-vendo Topology B ===

# Sub-vendo VLAN 11 (eth0.11) — 10.0.11.0/24
interface=eth0.11
dhcp-range=set:lan11,10.0.11.100,10.0.11.250,12h
dhcp-option=tag:lan11,option:router,10.0.11.1
dhcp-option=tag:lan11,option:dns-server,10.0.11.1
bogus-nxdomain=10.0.11.0/24

# Log dnsmasq via journald (its default).
log-async
)CONF";

}  // namespace quillet::testkit
