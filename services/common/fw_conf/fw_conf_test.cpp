#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "state_db/state_db.h"
#include "fake_commands.h"
#include "fw_conf/fw_conf.h"
#include "fw_rules/fw_rules.h"
#include "etc_refusal.h"
#include "fw_rules/test_seams.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/command.h"
#include "platform/db.h"
#include "previous_release_rules.h"
#include "remote_units/remote_units.h"
#include "remote_units/unit_logins.h"
#include "running_program.h"
#include "sandbox.h"
#include "settings_store/settings_store.h"

namespace quillet::fw_conf {
namespace {

namespace fs = std::filesystem;
using testkit::LogCapture;
using ::testing::Contains;
using ::testing::HasSubstr;

// The whole file for the default box: no segment, PPPoE off, segment admin
// access off, WAN admin closed, LAN 10.0.10.1 on eth1.
const std::string BASE = R"nft(#!/usr/sbin/nft -f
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
#      rewritten to the portal at 10.0.10.1:80; the walled garden lets DNS and
#      direct portal traffic through.
#   4. FORWARD (FILTER): only authorized MACs are forwarded to the WAN, on
#      new and open connections alike: a device's connections stop with its
#      access. Return traffic (the reply direction) is allowed while the
#      connection is tracked: the box ends a device's tracked connections
#      through it when its access ends.
#   5. INPUT (FILTER): WAN-side connections to the portal and admin ports are
#      dropped as defence in depth (the services already bind to 10.0.10.1); the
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

        iifname "eth1" ip saddr != { 0.0.0.0, 10.0.10.0/24 } drop
        iifname { "eth1" } ip saddr @device_addresses ip saddr . ether saddr != @device_address_macs drop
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

        # Return traffic. What a device sends on an open connection passes only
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
        iifname "eth1" ether saddr @authorized_macs accept
    }

    # ------------------------------------------------------------------------
    # INPUT (FILTER): protect the box's services from WAN-side reach.
    # ------------------------------------------------------------------------
    chain input {
        type filter hook input priority filter; policy accept;

        # The customer networks have no IPv6: from a device's Neighbour Discovery messages and Router
        # Advertisements the kernel would take a neighbour's MAC from whatever their link-layer option says.
        iifname { "eth1" } meta nfproto ipv6 drop

        # A device that does not pay (its connections carry no client mark) gets the answers to a few echo
        # requests and DNS queries a second, a phone's share, and all such devices together a few dozen phones'
        # share (echo replies are as large as their requests), so that no number of made-up MACs fills the
        # box's class; the rest are dropped unanswered. A device the full set holds no entry for is dropped too
        # (the entry's add failed).
        iifname { "eth1" } ct mark 0 icmp type echo-request update @echo_senders { ether saddr limit rate over 5/second burst 10 packets } drop
        iifname { "eth1" } ct mark 0 icmp type echo-request ether saddr != @echo_senders drop
        iifname { "eth1" } ct mark 0 icmp type echo-request limit rate over 16 kbytes/second burst 32 kbytes drop
        iifname { "eth1" } ct mark 0 udp dport 53 update @dns_askers { ether saddr limit rate over 20/second burst 60 packets } drop
        iifname { "eth1" } ct mark 0 udp dport 53 ether saddr != @dns_askers drop
        iifname { "eth1" } ct mark 0 udp dport 53 limit rate over 60/second burst 120 packets drop

        # Drop WAN-side attempts to reach the portal (80), the admin (8080) and
        # the router API (8728): defence in depth, the services already bind
        # LAN-side only. iifname "eth0" matches only the untagged WAN, so the
        # eth0.<vlan> segments and the LAN stay reachable.
        iifname "eth0" tcp dport { 80, 8080, 8728 } drop
    }

    # ------------------------------------------------------------------------
    # OUTPUT (FILTER): what the box itself sends to a customer network (portal
    # pages, DNS, DHCP) gets the priority that each download tree takes as the
    # box's class under the segment's total. A paying client's mark rule marks
    # its connections too: what the box sends on them stays in the client's
    # own class, within its plan.
    # ------------------------------------------------------------------------
    chain output {
        type filter hook output priority filter; policy accept;

        oifname { "eth1" } ct mark 0 meta priority set 1:ff00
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

        iifname { "eth1" } arp saddr ether set ether saddr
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
)nft";

// ---------------------------------------------------------------- helpers

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

// text with block inserted right after the (unique) line anchor.
std::string after_line(std::string text, const std::string& anchor, const std::string& block) {
  const std::size_t at = text.find(anchor + "\n");
  EXPECT_NE(at, std::string::npos) << anchor;
  EXPECT_EQ(text.find(anchor + "\n", at + 1), std::string::npos) << "anchor not unique: " << anchor;
  text.insert(at + anchor.size() + 1, block);
  return text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

command::Result nft(const std::vector<std::string>& args) {
  command::Argv argv{"/usr/sbin/nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  return command::run(argv, std::chrono::seconds(10));
}

std::string ruleset() { return nft({"list", "ruleset"}).out; }

void set(const char* key, const settings_store::RawValue& value) { settings_store::set_value(key, value); }

void add_segment(int vlan) { remote_units::_insert_row(vlan); }

void wan_address(const std::string& cidr) {
  testkit::fake_reply("nmcli", {"-g", "IP4.ADDRESS", "device", "show", "eth0"}, {0, cidr + "\n"});
}

const std::string OLD_FILE = "# the previous rule file\n";

void old_rule_file() {
  std::ofstream(MANAGED_PATH) << OLD_FILE;
}

class FwConf : public ::testing::Test {
 protected:
  void SetUp() override {
    state_db::init_db();
    remote_units::init();
    testkit::add_veth("eth1", "eth1-p");
  }

  // The rendered text is the expected one, nft accepts it, and loading it
  // through write_and_reload leaves the table live.
  static void expect_loads(const std::string& expected, const std::optional<std::string>& ip = std::nullopt) {
    const std::string text = render(ip);
    EXPECT_EQ(text, expected);
    const std::string path = testkit::scratch_dir() + "/check.nft";
    std::ofstream(path) << text;
    const auto check = nft({"-c", "-f", path});
    EXPECT_TRUE(check.ok()) << check.err;
    const auto loaded = write_and_reload(ip);
    EXPECT_TRUE(loaded.ok) << loaded.error;
    EXPECT_EQ(read_file(MANAGED_PATH), expected);
    EXPECT_THAT(ruleset(), HasSubstr("table inet quillet {"));
  }
};

// ---------------------------------------------------------------- rendering

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

TEST_F(FwConf, BaseFileLineForLine) {
  expect_loads(BASE);
  EXPECT_EQ(BASE.substr(BASE.size() - 3), "\n}\n");
  EXPECT_EQ(count_of(BASE, "10.0.10.1"), 4u);
  EXPECT_EQ(count_of(BASE, "\"eth1\""), 17u);
  EXPECT_EQ(count_of(BASE, "\n\n    }"), 0u);  // no blank line before a closing brace
  EXPECT_THAT(ruleset(), HasSubstr("iifname \"eth1\" tcp dport { 80, 443 } dnat ip to 10.0.10.1:80"));
}

TEST_F(FwConf, AddressArgumentOrCurrentLan) {
  EXPECT_EQ(render(""), BASE);
  EXPECT_EQ(render(std::nullopt), BASE);
  const std::string moved = replace_all(BASE, "10.0.10.1", "10.0.20.1");
  expect_loads(moved, " 10.0.20.1 ");
  set("lan_subnet", "192.168.50.0/24");
  EXPECT_EQ(render(), replace_all(replace_all(BASE, "10.0.10.1", "192.168.50.1"), "10.0.10.0/24", "192.168.50.0/24"));
}

TEST_F(FwConf, OnlyAnIpv4AddressGoesIntoTheFile) {
  for (const char* bad : {"10.0.10.1; flush ruleset", "10.0.10.300", "eth1", "   "}) {
    EXPECT_THROW(render(std::string(bad)), std::invalid_argument) << bad;
  }
  EXPECT_THAT([] { render(std::string("10.0.10.1 accept")); },
              ::testing::ThrowsMessage<std::invalid_argument>("invalid LAN address: '10.0.10.1 accept'"));
}

TEST_F(FwConf, FallbackLanInterface) {
  set("lan_iface", "eth2");  // not present: the LAN falls back to eth0.10
  EXPECT_EQ(render(), replace_all(BASE, "\"eth1\"", "\"eth0.10\""));
}

const std::string SEGMENT_11_PREROUTING = R"(
        # --- Sub-vendo VLAN 11 (eth0.11) — 10.0.11.0/24 ---
        iifname "eth0.11" ether saddr @authorized_macs accept
        iifname "eth0.11" udp dport 53 accept
        iifname "eth0.11" tcp dport 53 accept
        iifname "eth0.11" ip daddr 10.0.11.1 accept
        iifname "eth0.11" tcp dport { 80, 443 } dnat ip to 10.0.11.1:80
)";
const std::string SEGMENT_12_PREROUTING =
    replace_all(replace_all(SEGMENT_11_PREROUTING, ".11", ".12"), "VLAN 11", "VLAN 12");
const std::string LINE_46 = "        iifname \"eth1\" tcp dport { 80, 443 } dnat ip to 10.0.10.1:80";
// Line 65 with its comment: the same rule text also stands in prerouting.
const std::string LINE_65 =
    "        # Authorized LAN clients, forward to WAN.\n"
    "        iifname \"eth1\" ether saddr @authorized_macs accept";
const std::string LINE_65_OIF =
    "        # Authorized LAN clients, forward to WAN.\n"
    "        iifname \"eth1\" oifname \"eth0\" ether saddr @authorized_macs accept";
const std::string LINE_76 = "        iifname \"eth0\" tcp dport { 80, 8080, 8728 } drop";
const std::string LAN_SOURCES = "        iifname \"eth1\" ip saddr != { 0.0.0.0, 10.0.10.0/24 } drop";
std::string segment_sources(int vlan) {
  return fmt::format("        iifname \"eth0.{0}\" ip saddr != {{ 0.0.0.0, 10.0.{0}.0/24 }} drop\n", vlan);
}
const std::string FORWARD_HEADING = "\n        # Authorized sub-vendo clients: forward to WAN (isolated to oifname eth0)\n";
const std::string ADMIN_DROP_COMMENT =
    "\n"
    "        # Customers of remote-unit segments and of PPPoE must not reach the operator's\n"
    "        # admin (8080); their portal (80) and the units' router API (8728) stay open.\n"
    "        # The primary LAN is never gated here. Switch: the setting\n"
    "        # sub_vendo_admin_access.\n";
const std::string MSS_BLOCK =
    "        # PPPoE: clamp the forwarded TCP MSS to fit the PPP link. The negotiated\n"
    "        # PPP MTU is 1480 (the default PPPoE MRU of MikroTik equipment), not 1492,\n"
    "        # so the MSS must be at most 1440 (1480 - 40): segments sized for an MSS of\n"
    "        # 1452 overflow the 1480 link and downloads crawl. Only an MSS above 1440\n"
    "        # is lowered, a smaller one is never raised. These rules stand before the\n"
    "        # established/related accept so that the SYN-ACK is clamped too.\n"
    "        iifname \"ppp*\" tcp flags syn tcp option maxseg size 1441-65535 tcp option maxseg size set 1440\n"
    "        oifname \"ppp*\" tcp flags syn tcp option maxseg size 1441-65535 tcp option maxseg size set 1440\n"
    "\n";
const std::string PPP_FORWARD =
    "\n"
    "        # PPPoE subscriber sessions go to the WAN; masquerading already translates their pool.\n"
    "        iifname \"ppp*\" oifname \"eth0\" accept\n";

std::string with_oif(const std::string& text) { return replace_all(text, LINE_65 + "\n", LINE_65_OIF + "\n"); }

// The rules over every customer network (the ARP rule, IPv6 dropped, the
// box's own priority), with the segments' interfaces after "eth1".
std::string over_customer_networks(const std::string& text, const std::string& segment_ifaces) {
  const std::string over = replace_all(text, "iifname { \"eth1\" }", "iifname { \"eth1\"" + segment_ifaces + " }");
  return replace_all(over, "oifname { \"eth1\" } ct", "oifname { \"eth1\"" + segment_ifaces + " } ct");
}

TEST_F(FwConf, OneSegment) {
  add_segment(11);
  std::string expected = after_line(BASE, LINE_46, SEGMENT_11_PREROUTING);
  expected = after_line(expected, LAN_SOURCES, segment_sources(11));
  expected = after_line(with_oif(expected), LINE_65_OIF,
                        FORWARD_HEADING + "        iifname \"eth0.11\" oifname \"eth0\" ether saddr @authorized_macs accept\n");
  expected = after_line(expected, LINE_76, ADMIN_DROP_COMMENT + "        iifname \"eth0.11\" tcp dport 8080 drop\n");
  expect_loads(over_customer_networks(expected, ", \"eth0.11\""));
}

TEST_F(FwConf, SegmentsInVlanOrderWithPppoe) {
  add_segment(12);
  add_segment(11);
  set("pppoe_enabled", true);
  std::string expected = after_line(BASE, LINE_46, SEGMENT_11_PREROUTING + SEGMENT_12_PREROUTING);
  expected = after_line(expected, LAN_SOURCES, segment_sources(11) + segment_sources(12));
  expected = after_line(expected, "        type filter hook forward priority filter; policy drop;\n", MSS_BLOCK);
  expected = after_line(with_oif(expected), LINE_65_OIF,
                        FORWARD_HEADING +
                            "        iifname \"eth0.11\" oifname \"eth0\" ether saddr @authorized_macs accept\n"
                            "        iifname \"eth0.12\" oifname \"eth0\" ether saddr @authorized_macs accept\n" +
                            PPP_FORWARD);
  expected = after_line(expected, LINE_76,
                        ADMIN_DROP_COMMENT +
                            "        iifname \"eth0.11\" tcp dport 8080 drop\n"
                            "        iifname \"eth0.12\" tcp dport 8080 drop\n"
                            "        iifname \"ppp*\" tcp dport 8080 drop\n");
  expect_loads(over_customer_networks(expected, ", \"eth0.11\", \"eth0.12\""));
}

TEST_F(FwConf, PppoeWithoutSegments) {
  set("pppoe_enabled", true);
  std::string expected = after_line(BASE, "        type filter hook forward priority filter; policy drop;\n", MSS_BLOCK);
  expected = after_line(expected, LINE_65, PPP_FORWARD);
  expected = after_line(expected, LINE_76, ADMIN_DROP_COMMENT + "        iifname \"ppp*\" tcp dport 8080 drop\n");
  expect_loads(expected);
}

TEST_F(FwConf, SegmentAdminAccessAllowed) {
  add_segment(11);
  set("pppoe_enabled", true);
  set("sub_vendo_admin_access", true);
  const std::string text = render();
  EXPECT_THAT(text, Not(HasSubstr("tcp dport 8080 drop")));
  EXPECT_THAT(text, HasSubstr(LINE_76 + "\n    }\n"));
  EXPECT_THAT(text, HasSubstr(PPP_FORWARD + "    }\n"));
  expect_loads(text);
}

// A registry that cannot be read renders nothing, so no rule of a segment
// goes from the file or the kernel.
TEST_F(FwConf, AnUnreadableRegistryChangesNoRule) {
  add_segment(11);
  ASSERT_TRUE(write_and_reload().ok);
  const std::string with_segment = read_file(MANAGED_PATH);
  ASSERT_THAT(with_segment, HasSubstr("eth0.11"));
  auto conn = db::open_db(false);
  conn->execute("ALTER TABLE remote_units RENAME TO remote_units_away");
  conn->commit();
  conn.reset();
  LogCapture log(logging::Level::Warning);
  EXPECT_THROW(render(), std::runtime_error);
  EXPECT_EQ(load_if_changed(), Load::Failed);
  EXPECT_EQ(write_and_reload().error, "render failed: the remote-unit segments could not be read");
  EXPECT_THAT(log.lines(), Contains(HasSubstr("WARNING remote_units.list_all failed: ")));
  EXPECT_EQ(read_file(MANAGED_PATH), with_segment);
  EXPECT_THAT(ruleset(), HasSubstr("iifname \"eth0.11\""));

  conn = db::open_db(false);
  conn->execute("ALTER TABLE remote_units_away RENAME TO remote_units");
  conn->commit();
  conn.reset();
  EXPECT_EQ(load_if_changed(), Load::Unchanged);
}

// Settings that cannot be read are no decision: not the default LAN, no
// PPPoE rules left out, no WAN-admin rule dropped. Nothing is rendered,
// written or loaded until they can be read again.
TEST_F(FwConf, UnreadableSettingsChangeNoRule) {
  set("lan_subnet", "10.0.30.0/24");
  set("pppoe_enabled", true);
  set("wan_admin_enabled", true);
  wan_address("192.168.1.20/24");
  ASSERT_TRUE(write_and_reload().ok);
  const std::string configured = read_file(MANAGED_PATH);
  for (const char* rule : {"dnat ip to 10.0.30.1:80", "iifname \"ppp*\" oifname \"eth0\" accept",
                           "ip saddr 192.168.1.0/24 tcp dport 8080 accept"})
    ASSERT_THAT(configured, HasSubstr(rule));
  const std::string running = ruleset();
  auto conn = db::open_db(false);
  conn->execute("ALTER TABLE config RENAME TO config_away");
  conn->commit();
  conn.reset();

  LogCapture log(logging::Level::Warning);
  EXPECT_THROW(render(), settings_store::ReadError);
  EXPECT_FALSE(write_only().ok);
  EXPECT_EQ(load_if_changed(), Load::Failed);
  EXPECT_THAT(write_and_reload().error, HasSubstr("render failed: the setting lan_subnet could not be read"));
  EXPECT_EQ(read_file(MANAGED_PATH), configured);
  EXPECT_EQ(ruleset(), running);
  EXPECT_THAT(log.lines(), Contains("ERROR fw_conf render failed: the setting lan_subnet could not be read: "
                                    "no such table: config"));

  conn = db::open_db(false);
  conn->execute("ALTER TABLE config_away RENAME TO config");
  conn->commit();
  conn.reset();
  EXPECT_EQ(load_if_changed(), Load::Unchanged);
  EXPECT_EQ(read_file(MANAGED_PATH), configured);
}

TEST_F(FwConf, RejectedVlanFailsTheRender) {
  auto conn = db::open_db(false);
  conn->execute("INSERT INTO remote_units(vlan, subnet, created_at) VALUES (300, 'x', 0)");
  conn->commit();
  conn.reset();
  EXPECT_THROW(render(), std::invalid_argument);
  old_rule_file();
  const auto r = write_only();
  EXPECT_EQ(r.error.rfind("render failed: ", 0), 0u) << r.error;
  EXPECT_EQ(read_file(MANAGED_PATH), OLD_FILE);
}

const std::string WAN_ADMIN_TAIL =
    "        # The admin (8080) is reachable from the WAN subnet, limited to the WAN's own\n"
    "        # private (RFC 1918) subnet and still behind the admin password; removed\n"
    "        # automatically when the condition clears, since a reload replaces the rule set.\n"
    "        iifname \"eth0\" ip saddr 192.168.1.0/24 tcp dport 8080 accept\n"
    "\n";
const std::string INPUT_TYPE =
    "    chain input {\n"
    "        type filter hook input priority filter; policy accept;\n";

TEST_F(FwConf, WanAdminDegraded) {
  set("lan_iface", "eth2");
  wan_address("192.168.1.20/24");
  LogCapture log(logging::Level::Warning);
  const std::string expected = after_line(
      replace_all(BASE, "\"eth1\"", "\"eth0.10\""), INPUT_TYPE,
      "        # DEGRADED-MODE RECOVERY: the configured LAN interface is missing.\n" + WAN_ADMIN_TAIL);
  expect_loads(expected);
  EXPECT_THAT(log.lines(), Contains("WARNING nft: opening admin (8080) to the WAN subnet 192.168.1.0/24 (degraded) — "
                                    "reachable at http://192.168.1.20:8080."));
  // The probe of the live rule set finds the rule this file put there.
  const auto probe = fw_rules::wan_admin_rule_present();
  EXPECT_TRUE(probe.present);
  EXPECT_EQ(probe.subnet, "192.168.1.0/24");
  EXPECT_TRUE(probe.known);
}

TEST_F(FwConf, WanAdminEnabledByOperator) {
  set("wan_admin_enabled", true);
  wan_address("192.168.1.20/24");
  const std::string expected = after_line(
      BASE, INPUT_TYPE, "        # OPERATOR-ENABLED remote admin (wan_admin_enabled).\n" + WAN_ADMIN_TAIL);
  expect_loads(expected);
  EXPECT_TRUE(fw_rules::wan_admin_rule_present().present);
}

TEST_F(FwConf, WanAdminStaysClosedOnAPublicWan) {
  set("wan_admin_enabled", true);
  wan_address("203.0.113.5/24");
  expect_loads(BASE);
  const auto probe = fw_rules::wan_admin_rule_present();
  EXPECT_FALSE(probe.present);
  EXPECT_TRUE(probe.known);
}

// Client (10.0.10.5) -- eth1 [box] eth0 -- WAN host (198.51.100.2): only an
// authorized MAC gets through the loaded forward chain.
//
// On a loaded machine a first packet can wait seconds on neighbour
// resolution at either hop, so one lost ping proves nothing either way: a
// pass is waited for, and a refusal is judged only with both hops' neighbour
// entries warm and over several pings.

// busybox ping run in netns, or in the box's own namespace when netns is empty.
int ping(const std::string& netns, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/busybox", "ping"};
  argv.insert(argv.end(), args.begin(), args.end());
  return netns.empty() ? command::run(argv, std::chrono::seconds(15)).exit_code : testkit::run_in_netns(netns, argv);
}
bool answered_within_10s(const std::string& netns, const std::string& ip) {
  return testkit::wait_until([&] { return ping(netns, {"-c", "1", "-W", "1", ip}) == 0; }, std::chrono::seconds(10));
}
// The client resolves the box and the box resolves the WAN host (and, from
// the client's ping, the client's current MAC).
bool warm_neighbours() {
  return answered_within_10s("client", "10.0.10.1") && answered_within_10s("", "198.51.100.2");
}
bool client_reaches_wan() { return answered_within_10s("client", "198.51.100.2"); }
// Three pings a second apart, none answered.
bool client_kept_from_wan() { return ping("client", {"-c", "3", "-W", "1", "198.51.100.2"}) != 0; }

TEST_F(FwConf, AuthorizedMacOpensTheWanGate) {
  testkit::make_peer_netns("client");
  testkit::make_peer_netns("wan");
  testkit::add_veth("eth0", "w0", "wan");
  testkit::set_address("eth0", "198.51.100.1/24");
  testkit::run_in_netns("wan", {"/usr/sbin/ip", "addr", "add", "198.51.100.2/24", "dev", "w0"});
  testkit::run_in_netns("wan", {"/usr/sbin/ip", "link", "set", "w0", "up"});
  // The fixture's eth1 peer becomes the client's port.
  ASSERT_EQ(command::run({"/usr/sbin/ip", "link", "set", "eth1-p", "netns", "client"}, std::chrono::seconds(5)).exit_code, 0);
  testkit::set_address("eth1", "10.0.10.1/24");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "set", "eth1-p", "address", "02:00:00:00:00:05"},
           {"addr", "add", "10.0.10.5/24", "dev", "eth1-p"},
           {"link", "set", "eth1-p", "up"},
           {"route", "add", "default", "via", "10.0.10.1"}}) {
    std::vector<std::string> argv{"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(testkit::run_in_netns("client", argv), 0);
  }
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
  ASSERT_TRUE(write_and_reload().ok);

  ASSERT_TRUE(warm_neighbours());
  EXPECT_TRUE(client_kept_from_wan());
  fw_rules::add_authorized_mac("02:00:00:00:00:05", 30);
  EXPECT_TRUE(client_reaches_wan());
  fw_rules::remove_authorized_mac("02:00:00:00:00:05");
  EXPECT_TRUE(client_kept_from_wan());
}

// A counter of the box's own IP stack (/proc/net/snmp), e.g. ("Icmp",
// "OutEchoReps").
std::int64_t snmp(const std::string& protocol, const std::string& field) {
  std::istringstream in(read_file("/proc/net/snmp"));
  for (std::string names, values; std::getline(in, names) && std::getline(in, values);) {
    std::istringstream n(names), v(values);
    std::string name, value;
    if (!(n >> name) || name != protocol + ":" || !(v >> value)) continue;
    while (n >> name && v >> value)
      if (name == field) return std::stoll(value);
  }
  ADD_FAILURE() << "no " << protocol << " " << field;
  return 0;
}

// A paying device at 02:00:00:00:00:05 pings the box and a WAN host from
// each address: the box answers and forwards only what comes from the
// sender's own address. One outside the LAN's subnet is answered by nobody
// (not through the WAN route either), and one the box knows for another
// MAC is neither answered nor forwarded.
TEST_F(FwConf, ThePacketsOfAnAddressAreActedOnOnlyFromItsOwnDevice) {
  testkit::make_peer_netns("client");
  testkit::make_peer_netns("wan");
  testkit::add_veth("eth0", "w0", "wan");
  testkit::set_address("eth0", "198.51.100.1/24");
  testkit::run_in_netns("wan", {"/usr/sbin/ip", "addr", "add", "198.51.100.2/24", "dev", "w0"});
  testkit::run_in_netns("wan", {"/usr/sbin/ip", "link", "set", "w0", "up"});
  testkit::run_in_netns("wan", {"/usr/sbin/ip", "route", "add", "default", "via", "198.51.100.1"});
  ASSERT_EQ(command::run({"/usr/sbin/ip", "link", "set", "eth1-p", "netns", "client"}, std::chrono::seconds(5)).exit_code, 0);
  testkit::set_address("eth1", "10.0.10.1/24");
  ASSERT_EQ(command::run({"/usr/sbin/ip", "route", "add", "default", "via", "198.51.100.2"}, std::chrono::seconds(5))
                .exit_code,
            0);
  const auto client_ip = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::run_in_netns("client", argv);
  };
  ASSERT_EQ(client_ip({"link", "set", "eth1-p", "address", "02:00:00:00:00:05"}), 0);
  ASSERT_EQ(client_ip({"link", "set", "eth1-p", "up"}), 0);
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
  ASSERT_TRUE(write_and_reload().ok);
  fw_rules::add_authorized_mac("02:00:00:00:00:05", 600);

  const struct {
    std::string what, address;
    std::vector<fw_rules::DeviceAddress> known;
    bool acted_on;
  } cases[] = {
      {"an address the box knows for nobody", "10.0.10.5/24", {}, true},
      {"its own address", "10.0.10.5/24", {{"10.0.10.5", "02:00:00:00:00:05"}}, true},
      {"another device's address", "10.0.10.5/24", {{"10.0.10.5", "02:00:00:00:00:66"}}, false},
      {"an address outside the LAN", "100.64.0.5/10", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(client_ip({"addr", "flush", "dev", "eth1-p"}), 0);
    ASSERT_EQ(client_ip({"addr", "add", c.address, "dev", "eth1-p"}), 0);
    ASSERT_EQ(client_ip({"route", "replace", "default", "via", "10.0.10.1", "dev", "eth1-p", "onlink"}), 0);
    ASSERT_TRUE(fw_rules::reset_device_addresses(c.known));
    const std::int64_t replies = snmp("Icmp", "OutEchoReps"), forwarded = snmp("Ip", "ForwDatagrams");
    ping("client", {"-c", "1", "-W", "1", "10.0.10.1"});
    ping("client", {"-c", "1", "-W", "1", "198.51.100.2"});
    EXPECT_EQ(snmp("Icmp", "OutEchoReps") > replies, c.acted_on) << "echo replies";
    EXPECT_EQ(snmp("Ip", "ForwDatagrams") > forwarded, c.acted_on) << "forwarded";
  }
}

// A remote unit's controller at 10.0.10.5 is let past the portal by its
// address together with its MAC; the same address from another device's
// MAC is a customer: its web traffic goes to the portal and nothing of it
// is forwarded to the WAN.
TEST_F(FwConf, AUnitsAddressPassesOnlyFromItsMac) {
  testkit::make_peer_netns("client");
  testkit::make_peer_netns("wan");
  testkit::add_veth("eth0", "w0", "wan");
  testkit::set_address("eth0", "198.51.100.1/24");
  testkit::run_in_netns("wan", {"/usr/sbin/ip", "addr", "add", "198.51.100.2/24", "dev", "w0"});
  testkit::run_in_netns("wan", {"/usr/sbin/ip", "link", "set", "w0", "up"});
  ASSERT_EQ(command::run({"/usr/sbin/ip", "link", "set", "eth1-p", "netns", "client"}, std::chrono::seconds(5)).exit_code, 0);
  testkit::set_address("eth1", "10.0.10.1/24");
  const auto client_ip = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::run_in_netns("client", argv);
  };
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "set", "eth1-p", "address", "02:00:00:00:00:66"},
           {"addr", "add", "10.0.10.5/24", "dev", "eth1-p"},
           {"link", "set", "eth1-p", "up"},
           {"route", "add", "default", "via", "10.0.10.1"}})
    ASSERT_EQ(client_ip(args), 0);
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
  ASSERT_TRUE(write_and_reload().ok);
  const int web = testkit::listen_in_netns("wan", "198.51.100.2", 80);
  ASSERT_TRUE(fw_rules::reset_vendo_bypass({{"10.0.10.5", "02:00:00:00:00:05"}}));

  // Nothing listens on the box's port 80: a connection sent to the portal
  // is refused, one let through reaches the WAN host.
  const auto reaches_wan_web = [] {
    try {
      ::close(testkit::connect_from_netns("client", "198.51.100.2", 80));
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  };
  ASSERT_TRUE(warm_neighbours());
  EXPECT_TRUE(client_kept_from_wan()) << "the unit's address from another MAC";
  EXPECT_FALSE(reaches_wan_web());

  ASSERT_EQ(client_ip({"link", "set", "eth1-p", "address", "02:00:00:00:00:05"}), 0);
  command::run({"/usr/sbin/ip", "neigh", "flush", "dev", "eth1"}, std::chrono::seconds(5));
  EXPECT_TRUE(client_reaches_wan()) << "the unit itself";
  EXPECT_TRUE(reaches_wan_web());
  ::close(web);
}

// ---------------------------------------------------------------- writing


bool temp_left() { return fs::exists(std::string(MANAGED_PATH) + ".tmp"); }

TEST_F(FwConf, WriteOnlyWritesAndLoadsNothing) {
  old_rule_file();
  const auto before = ruleset();
  const auto r = write_only();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(read_file(MANAGED_PATH), BASE);
  EXPECT_EQ(fs::status(MANAGED_PATH).permissions(), fs::perms(0644));
  EXPECT_FALSE(temp_left());
  EXPECT_EQ(ruleset(), before);
}

TEST_F(FwConf, FailedRenderWritesNothing) {
  old_rule_file();
  LogCapture log;
  const auto r = write_only("10.0.10.1; flush ruleset");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "render failed: invalid LAN address: '10.0.10.1; flush ruleset'");
  EXPECT_THAT(log.lines(), Contains("ERROR fw_conf render failed: invalid LAN address: '10.0.10.1; flush ruleset'"));
  EXPECT_EQ(read_file(MANAGED_PATH), OLD_FILE);
  EXPECT_FALSE(temp_left());
}

TEST_F(FwConf, FailedWriteKeepsTheOldFile) {
  old_rule_file();
  // /etc read-only in this test's mount namespace.
  ASSERT_EQ(mount("/etc", "/etc", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  const auto r = write_only();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "write failed: cannot create '/etc/nftables.conf.tmp': Read-only file system");
  EXPECT_EQ(read_file(MANAGED_PATH), OLD_FILE);
  EXPECT_FALSE(temp_left());
}

TEST_F(FwConf, FailedRenameRemovesTheTemporaryFile) {
  fs::remove(MANAGED_PATH);
  fs::create_directories(std::string(MANAGED_PATH) + "/occupied");
  LogCapture log;
  const auto r = write_only();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("write failed: cannot replace '/etc/nftables.conf': ", 0), 0u) << r.error;
  EXPECT_THAT(log.lines(), Contains(HasSubstr("ERROR fw_conf write failed: cannot replace")));
  EXPECT_FALSE(temp_left());
}

TEST_F(FwConf, ConcurrentWritersNeverMix) {
  const std::string a = render("10.0.10.1"), b = render("10.0.20.1");
  ASSERT_TRUE(write_only().ok);
  auto writer = [](const char* ip) {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(write_only(std::string(ip)).ok);
  };
  std::thread t1(writer, "10.0.10.1"), t2(writer, "10.0.20.1");
  for (int i = 0; i < 100; ++i) {
    const std::string now = read_file(MANAGED_PATH);
    if (!now.empty()) {
      EXPECT_TRUE(now == a || now == b);
    }
  }
  t1.join();
  t2.join();
  const std::string last = read_file(MANAGED_PATH);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_FALSE(temp_left());
}

// ---------------------------------------------------------------- loading

// A reload starts from "flush ruleset": the run-time chains go, but every
// customer's lease and whose address is whose are carried across and every unit let through by its
// login record is let through again, in the same transaction, so nobody
// who paid and no unit is cut off by an operator's change. A pair that no
// record lets through (in the set by hand, a unit in its segment's pool,
// a unit with no login) does not come back.
TEST_F(FwConf, ReloadKeepsTheLeasesAndTheUnitsAndEmptiesTheOtherRunTimeState) {
  for (const int vlan : {11, 12, 13}) add_segment(vlan);
  remote_units::set_esp_ip(11, "10.0.11.253");
  remote_units::record_login({"10.0.11.253", "02:00:00:00:00:0b", 11, 100, false});
  remote_units::set_esp_ip(12, "10.0.12.120");
  remote_units::record_login({"10.0.12.120", "02:00:00:00:00:0c", 12, 100, false});
  remote_units::set_esp_ip(13, "10.0.13.253");
  ASSERT_TRUE(write_and_reload().ok);
  fw_rules::add_authorized_mac("aa:bb:cc:dd:ee:01", 30);
  fw_rules::reset_client_mark_chain();
  fw_rules::add_client_mark("10.0.10.5", "aa:bb:cc:dd:ee:01", 5);
  fw_rules::reset_tether_chain();
  EXPECT_TRUE(fw_rules::reset_vendo_bypass({{"10.0.11.253", "02:00:00:00:00:0b"}, {"10.0.11.7", "02:00:00:00:00:07"}}));
  const std::vector<fw_rules::DeviceAddress> devices = {{"10.0.10.5", "aa:bb:cc:dd:ee:01"},
                                                        {"10.0.11.9", "aa:bb:cc:dd:ee:09"}};
  ASSERT_TRUE(fw_rules::reset_device_addresses(devices));
  ASSERT_EQ(fw_rules::list_authorized_macs().size(), 1u);

  LogCapture log(logging::Level::Info);
  const auto r = write_and_reload(" 10.0.20.1 ");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_THAT(log.lines(), Contains("INFO nftables ruleset rewritten and reloaded (sbc_ip=10.0.20.1)"));
  const auto leases = fw_rules::list_authorized_macs();
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].mac, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(leases[0].timeout_s, 30);
  EXPECT_LE(leases[0].expires_s.value_or(0), 30);
  EXPECT_GT(leases[0].expires_s.value_or(0), 0);
  const std::string live = ruleset();
  EXPECT_THAT(live, Not(HasSubstr("client_mark")));
  EXPECT_THAT(live, Not(HasSubstr("client_class")));
  EXPECT_THAT(live, Not(HasSubstr("tether_watch")));
  EXPECT_THAT(nft({"list", "set", "inet", "quillet", "vendo_bypass"}).out,
              HasSubstr("elements = { 10.0.11.253 . 02:00:00:00:00:0b }"));
  EXPECT_EQ(fw_rules::read_device_addresses(), devices);
  EXPECT_THAT(nft({"list", "set", "inet", "quillet", "device_addresses"}).out,
              HasSubstr("elements = { 10.0.10.5, 10.0.11.9 }"));
  EXPECT_THAT(live, HasSubstr("dnat ip to 10.0.20.1:80"));
}

// The walled garden's addresses outlast every load. Ours keeps what the
// kernel holds, each with the time it had left; a load by anything else
// empties the set, and ours that follows puts back what the last look that
// found the rules running saw, unless the garden has been turned off since.
TEST_F(FwConf, EveryLoadKeepsTheWalledGarden) {
  set("walled_garden_enabled", true);
  ASSERT_TRUE(write_and_reload().ok);
  ASSERT_TRUE(
      nft({"add", "element", "inet", "quillet", "walled_garden", "{ 198.51.100.7, 198.51.100.8 timeout 1h }"}).ok());
  // Each address with its time-out (0: none), and the least time left.
  std::int64_t least_left_s = 0;
  const auto garden = [&] {
    std::map<std::string, std::int64_t> timeouts;
    const auto listed = nlohmann::json::parse(nft({"--json", "list", "set", "inet", "quillet", "walled_garden"}).out);
    for (const auto& entry : listed["nftables"])
      for (const auto& element : entry.value("set", nlohmann::json::object()).value("elem", nlohmann::json::array())) {
        if (element.is_string()) {
          timeouts[element.get<std::string>()] = 0;
        } else {
          timeouts[element["elem"]["val"].get<std::string>()] = element["elem"]["timeout"].get<std::int64_t>();
          least_left_s = element["elem"]["expires"].get<std::int64_t>();
        }
      }
    return timeouts;
  };
  const std::map<std::string, std::int64_t> both = {{"198.51.100.7", 0}, {"198.51.100.8", 3600}};
  ASSERT_EQ(garden(), both);

  ASSERT_TRUE(write_and_reload().ok);
  EXPECT_EQ(garden(), both);
  EXPECT_GT(least_left_s, 3500);

  const auto by_hand = [] {
    ASSERT_EQ(deployed()->kernel, std::optional<bool>(true));
    ASSERT_TRUE(nft({"-f", MANAGED_PATH}).ok());
  };
  by_hand();
  EXPECT_TRUE(garden().empty());
  EXPECT_EQ(load_if_changed(), Load::Loaded);
  EXPECT_EQ(garden(), both);

  set("walled_garden_enabled", false);
  by_hand();
  EXPECT_EQ(load_if_changed(), Load::Loaded);
  EXPECT_TRUE(garden().empty());
}

TEST_F(FwConf, ReloadRefusedByNft) {
  struct Case {
    std::string script, message;
    int rc;
  };
  const std::string long_text = std::string(300, 'e') + std::string(200, 'f');
  const Case cases[] = {
      {"printf '  " + long_text + "\\n' >&2; exit 1", long_text.substr(0, 200), 1},
      {"echo ' out only '; exit 3", "out only", 3},
      {"exit 1", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string path = testkit::scratch_dir() + "/nft-case";
    std::ofstream(path) << "#!/bin/sh\n" << c.script << "\n";
    chmod(path.c_str(), 0755);
    ASSERT_EQ(mount(path.c_str(), "/usr/sbin/nft", nullptr, MS_BIND, nullptr), 0);
    LogCapture log;
    const auto r = write_and_reload();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "nft reload failed: " + c.message);
    EXPECT_THAT(log.lines(), Contains("ERROR nft -f reload failed rc=" + std::to_string(c.rc) + ": " + c.message));
    EXPECT_EQ(read_file(MANAGED_PATH), BASE);
    ASSERT_EQ(umount("/usr/sbin/nft"), 0);
  }
}

TEST_F(FwConf, ReloadWithoutNft) {
  fw_test::hide_sbin();
  LogCapture log;
  const auto r = write_and_reload();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "reload error: nft: No such file or directory");
  EXPECT_THAT(log.lines(), Contains("ERROR nft -f reload error: nft: No such file or directory"));
  EXPECT_EQ(read_file(MANAGED_PATH), BASE);
}

// A render that fails starts no nft; a file that cannot be written keeps
// nothing from the kernel: the rules load, and the write's failure is told.
TEST_F(FwConf, AFailedRenderLoadsNothingAndAFailedWriteStillLoads) {
  const std::string calls = testkit::scratch_dir() + "/nft-calls";
  fw_test::fake_tool("/usr/sbin/nft", "echo \"$*\" >> " + calls);
  const auto r = write_and_reload("not an address");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "render failed: invalid LAN address: 'not an address'");
  EXPECT_FALSE(fs::exists(calls));
  ASSERT_EQ(umount("/usr/sbin/nft"), 0);

  ASSERT_TRUE(nft({"flush", "ruleset"}).ok());
  fs::remove(MANAGED_PATH);
  fs::create_directories(std::string(MANAGED_PATH) + "/occupied");
  EXPECT_EQ(write_and_reload().error.rfind("write failed: ", 0), 0u);
  EXPECT_EQ(deployed()->kernel, std::optional<bool>(true));
}

TEST_F(FwConf, ReloadTimesOut) {
  fw_test::fake_tool("/usr/sbin/nft", "exec sleep 30");
  LogCapture log;
  const auto r = write_and_reload();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "nft reload timed out");
  EXPECT_THAT(log.lines(), Contains("ERROR nft -f reload timed out"));
}

// nft over the real one whose first "nft -f" fails, as a busy or timed-out
// load does; the later runs are the real tool's.
void first_load_fails() {
  const std::string real = testkit::scratch_dir() + "/nft-real";
  if (!fs::exists(real)) fs::copy_file("/usr/sbin/nft", real);
  const std::string failed = testkit::scratch_dir() + "/load-failed";
  fs::remove(failed);
  fw_test::fake_tool("/usr/sbin/nft", "if [ \"$*\" = '-f -' ] && [ ! -e " + failed + " ]; then\n"
                                      "  touch " + failed + "; echo 'Error: Could not process rule: Device or "
                                      "resource busy' >&2; exit 1\nfi\nexec " + real + " \"$@\"");
}

// What changes while the rules run: an element in each set, the client
// chains with their rules.
void run_time_state() {
  ASSERT_TRUE(fw_rules::reset_vendo_bypass({{"10.0.11.253", "02:00:00:00:00:0b"}}));
  ASSERT_TRUE(nft({"add", "element", "inet", "quillet", "walled_garden", "{", "192.0.2.7", "timeout", "60s", "}"}).ok());
  fw_rules::reset_client_mark_chain();
  fw_rules::add_client_mark("10.0.10.5", "02:00:00:00:00:05", 5);
  fw_rules::reset_tether_chain();
  fw_rules::add_client_tether_counters("10.0.10.5");
}

// What the kernel runs and the file in place against what this release
// renders: only a kernel that does not run this text as a load of it put it
// there, or runs it changed inside since, is loaded again; what changes
// while the rules run is no change; a customer in the set stays in it, and
// a file of another text is written on its own.
TEST_F(FwConf, LoadIfChangedLoadsWhatTheKernelDoesNotRun) {
  struct Case {
    const char* what;
    std::function<void()> before;
    Load expected;
    bool lease_kept;
  };
  const Case cases[] = {
      {"this release's file, loaded", [] {}, Load::Unchanged, true},
      {"the sets' elements, the client chains and counters changed", run_time_state, Load::Unchanged, true},
      {"the forward chain flushed", [] { ASSERT_TRUE(nft({"flush", "chain", "inet", "quillet", "forward"}).ok()); },
       Load::Loaded, true},
      {"the table flushed", [] { ASSERT_TRUE(nft({"flush", "table", "inet", "quillet"}).ok()); }, Load::Loaded, true},
      {"the arp table's chain flushed",
       [] { ASSERT_TRUE(nft({"flush", "chain", "arp", "quillet", "arp_input"}).ok()); }, Load::Loaded, true},
      {"a rule added to the input chain",
       [] { ASSERT_TRUE(nft({"add", "rule", "inet", "quillet", "input", "tcp", "dport", "22", "drop"}).ok()); },
       Load::Loaded, true},
      {"the forward chain's policy changed",
       [] { ASSERT_TRUE(nft({"chain", "inet", "quillet", "forward", "{", "policy", "accept", ";", "}"}).ok()); },
       Load::Loaded, true},
      {"a rule replaced in place",
       [] {
         const std::string chain = nft({"-a", "list", "chain", "inet", "quillet", "postrouting"}).out;
         const auto at = chain.find("masquerade # handle ");
         ASSERT_NE(at, std::string::npos) << chain;
         const std::string handle = chain.substr(at + 20, chain.find('\n', at) - at - 20);
         ASSERT_TRUE(nft({"replace", "rule", "inet", "quillet", "postrouting", "handle", handle, "oifname", "\"eth9\"",
                          "masquerade"})
                         .ok());
       },
       Load::Loaded, true},
      {"another release's file in place, this release's rules running", [] { old_rule_file(); }, Load::Unchanged,
       true},
      {"the last release's rules in the file and the kernel",
       [] {
         std::ofstream(MANAGED_PATH) << testkit::rules_before_output_chain();
         ASSERT_TRUE(nft({"-f", MANAGED_PATH}).ok());
       },
       Load::Loaded, false},
      {"the ruleset flushed", [] { ASSERT_TRUE(nft({"flush", "ruleset"}).ok()); }, Load::Loaded, false},
      {"one table deleted", [] { ASSERT_TRUE(nft({"delete", "table", "arp", "quillet"}).ok()); }, Load::Loaded, true},
      {"the same file loaded again by hand", [] { ASSERT_TRUE(nft({"-f", MANAGED_PATH}).ok()); }, Load::Loaded,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_and_reload().ok);
    fw_rules::add_authorized_mac("aa:bb:cc:dd:ee:01", 300);
    c.before();
    EXPECT_EQ(load_if_changed(), c.expected);
    EXPECT_EQ(read_file(MANAGED_PATH), BASE);
    const auto now = deployed();
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->kernel, std::optional<bool>(true));
    EXPECT_TRUE(now->file);
    EXPECT_EQ(fw_rules::list_authorized_macs().size(), c.lease_kept ? 1u : 0u);
    EXPECT_EQ(load_if_changed(), Load::Unchanged);
  }
}

// Whatever the render holds (here a segment's rules and PPPoE's), the
// check follows the chains and sets it declares.
TEST_F(FwConf, AnyRenderIsJudgedByTheChainsAndSetsItDeclares) {
  add_segment(11);
  set("pppoe_enabled", true);
  ASSERT_TRUE(write_and_reload().ok);
  run_time_state();
  EXPECT_EQ(load_if_changed(), Load::Unchanged);
  ASSERT_TRUE(nft({"flush", "chain", "inet", "quillet", "forward"}).ok());
  EXPECT_EQ(load_if_changed(), Load::Loaded);
  EXPECT_THAT(ruleset(), HasSubstr("iifname \"ppp*\" oifname \"eth0\" accept"));
  EXPECT_EQ(load_if_changed(), Load::Unchanged);
}

// A box updated from the previous release whose first load of the new
// rules fails: the file is this release's by then, and the next start or
// SIGHUP still loads the rules the kernel does not run.
TEST_F(FwConf, AFailedFirstLoadIsTriedAgain) {
  std::ofstream(MANAGED_PATH) << testkit::rules_before_output_chain();
  ASSERT_TRUE(nft({"-f", MANAGED_PATH}).ok());
  first_load_fails();
  EXPECT_EQ(load_if_changed(), Load::Failed);
  EXPECT_THAT(ruleset(), Not(HasSubstr("chain output")));

  EXPECT_EQ(load_if_changed(), Load::Loaded);
  const std::string live = ruleset();
  EXPECT_THAT(live, HasSubstr("meta nfproto ipv6 drop"));
  EXPECT_THAT(live, HasSubstr("chain output"));
  EXPECT_EQ(read_file(MANAGED_PATH), BASE);
}

// /etc that takes no file: a flushed ruleset is loaded all the same, with
// no write when the file in place already holds the text, and a file of
// another text is written once /etc takes it again, without a load.
TEST_F(FwConf, AnEtcThatTakesNoFileKeepsNoRuleFromTheKernel) {
  for (const auto& c : testkit::etc_refusals(std::string(MANAGED_PATH) + ".tmp")) {
    SCOPED_TRACE(c.what);
    for (const bool file_current : {true, false}) {
      SCOPED_TRACE(file_current ? "the file in place is this release's" : "another file in place");
      ASSERT_TRUE(write_and_reload().ok);
      if (!file_current) old_rule_file();
      ASSERT_TRUE(nft({"flush", "ruleset"}).ok());
      c.start();
      {
        LogCapture log;
        EXPECT_EQ(load_if_changed(), Load::Loaded);
        EXPECT_EQ(deployed()->kernel, std::optional<bool>(true));
        EXPECT_EQ(read_file(MANAGED_PATH), file_current ? BASE : OLD_FILE);
        const auto lines = log.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.rfind("ERROR fw_conf write failed", 0) == 0; }),
                  file_current ? 0 : 1);
      }
      c.end();
      EXPECT_EQ(load_if_changed(), Load::Unchanged);
      EXPECT_EQ(read_file(MANAGED_PATH), BASE);
    }
  }
}

// The WAN address unreadable for a moment keeps the WAN-admin rule, in the
// kernel and in the file, whether the rules are loaded or not; an address
// read again decides. NetworkManager is asked when the kernel's addresses
// changed: here the WAN port's address is gone, then another.
TEST_F(FwConf, AnUnreadableWanAddressKeepsTheWanAdminRule) {
  set("wan_admin_enabled", true);
  testkit::add_veth("eth0", "eth0-p");
  testkit::set_address("eth0", "192.168.1.20/24");
  wan_address("192.168.1.20/24");
  const std::string with_rule = after_line(
      BASE, INPUT_TYPE, "        # OPERATOR-ENABLED remote admin (wan_admin_enabled).\n" + WAN_ADMIN_TAIL);
  ASSERT_TRUE(write_and_reload().ok);
  ASSERT_EQ(read_file(MANAGED_PATH), with_rule);
  ASSERT_TRUE(command::run({"/usr/sbin/ip", "addr", "flush", "dev", "eth0"}, std::chrono::seconds(10)).ok());
  struct Case {
    const char* what;
    testkit::FakeReply wan;
    bool flushed;
    Load expected;
    bool rule;
  };
  const Case cases[] = {
      {"nmcli fails", {10, "", "Error: NetworkManager is not running.\n"}, false, Load::Unchanged, true},
      {"nmcli fails, ruleset flushed", {10, "", "Error\n"}, true, Load::Loaded, true},
      {"no WAN address yet", {0, "\n"}, false, Load::Unchanged, true},
      {"the address read again, now public", {0, "203.0.113.5/24\n"}, false, Load::Loaded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::fake_reset();
    testkit::fake_reply("nmcli", {"-g", "IP4.ADDRESS", "device", "show", "eth0"}, c.wan);
    if (c.wan.out == "203.0.113.5/24\n") testkit::set_address("eth0", "203.0.113.5/24");
    if (c.flushed) {
      ASSERT_TRUE(nft({"flush", "ruleset"}).ok());
    }
    EXPECT_EQ(load_if_changed(), c.expected);
    EXPECT_EQ(read_file(MANAGED_PATH), c.rule ? with_rule : BASE);
    EXPECT_EQ(fw_rules::wan_admin_rule_present().present, c.rule);
    EXPECT_FALSE(testkit::fake_calls("nmcli").empty());
  }
}

// The tables that tell whether the rule file is loaded are the ones it declares.
TEST_F(FwConf, TheTablesLookedForAreTheFilesOwn) {
  std::vector<std::string> declared;
  std::istringstream in(render());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("table ", 0) == 0) declared.push_back(line.substr(0, line.find(" {")));
  EXPECT_EQ(declared, std::vector<std::string>(TABLES.begin(), TABLES.end()));
}

TEST_F(FwConf, IpForLog) {
  EXPECT_EQ(ip_for_log(" 10.0.20.1 "), "10.0.20.1");
  EXPECT_EQ(ip_for_log(std::nullopt), "10.0.10.1");
  EXPECT_EQ(ip_for_log(""), "10.0.10.1");
  set("lan_subnet", "192.168.50.0/24");
  EXPECT_EQ(ip_for_log(std::nullopt), "192.168.50.1");
}

}  // namespace
}  // namespace quillet::fw_conf
