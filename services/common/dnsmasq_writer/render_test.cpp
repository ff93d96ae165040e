#include <sstream>

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "log_capture.h"
#include "netns.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"
#include "test_fixture.h"

namespace quillet::dnsmasq_writer {
namespace {

using Strings = std::vector<std::string>;

Strings lines_of(const std::string& text) {
  Strings lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Strings lines_from(const std::string& text, std::size_t first_index) {
  const Strings all = lines_of(text);
  return Strings(all.begin() + static_cast<std::ptrdiff_t>(std::min(first_index, all.size())), all.end());
}

class Render : public testing::WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    settings_store::set_value("walled_garden_enabled", false);
  }
};

const std::string DEFAULT_FILE =
    "# Quillet SBC \u2014 dnsmasq config (managed by quillet-admin)\n"
    "#\n"
    "# DO NOT EDIT BY HAND \u2014 this file is regenerated whenever the operator\n"
    "# changes LAN-side settings from the admin /system page. Any manual\n"
    "# edits will be lost on the next save.\n"
    "#\n"
    "# Rendered by SBC v1.0.0 at 2023-11-14 22:13:20 UTC\n"
    "\n"
    "interface=eth0.10\n"
    "bind-dynamic\n"
    "\n"
    "# DHCP pool \u2014 operator-configurable via /system \u2192 DHCP Pool (Bucket C.2).\n"
    "# class_minor_for_ip() in services/common/shaper/shaper.cpp derives a per-client\n"
    "# tc class minor from the last octet, so the pool range bounds the\n"
    "# tc class ID space.\n"
    "dhcp-range=10.0.10.100,10.0.10.250,12h\n"
    "\n"
    "# DHCP options handed to customers via their lease.\n"
    "dhcp-option=option:router,10.0.10.1\n"
    "dhcp-option=option:dns-server,10.0.10.1\n"
    "\n"
    "# Upstream DNS forwarders (Bucket C.4 \u2014 operator-configurable).\n"
    "# dnsmasq caches replies so this doubles as a local resolver cache.\n"
    "no-resolv\n"
    "server=8.8.8.8\n"
    "server=8.8.4.4\n"
    "# An upstream answer pointing into a private range is refused: no name\n"
    "# elsewhere can stand for the box or its LAN.\n"
    "stop-dns-rebind\n"
    "\n"
    "# Log dnsmasq via journald (its default).\n"
    "log-async\n";

TEST_F(Render, DefaultsGiveTheBareFileWithoutTheMissingLanPort) {
  const std::string text = render();
  EXPECT_EQ(text, DEFAULT_FILE);
  EXPECT_EQ(lines_of(text).size(), 32u);
  EXPECT_EQ(dnsmasq_test(text), "");
  // The same state within one second renders the same text.
  EXPECT_EQ(render(), text);
}

TEST_F(Render, PresentLanPortAndOtherSettingsReachTheHead) {
  testkit::add_veth("eth1", "eth1peer");
  settings_store::set_value("lan_subnet", "192.168.50.0/24");
  settings_store::set_value("lan_dhcp_pool_start", "192.168.50.20");
  settings_store::set_value("lan_dhcp_pool_end", "192.168.50.99");
  settings_store::set_value("lan_dhcp_lease_hours", "48");
  settings_store::set_value("lan_dns_upstream", "1.1.1.1, 9.9.9.9, 8.8.8.8");
  const std::string text = render();
  const Strings lines = lines_of(text);
  EXPECT_EQ(lines[8], "interface=eth1");
  EXPECT_EQ(lines[15], "dhcp-range=192.168.50.20,192.168.50.99,48h");
  EXPECT_EQ(lines[18], "dhcp-option=option:router,192.168.50.1");
  EXPECT_EQ(lines[19], "dhcp-option=option:dns-server,192.168.50.1");
  EXPECT_EQ(lines_from(text, 23), (Strings{"no-resolv", "server=1.1.1.1", "server=9.9.9.9", "server=8.8.8.8",
                                           "# An upstream answer pointing into a private range is refused: no name",
                                           "# elsewhere can stand for the box or its LAN.", "stop-dns-rebind", "",
                                           "# Log dnsmasq via journald (its default).", "log-async"}));
  EXPECT_EQ(dnsmasq_test(text), "");
}

TEST_F(Render, WalledGardenLeaseAndSegmentBlocks) {
  settings_store::set_value("walled_garden_enabled", true);
  settings_store::set_value("walled_garden_domains", "shop.example");
  static_leases::add("aa:bb:cc:dd:ee:01", "10.0.10.20", "ESP VENDO 1");
  remote_units::_insert_row(11);

  const std::string text = render();
  const Strings tail = lines_from(text, 29);
  ASSERT_EQ(tail.size(), 18u) << text;
  EXPECT_EQ(tail[0], "");
  EXPECT_EQ(tail[1].rfind("#", 0), 0u);
  EXPECT_NE(tail[1].find("1"), std::string::npos);
  EXPECT_EQ(Strings(tail.begin() + 2, tail.end()),
            (Strings{
                "nftset=/shop.example/4#inet#quillet#walled_garden",
                "rebind-domain-ok=/shop.example/",
                "",
                "# Static DHCP reservations (1 configured).",
                "dhcp-host=aa:bb:cc:dd:ee:01,10.0.10.20,ESP-VENDO-1",
                "",
                "# === Sub-vendo customer VLANs (1 configured) \u2014 multi-vendo Topology B ===",
                "",
                "# Sub-vendo VLAN 11 (eth0.11) \u2014 10.0.11.0/24",
                "interface=eth0.11",
                "dhcp-range=set:lan11,10.0.11.100,10.0.11.250,12h",
                "dhcp-option=tag:lan11,option:router,10.0.11.1",
                "dhcp-option=tag:lan11,option:dns-server,10.0.11.1",
                "",
                "# Log dnsmasq via journald (its default).",
                "log-async",
            }));
  EXPECT_EQ(lines_of(text)[8], "interface=eth0.10");
  EXPECT_EQ(dnsmasq_test(text), "");
}

TEST_F(Render, LeasesThatAreNotWhatTheyClaimAreSkipped) {
  insert_lease_raw("aa:bb:cc:dd:ee:01", "10.0.10.5", "!!!");
  insert_lease_raw("  ", "10.0.10.6", "blank mac");
  insert_lease_raw("aa:bb:cc:dd:ee:07", " ", "blank address");
  insert_lease_raw("aa:bb:cc:dd:ee", "10.0.10.8", "short mac");
  insert_lease_raw("aa:bb:cc:dd:ee:09", "10.0.10.9\ndhcp-range=1.2.3.4,1.2.3.5", "injected");
  insert_lease_raw("aa:bb:cc:dd:ee:10", "10.0.10.300", "bad octet");
  insert_lease_raw(" AA:BB:CC:DD:EE:11 ", " 10.0.10.11 ", "ok");
  testkit::LogCapture log;
  const std::string text = render();
  EXPECT_EQ(lines_from(text, 29), (Strings{"", "# Static DHCP reservations (2 configured).",
                                           "dhcp-host=aa:bb:cc:dd:ee:01,10.0.10.5",
                                           "dhcp-host=AA:BB:CC:DD:EE:11,10.0.10.11,ok", "",
                                           "# Log dnsmasq via journald (its default).", "log-async"}));
  EXPECT_EQ(text.find("1.2.3.4"), std::string::npos);
  int warnings = 0;
  for (const auto& line : log.lines())
    warnings += line.rfind("WARNING dnsmasq render: skipping reservation", 0) == 0;
  EXPECT_EQ(warnings, 3) << log.text();
  EXPECT_EQ(dnsmasq_test(text), "");
}

TEST_F(Render, EverySkippedLeaseLeavesNoBlock) {
  insert_lease_raw("", "10.0.10.6", "");
  insert_lease_raw("aa:bb:cc:dd:ee:07", "", "");
  EXPECT_EQ(render(), DEFAULT_FILE);
}

TEST_F(Render, SegmentWithItsOwnPoolKeepsTheLanLeaseTime) {
  settings_store::set_value("lan_dhcp_lease_hours", "6");
  remote_units::_insert_row(12);
  remote_units::_insert_row(11);
  remote_units::set_pool(12, 20, 60);
  const Strings tail = lines_from(render(), 30);
  EXPECT_EQ(tail[0], "# === Sub-vendo customer VLANs (2 configured) \u2014 multi-vendo Topology B ===");
  EXPECT_EQ(tail[4], "dhcp-range=set:lan11,10.0.11.100,10.0.11.250,6h");
  EXPECT_EQ(tail[10], "dhcp-range=set:lan12,10.0.12.20,10.0.12.60,6h");
}

TEST_F(Render, SegmentThatCannotBeHandledDropsTheWholeBlock) {
  remote_units::_insert_row(11);
  {
    auto conn = db::open_db(false);
    conn->execute("INSERT INTO remote_units(vlan, subnet, created_at) VALUES (300, 'x', 0)");
    conn->commit();
  }
  static_leases::add("aa:bb:cc:dd:ee:01", "10.0.10.20", "");
  testkit::LogCapture log;
  const std::string text = render();
  EXPECT_EQ(text.find("Sub-vendo"), std::string::npos) << text;
  EXPECT_NE(text.find("dhcp-host=aa:bb:cc:dd:ee:01,10.0.10.20\n"), std::string::npos);
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_EQ(log.lines()[0].rfind("WARNING dnsmasq render: sub-vendo read failed (continuing with none): ", 0), 0u);
}

}  // namespace
}  // namespace quillet::dnsmasq_writer
