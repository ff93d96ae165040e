// The rule file's text. The fixed text below is the whole file; each @NAME@
// marker takes the box address, the LAN interface or an optional block.

#include <map>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "fw_conf/fw_conf.h"
#include "fw_conf/log.h"
#include "ifmgr/ifmgr.h"
#include "lan_settings/lan_settings.h"
#include "platform/logging.h"
#include "platform/read_file.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"
#include "settings_store/ipv4.h"
#include "settings_store/settings_store.h"
#include "shaper/shaper.h"

namespace quillet::fw_conf {
namespace {

constexpr std::string_view TEMPLATE = R"(#!/usr/sbin/nft -f
#
# Quillet hotspot: the box's nftables rule set, managed by the admin application.
# Do not edit by hand: the file is regenerated from the box's settings (among
# others whenever the operator changes the LAN subnet) and manual edits are lost.
#
# Packet path:
#   1. Set authorized_macs: the portal adds a client's MAC on voucher connect;
#      the kernel expires the entries.
#   2. SOURCE GUARD: on the customer networks a packet whose source address
#      is not its sender's own (outside the subnet, or the address of
#      another MAC) is dropped before anything else sees it.
#   3. PREROUTING (NAT): unauthorized LAN clients' HTTP and HTTPS destination is
#      rewritten to the portal at @IP@:80; the walled garden lets DNS and
#      direct portal traffic through.
#   4. FORWARD (FILTER): only authorized MACs are forwarded to the WAN, on
#      new and open connections alike: a device's connections stop with its
#      access. Return traffic (the reply direction) is allowed while the
#      connection is tracked: the box ends a device's tracked connections
#      through it when its access ends.
#   5. INPUT (FILTER): WAN-side connections to the portal and admin ports are
#      dropped as defence in depth (the services already bind to @IP@); the
#      customer networks' IPv6 is dropped; echo requests and DNS queries of
#      devices that do not pay are bounded per device and all together.
#   6. OUTPUT (FILTER): the box's own packets to its customer networks,
#      other than a paying client's, get the priority of their class under
#      each segment's download total.
#   7. POSTROUTING (NAT): everything outbound on eth0 is masqueraded.
#   8. ARP INPUT: on the customer networks an ARP packet tells the box only
#      the MAC of the frame that carried it.
#   9. TRACKING: a table of its own keeps the kernel tracking, and so
#      translating, the open connections while table inet quillet is empty.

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
    # Devices that do not pay and lately sent the box echo requests or DNS queries, each by its MAC with its own
    # rate (input chain): what the box answers them waits in the class every unpaid device's page and address wait
    # in, so one device must not fill it, whatever addresses it claims. The kernel adds the entries and expires
    # them; a device the full set has no room for gets no answer.
    # ------------------------------------------------------------------------
    set echo_senders {
        type ether_addr
        size 65535
        flags dynamic,timeout
        timeout 1m
    }

    set dns_askers {
        type ether_addr
        size 65535
        flags dynamic,timeout
        timeout 1m
    }

    # ------------------------------------------------------------------------
    # The customer networks' addresses the box knows a device for (its DHCP lease, else its neighbour entry), and
    # each with that device's MAC: a packet from such an address in another MAC's frame is nobody's. The session
    # service keeps both sets; an address in neither belongs to whoever sends from it.
    # ------------------------------------------------------------------------
    set device_addresses {
        type ipv4_addr
    }

    set device_address_macs {
        type ipv4_addr . ether_addr
    }

    # ------------------------------------------------------------------------
    # SOURCE GUARD (FILTER, before connection tracking): on a customer network the box acts only on packets whose
    # source address is the sending device's own: one outside the network's subnet (DHCP's 0.0.0.0 aside) or known
    # for another MAC is neither answered nor forwarded, nor tracked.
    # ------------------------------------------------------------------------
    chain source_guard {
        type filter hook prerouting priority raw; policy accept;

@SOURCE_SUBNETS@        iifname { @CUSTOMER_IFACES@ } ip saddr @device_addresses ip saddr . ether saddr != @device_address_macs drop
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
        iifname "@LAN@" ether saddr @authorized_macs accept

        # Allowed even for unauthorized clients: DNS to the box, so that the
        # operating systems' captive-portal probe addresses resolve.
        iifname "@LAN@" udp dport 53 accept
        iifname "@LAN@" tcp dport 53 accept

        # The box's own services (portal :80, admin :8080) pass through.
        iifname "@LAN@" ip daddr @IP@ accept

        # Everything else on the customer-facing web ports goes to the portal.
        # HTTPS (443) is redirected to plain HTTP port 80; the TLS failure that
        # follows is what makes the clients' operating systems detect the
        # captive portal. In an inet table the dnat statement must name ip
        # (IPv4) or ip6 explicitly.
        iifname "@LAN@" tcp dport { 80, 443 } dnat ip to @IP@:80
@PREROUTING_VLAN@    }

    # ------------------------------------------------------------------------
    # FORWARD (FILTER): gate WAN-bound traffic on authorized_macs.
    # ------------------------------------------------------------------------
    chain forward {
        type filter hook forward priority filter; policy drop;

@PPPOE_MSS@        # Return traffic. What a device sends on an open connection passes only
        # by the rules below, as a new connection would; what comes back ends
        # with the connection's tracking entry, which the box removes when the
        # device's access ends.
        ct state established,related ct direction reply accept

        # Remote units' controllers bypass the portal to reach the WAN; the
        # session service keeps the set in step (empty means no effect).
        ip saddr . ether saddr @vendo_bypass oifname "eth0" accept

        # Walled garden: traffic to those destinations is forwarded to the WAN
        # without a voucher (pairs with the prerouting @walled_garden accept).
        ip daddr @walled_garden oifname "eth0" accept

        # Authorized LAN clients, forward to WAN.
        iifname "@LAN@" @PRIMARY_FORWARD_OIF@ether saddr @authorized_macs accept
@FORWARD_VLAN@@PPPOE_FORWARD@    }

    # ------------------------------------------------------------------------
    # INPUT (FILTER): protect the box's services from WAN-side reach.
    # ------------------------------------------------------------------------
    chain input {
        type filter hook input priority filter; policy accept;

@EMERGENCY_WAN@        # The customer networks have no IPv6: from a device's Neighbour Discovery messages and Router
        # Advertisements the kernel would take a neighbour's MAC from whatever their link-layer option says.
        iifname { @CUSTOMER_IFACES@ } meta nfproto ipv6 drop

        # A device that does not pay (its connections carry no client mark) gets the answers to a few echo
        # requests and DNS queries a second, a phone's share, and all such devices together a few dozen phones'
        # share (echo replies are as large as their requests), so that no number of made-up MACs fills the
        # box's class; the rest are dropped unanswered. A device the full set holds no entry for is dropped too
        # (the entry's add failed).
        iifname { @CUSTOMER_IFACES@ } ct mark 0 icmp type echo-request update @echo_senders { ether saddr limit rate over 5/second burst 10 packets } drop
        iifname { @CUSTOMER_IFACES@ } ct mark 0 icmp type echo-request ether saddr != @echo_senders drop
        iifname { @CUSTOMER_IFACES@ } ct mark 0 icmp type echo-request limit rate over 16 kbytes/second burst 32 kbytes drop
        iifname { @CUSTOMER_IFACES@ } ct mark 0 udp dport 53 update @dns_askers { ether saddr limit rate over 20/second burst 60 packets } drop
        iifname { @CUSTOMER_IFACES@ } ct mark 0 udp dport 53 ether saddr != @dns_askers drop
        iifname { @CUSTOMER_IFACES@ } ct mark 0 udp dport 53 limit rate over 60/second burst 120 packets drop

        # Drop WAN-side attempts to reach the portal (80), the admin (8080) and
        # the router API (8728): defence in depth, the services already bind
        # LAN-side only. iifname "eth0" matches only the untagged WAN, so the
        # eth0.<vlan> segments and the LAN stay reachable.
        iifname "eth0" tcp dport { 80, 8080, 8728 } drop
@SUB_VENDO_ADMIN@    }

    # ------------------------------------------------------------------------
    # OUTPUT (FILTER): what the box itself sends to a customer network (portal
    # pages, DNS, DHCP) gets the priority that each download tree takes as the
    # box's class under the segment's total. A paying client's mark rule marks
    # its connections too: what the box sends on them stays in the client's
    # own class, within its plan.
    # ------------------------------------------------------------------------
    chain output {
        type filter hook output priority filter; policy accept;

        oifname { @CUSTOMER_IFACES@ } ct mark 0 meta priority set @BOX_CLASS@
    }

    # ------------------------------------------------------------------------
    # POSTROUTING (NAT): masquerade outbound on WAN.
    # ------------------------------------------------------------------------
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;

        oifname "eth0" masquerade
    }
}

table arp quillet {

    # ------------------------------------------------------------------------
    # ARP INPUT: the portal acts for the MAC the box's neighbour table holds for a client's address, and the kernel
    # fills that table from the sender field of ARP packets. A customer device could write another customer's MAC
    # there without ever sending a frame from it; the sender field is set to the frame's own source before the
    # kernel learns from it (nft cannot compare two fields of a packet, but can copy one into the other).
    # ------------------------------------------------------------------------
    chain arp_input {
        type filter hook input priority filter; policy accept;

        iifname { @CUSTOMER_IFACES@ } arp saddr ether set ether saddr
    }
}

table inet quillet_tracking {

    # ------------------------------------------------------------------------
    # The kernel tracks connections, and so translates the replies of the customers' open connections, only while
    # some rule asks for it. This table, which nothing flushes with table inet quillet, keeps it asking: with
    # table inet quillet flushed, a reply would reach the box's own stack untranslated, and the box would answer it
    # with a reset that closes the customer's connection at the server. A TCP packet from the WAN that the
    # kernel cannot place in a connection is dropped, not answered with a reset.
    # ------------------------------------------------------------------------
    chain invalid_from_wan {
        type filter hook input priority filter; policy accept;

        iifname "eth0" meta l4proto tcp ct state invalid drop
    }
}
)";

constexpr std::string_view PPPOE_MSS_BLOCK =
    R"(        # PPPoE: clamp the forwarded TCP MSS to fit the PPP link. The negotiated
        # PPP MTU is 1480 (the default PPPoE MRU of MikroTik equipment), not 1492,
        # so the MSS must be at most 1440 (1480 - 40): segments sized for an MSS of
        # 1452 overflow the 1480 link and downloads crawl. Only an MSS above 1440
        # is lowered, a smaller one is never raised. These rules stand before the
        # established/related accept so that the SYN-ACK is clamped too.
        iifname "ppp*" tcp flags syn tcp option maxseg size 1441-65535 tcp option maxseg size set 1440
        oifname "ppp*" tcp flags syn tcp option maxseg size 1441-65535 tcp option maxseg size set 1440

)";

constexpr std::string_view PPPOE_FORWARD_BLOCK = R"(
        # PPPoE subscriber sessions go to the WAN; masquerading already translates their pool.
        iifname "ppp*" oifname "eth0" accept
)";

constexpr std::string_view DEGRADED_LABEL = "DEGRADED-MODE RECOVERY: the configured LAN interface is missing";
constexpr std::string_view ENABLED_LABEL = "OPERATOR-ENABLED remote admin (wan_admin_enabled)";

std::string emergency_wan_block(std::string_view label, const std::string& subnet) {
  std::string out;
  out += "        # " + std::string(label) + ".\n";
  out += "        # The admin (8080) is reachable from the WAN subnet, limited to the WAN's own\n";
  out += "        # private (RFC 1918) subnet and still behind the admin password; removed\n";
  out += "        # automatically when the condition clears, since a reload replaces the rule set.\n";
  out += "        iifname \"eth0\" ip saddr " + subnet + " tcp dport 8080 accept\n\n";
  return out;
}

std::string sub_vendo_admin_block(const std::vector<std::string>& drop_ifaces) {
  std::string out = "\n";
  out += "        # Customers of remote-unit segments and of PPPoE must not reach the operator's\n";
  out += "        # admin (8080); their portal (80) and the units' router API (8728) stay open.\n";
  out += "        # The primary LAN is never gated here. Switch: the setting\n";
  out += "        # sub_vendo_admin_access.\n";
  for (const auto& iface : drop_ifaces) out += "        iifname \"" + iface + "\" tcp dport 8080 drop\n";
  return out;
}

// The WAN-admin block of the rule file in place, as the last render that
// could decide wrote it; empty when it has none or cannot be read.
std::string deployed_emergency_wan() {
  std::string file;
  try {
    file = read_file(MANAGED_PATH);
  } catch (const std::exception&) {
    return "";
  }
  constexpr std::string_view ACCEPT = "        iifname \"eth0\" ip saddr ";
  constexpr std::string_view PORT = " tcp dport 8080 accept\n";
  for (const auto label : {DEGRADED_LABEL, ENABLED_LABEL}) {
    const std::size_t at = file.find("        # " + std::string(label) + ".\n");
    if (at == std::string::npos) continue;
    const std::size_t from = file.find(ACCEPT, at);
    const std::size_t to = from == std::string::npos ? from : file.find(PORT, from);
    if (to == std::string::npos) continue;
    const std::string subnet = file.substr(from + ACCEPT.size(), to - from - ACCEPT.size());
    // Only what a render could have written goes back into the rules.
    if (!settings_store::ipv4::parse_network(subnet)) continue;
    return emergency_wan_block(label, subnet);
  }
  return "";
}

// Fills every @NAME@ marker of the template in one pass.
std::string fill(std::string_view tmpl, const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = tmpl.find('@', pos);
    const std::size_t end = start == std::string_view::npos ? start : tmpl.find('@', start + 1);
    if (end == std::string_view::npos) break;
    const auto it = values.find(tmpl.substr(start + 1, end - start - 1));
    if (it == values.end()) {
      // A literal '@' (set references): keep it and look on from there.
      out.append(tmpl.substr(pos, start + 1 - pos));
      pos = start + 1;
      continue;
    }
    out.append(tmpl.substr(pos, start - pos));
    out += it->second;
    pos = end + 1;
  }
  out.append(tmpl.substr(pos));
  return out;
}

bool truthy(const settings_store::Value& value) {
  if (value.is_bool()) return value.boolean();
  if (value.is_int()) return value.integer() != 0;
  return !value.text().empty();
}

std::string vlan_text(const db::Value& vlan) {
  if (const auto n = remote_units::whole_number(vlan)) return std::to_string(*n);
  return vlan.as_text().value_or("");
}

struct Segment {
  std::string vlan, iface, gw, subnet;
};

// The WAN-admin decision last rendered: what is said of it is said once,
// however often the rules are rendered again meanwhile.
logging::OnChange decision_said;

}  // namespace

std::string render(const std::optional<std::string>& sbc_ip) {
  // Every setting here is read without a fallback: rules rendered from a
  // default in place of a setting that could not be read would cut
  // customers off (another LAN's portal, no PPPoE) until the next render.
  const lan_settings::Lan lan = lan_settings::read_lan();
  const std::string ip = text::strip(sbc_ip && !sbc_ip->empty() ? *sbc_ip : lan.sbc_ip);
  // The address is written into the rules: only a plain IPv4 address may go there.
  if (!settings_store::ipv4::parse_address(ip)) throw std::invalid_argument("invalid LAN address: " + text::quote(ip));
  const std::string& lan_iface = lan.state.effective;
  const bool pppoe = truthy(settings_store::read("pppoe_enabled"));
  const bool allow_sv_admin = truthy(settings_store::read("sub_vendo_admin_access"));

  std::string emergency_wan;
  const std::string deployed_wan = deployed_emergency_wan();
  try {
    const ifmgr::WanAdminState wan = ifmgr::wan_admin_open();
    const bool newly = decision_said.changed(!wan.known   ? "unknown"
                                             : wan.active ? "open " + wan.subnet + " " + wan.reason
                                                          : "closed");
    if (!wan.known) {
      // A read that failed is no decision: the rule stays as it is until
      // one succeeds. In degraded mode it is the operator's only way in.
      if (!deployed_wan.empty() && newly)
        log.warning("nft: WAN-admin decision unknown — keeping the WAN-admin rule in place");
      emergency_wan = deployed_wan;
    } else if (wan.active) {
      const auto label = wan.reason == "degraded" ? DEGRADED_LABEL : ENABLED_LABEL;
      if (wan.subnet.empty()) throw std::runtime_error("no subnet in the WAN-admin decision");
      emergency_wan = emergency_wan_block(label, wan.subnet);
      if (wan.url.empty()) throw std::runtime_error("no url in the WAN-admin decision");
      // Said once, when the rule opens, not at every render of it.
      if (emergency_wan != deployed_wan && newly)
        log.warning("nft: opening admin (8080) to the WAN subnet {} ({}) — reachable at {}.", wan.subnet,
                    wan.reason, wan.url);
    }
  } catch (const std::exception& e) {
    log.warning("nft: wan-admin check failed ({}) — staying closed", e.what());
    emergency_wan.clear();
  }

  // A registry that cannot be read is no list of segments: rules rendered
  // without them would cut their customers off until the next read.
  const auto read = remote_units::read_all();
  if (!read) throw std::runtime_error("the remote-unit segments could not be read");
  const std::vector<remote_units::SegmentRecord>& records = *read;

  std::vector<Segment> segments;
  for (const auto& record : records) {
    const auto vlan = record.find("vlan");
    if (vlan == record.end() || vlan->second.is_null()) continue;
    Segment seg;
    seg.iface = remote_units::vlan_iface(vlan->second);
    seg.gw = remote_units::gateway_for_vlan(vlan->second);
    seg.subnet = remote_units::subnet_for_vlan(vlan->second);
    seg.vlan = vlan_text(vlan->second);
    segments.push_back(std::move(seg));
  }
  std::string prerouting_vlan, forward_vlan;
  std::string customer_ifaces = "\"" + lan_iface + "\"";
  const auto source_subnet = [](const std::string& iface, const std::string& subnet) {
    return "        iifname \"" + iface + "\" ip saddr != { 0.0.0.0, " + subnet + " } drop\n";
  };
  std::string source_subnets = source_subnet(lan_iface, lan.network.to_string());
  for (const auto& seg : segments) {
    customer_ifaces += ", \"" + seg.iface + "\"";
    source_subnets += source_subnet(seg.iface, seg.subnet);
    const std::string in = "        iifname \"" + seg.iface + "\" ";
    prerouting_vlan += "\n        # --- Sub-vendo VLAN " + seg.vlan + " (" + seg.iface + ") \u2014 " + seg.subnet + " ---\n";
    prerouting_vlan += in + "ether saddr @authorized_macs accept\n";
    prerouting_vlan += in + "udp dport 53 accept\n";
    prerouting_vlan += in + "tcp dport 53 accept\n";
    prerouting_vlan += in + "ip daddr " + seg.gw + " accept\n";
    prerouting_vlan += in + "tcp dport { 80, 443 } dnat ip to " + seg.gw + ":80\n";
    forward_vlan += in + "oifname \"eth0\" ether saddr @authorized_macs accept\n";
  }
  if (!forward_vlan.empty())
    forward_vlan = "\n        # Authorized sub-vendo clients: forward to WAN (isolated to oifname eth0)\n" + forward_vlan;

  const std::string pppoe_mss(pppoe ? PPPOE_MSS_BLOCK : "");
  const std::string pppoe_forward(pppoe ? PPPOE_FORWARD_BLOCK : "");

  std::string sub_vendo_admin;
  if (!allow_sv_admin) {
    std::vector<std::string> drop_ifaces;
    for (const auto& seg : segments) drop_ifaces.push_back(seg.iface);
    if (pppoe) drop_ifaces.push_back("ppp*");
    if (!drop_ifaces.empty()) sub_vendo_admin = sub_vendo_admin_block(drop_ifaces);
  }

  return fill(TEMPLATE, {{"IP", ip},
                         {"LAN", lan_iface},
                         {"CUSTOMER_IFACES", customer_ifaces},
                         {"SOURCE_SUBNETS", source_subnets},
                         {"BOX_CLASS", shaper::BOX_CLASS_ID},
                         {"PREROUTING_VLAN", prerouting_vlan},
                         {"PPPOE_MSS", pppoe_mss},
                         {"PRIMARY_FORWARD_OIF", records.empty() ? "" : "oifname \"eth0\" "},
                         {"FORWARD_VLAN", forward_vlan},
                         {"PPPOE_FORWARD", pppoe_forward},
                         {"EMERGENCY_WAN", emergency_wan},
                         {"SUB_VENDO_ADMIN", sub_vendo_admin}});
}

}  // namespace quillet::fw_conf
