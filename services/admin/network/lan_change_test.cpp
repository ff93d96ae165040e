// LAN subnet and port changes, their confirmation, the manual revert and
// the session service's revert of a change left to expire: real files,
// dnsmasq --test and nft, nmcli and systemctl through the recording fakes.
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "admin_fixture.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fw_conf/fw_conf.h"
#include "lan_revert/lan_revert.h"
#include "lan_staging/lan_staging.h"
#include "log_capture.h"
#include "platform/command.h"

namespace quillet::quillet_admin {
namespace {

using NetworkTest = testing::AdminRequestTest;

using ::testing::Contains;
using ::testing::ElementsAre;
using testkit::fake_calls;
using Calls = std::vector<std::vector<std::string>>;

class LanChange : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    // A skip raised in the base SetUp only ends that function, so this one has to return by
    // itself.
    if (IsSkipped()) return;
    std::filesystem::create_directories("/etc/dnsmasq.d");
    set_config("lan_dhcp_pool_start", "10.0.10.100");
    set_config("lan_dhcp_pool_end", "10.0.10.200");
    static_leases::add("aa:bb:cc:dd:ee:01", "10.0.10.50", "till");
  }
  // The detached shell sleeps 2 s before it acts.
  static void wait_for_detached(const std::string& command, const std::vector<std::string>& call) {
    // Polls for about 6 s, 60 rounds of 100 ms, which covers the 2 s delay. A missed call is a
    // non-fatal failure, so the test body goes on.
    for (int i = 0; i < 60; ++i) {
      const auto calls = fake_calls(command);
      if (std::find(calls.begin(), calls.end(), call) != calls.end()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no " << command << " call " << ::testing::PrintToString(call);
  }
  static void expect_files_valid() {
    // The --test option only checks the syntax, while nft -f also loads the rules it reads.
    const auto dns = command::run({"dnsmasq", "--test", "--conf-file=" + std::string(dnsmasq_writer::MANAGED_PATH)},
                                  std::chrono::seconds(10));
    EXPECT_TRUE(dns.ok()) << dns.err;
    const auto nft = command::run({"/usr/sbin/nft", "-f", fw_conf::MANAGED_PATH}, std::chrono::seconds(10));
    EXPECT_TRUE(nft.ok()) << nft.err;
  }
  static std::string file(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(LanChange, SubnetChangeMovesTheLanAndIsConfirmedFromTheNewAddress) {
  auto res = post("/system/lan-subnet", "lan_subnet=192.168.50.7%2F24");
  ASSERT_EQ(res.status, 200) << location(res);
  EXPECT_TRUE(contains(res.body, "<title>Applying LAN change — Quillet Admin</title>"));
  EXPECT_TRUE(contains(res.body, "href=\"http://192.168.50.1:8080/network\""));
  EXPECT_EQ(config("lan_subnet"), "192.168.50.0/24");
  EXPECT_EQ(config("lan_dhcp_pool_start"), "192.168.50.100");
  EXPECT_EQ(static_leases::list_all().at(0).ip, "192.168.50.50");
  const auto pending = lan_staging::get_active();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->kind, "subnet");
  EXPECT_EQ(pending->old, "10.0.10.0/24");
  EXPECT_EQ(pending->new_, "192.168.50.0/24");
  EXPECT_TRUE(contains(file(dnsmasq_writer::MANAGED_PATH), "192.168.50.100"));
  EXPECT_TRUE(contains(file(fw_conf::MANAGED_PATH), "192.168.50.1"));
  expect_files_valid();
  EXPECT_THAT(audit_rows(),
              ElementsAre("system.lan-subnet.apply network NULL {\"old\": \"10.0.10.0/24\", \"new\": "
                          "\"192.168.50.0/24\", \"new_sbc_ip\": \"192.168.50.1\", \"reservations_moved\": 1, "
                          "\"reservations_failed\": 0}"));

  // One change at a time: a second one would lose the address to go back to.
  for (const auto& [target, body] : {std::pair{"/system/lan-subnet", "lan_subnet=10.0.30.0%2F24"},
                                     std::pair{"/network/lan-iface", "iface=eth0.10"}}) {
    // Both targets share the pending check, which comes before their input is looked at.
    res = post(target, body);
    EXPECT_EQ(location(res), "/network?error=lan_change_pending") << target;
  }
  EXPECT_EQ(lan_staging::get_active()->new_, "192.168.50.0/24");

  // This restart is the last command of the spawned line, so once it is recorded the nmcli and
  // other systemctl calls below have been made as well.
  wait_for_detached("systemctl", {"restart", "quillet-admin"});
  EXPECT_THAT(fake_calls("nmcli"), Contains(std::vector<std::string>{"connection", "modify", "quillet-lan",
                                                                      "ipv4.addresses", "192.168.50.1/24"}));
  EXPECT_THAT(fake_calls("systemctl"), Contains(std::vector<std::string>{"restart", "dnsmasq"}));
  EXPECT_THAT(fake_calls("systemctl"), Contains(std::vector<std::string>{"restart", "quillet-portal"}));

  res = post("/system/lan-subnet/confirm");
  EXPECT_EQ(location(res), "/network?flash=lan_subnet_confirmed");
  EXPECT_FALSE(lan_staging::get_active());
  EXPECT_EQ(audit_rows().back(), "system.lan-subnet.confirm network NULL {\"subnet\": \"192.168.50.0/24\"}");
  // A second confirm finds no record and writes no audit row: the two rows are the apply and the
  // first confirm.
  EXPECT_EQ(location(post("/system/lan-subnet/confirm")), "/network?flash=lan_subnet_no_pending");
  EXPECT_EQ(audit_rows().size(), 2u);
}

TEST_F(LanChange, SubnetChangeRefusesBadAndSameSubnetsWithoutChangingAnything) {
  const struct {
    const char* body;
    const char* key;
  } cases[] = {
      {"lan_subnet=10.1.0.0%2F16", "lan_subnet_invalid"}, {"lan_subnet=8.8.8.0%2F24", "lan_subnet_invalid"},
      {"lan_subnet=abc", "lan_subnet_invalid"},           {"lan_subnet=%20%20", "lan_subnet_invalid"},
      {"lan_subnet=10.0.10.5", "lan_subnet_same"},        {"lan_subnet=%2010.0.10.0%2F24", "lan_subnet_same"},
  };
  for (const auto& c : cases) {
    const auto res = post("/system/lan-subnet", c.body);
    EXPECT_EQ(res.status, 303) << c.body;
    EXPECT_EQ(location(res), std::string("/network?error=") + c.key) << c.body;
  }
  EXPECT_EQ(location(post("/system/lan-subnet", "lan_subnet=")), "/network?error=lan_subnet_invalid");
  // A missing field answers 422, whereas the empty one above counts as an invalid subnet.
  EXPECT_EQ(post("/system/lan-subnet", "other=1").status, 422);
  EXPECT_EQ(call("POST", "/system/lan-subnet", "lan_subnet=192.168.50.0", false).status, 302);
  EXPECT_FALSE(lan_staging::get_active());
  EXPECT_EQ(config("lan_subnet"), "<none>");
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(LanChange, AFailedFileWriteMovesTheLanBackAndClearsThePendingChange) {
  std::filesystem::remove_all("/etc/dnsmasq.d");
  // A plain file in place of the directory makes the dnsmasq write fail while the rule file can
  // still be written.
  std::ofstream("/etc/dnsmasq.d") << "not a directory";
  testkit::LogCapture log;
  const auto res = post("/system/lan-subnet", "lan_subnet=192.168.50.0%2F24");
  EXPECT_EQ(location(res), "/network?error=lan_subnet_apply_failed");
  EXPECT_TRUE(log.contains("lan-subnet: config write failed dns=write failed"));
  // The subnet is now stored outright instead of coming from the default, because the rollback
  // writes the old value.
  EXPECT_EQ(config("lan_subnet"), "10.0.10.0/24");
  EXPECT_EQ(config("lan_dhcp_pool_start"), "10.0.10.100");
  EXPECT_EQ(static_leases::list_all().at(0).ip, "10.0.10.50");
  // The rule file was rendered a second time, for the old box address.
  EXPECT_FALSE(contains(file(fw_conf::MANAGED_PATH), "192.168.50.1"));
  EXPECT_FALSE(lan_staging::get_active());
  EXPECT_TRUE(audit_rows().empty());
  // SetUp creates a directory of this name for the next test, which can't work while a plain file
  // has it.
  std::filesystem::remove("/etc/dnsmasq.d");
}

TEST_F(LanChange, ManualRevertMovesTheLanBackAndReboots) {
  ASSERT_EQ(post("/system/lan-subnet", "lan_subnet=192.168.50.0%2F24").status, 200);
  // Waits until the first spawned line has reached its last command, so its calls don't mix with
  // those of the revert.
  wait_for_detached("systemctl", {"restart", "quillet-admin"});
  const auto res = post("/system/lan-subnet/revert");
  ASSERT_EQ(res.status, 200);
  EXPECT_TRUE(contains(res.body, "<title>Reverting LAN change — Quillet Admin</title>"));
  EXPECT_TRUE(contains(res.body, "href=\"http://10.0.10.1:8080/network\""));
  EXPECT_EQ(config("lan_subnet"), "10.0.10.0/24");
  EXPECT_EQ(static_leases::list_all().at(0).ip, "10.0.10.50");
  EXPECT_FALSE(lan_staging::get_active());
  EXPECT_TRUE(contains(file(dnsmasq_writer::MANAGED_PATH), "10.0.10.100"));
  expect_files_valid();
  EXPECT_EQ(audit_rows().back(),
            "system.lan-subnet.revert network NULL {\"back_to\": \"10.0.10.0/24\", \"from_attempted\": "
            "\"192.168.50.0/24\"}");
  // The reboot ends the revert's spawned line, so the nmcli call checked next has been recorded by
  // then.
  wait_for_detached("systemctl", {"reboot"});
  EXPECT_THAT(fake_calls("nmcli"), Contains(std::vector<std::string>{"connection", "modify", "quillet-lan",
                                                                      "ipv4.addresses", "10.0.10.1/24"}));
}

TEST_F(LanChange, RevertOfAPortChangeIsRefusedAndNothingMoves) {
  EXPECT_EQ(location(post("/system/lan-subnet/revert")), "/network?flash=lan_subnet_no_pending");
  // The record is made directly, without the form, so no port is moved. Its old value eth1 doesn't
  // parse as a network, which is where the revert stops.
  lan_staging::create("eth1", "eth2", 300, lan_staging::KIND_IFACE);
  testkit::LogCapture log;
  EXPECT_EQ(location(post("/system/lan-subnet/revert")), "/network?error=lan_subnet_apply_failed");
  EXPECT_TRUE(log.contains("lan-subnet revert: bad old subnet 'eth1'"));
  // The record survives the refusal, so the port change can still be confirmed or expire.
  EXPECT_TRUE(lan_staging::get_active());
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(LanChange, AChangeLeftToExpireIsRevertedByTheSessionService) {
  // A fixed clock puts the deadline at 2000000 + 300 = 2000300.
  clock::set_now_source([] { return 2'000'000; });
  ASSERT_EQ(post("/system/lan-subnet", "lan_subnet=192.168.50.0%2F24").status, 200);
  wait_for_detached("systemctl", {"restart", "quillet-admin"});
  // Within the window nothing happens.
  clock::set_now_source([] { return 2'000'300; });
  // The deadline second itself still counts as inside the window; one second later the revert
  // runs.
  lan_revert::check_lan_revert();
  EXPECT_EQ(config("lan_subnet"), "192.168.50.0/24");
  clock::set_now_source([] { return 2'000'301; });
  lan_revert::check_lan_revert();
  EXPECT_EQ(config("lan_subnet"), "10.0.10.0/24");
  EXPECT_EQ(static_leases::list_all().at(0).ip, "10.0.10.50");
  EXPECT_TRUE(contains(file(dnsmasq_writer::MANAGED_PATH), "10.0.10.100"));
  expect_files_valid();
  // Checked without polling, so the reboot call must already be recorded when check_lan_revert
  // returns.
  EXPECT_THAT(fake_calls("systemctl"), Contains(std::vector<std::string>{"reboot"}));
}

TEST_F(LanChange, PortChangeChecksTheNameThenRunsItsStepsDetached) {
  // These settings and the row below give the checks something to hit: eth1 is the current port,
  // VLAN 30 belongs to PPPoE and VLAN 11 to a remote unit.
  set_config("lan_iface", "eth1");
  set_config("pppoe_vlan_id", "30");
  {
    auto conn = db::open_db(false);
    conn->execute("INSERT INTO remote_units (vlan, subnet, created_at) VALUES (11, '10.0.11.0/24', 1)");
    conn->commit();
  }
  // The names leave the checks at different points. eth0 is the trunk itself, abcdefghijklmnop has
  // 16 characters where Linux allows 15 for an interface name, and eth2 is well formed but doesn't
  // exist yet.
  const struct {
    const char* iface;
    const char* location;
  } cases[] = {
      {"eth1", "/network?flash=lan_iface_unchanged"},   {"eth0", "/network?error=lan_iface_is_wan"},
      {"eth1.20", "/network?error=lan_iface_invalid"},  {"eth0.abc", "/network?error=lan_iface_invalid"},
      {"eth0.", "/network?error=lan_iface_invalid"},    {"1eth", "/network?error=lan_iface_invalid"},
      {"abcdefghijklmnop", "/network?error=lan_iface_invalid"},
      {"eth0.30", "/network?error=lan_iface_vlan_taken"}, {"eth0.11", "/network?error=lan_iface_vlan_taken"},
      {"eth2", "/network?error=lan_iface_missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(location(post("/network/lan-iface", std::string("iface=") + c.iface)), c.location) << c.iface;
  EXPECT_FALSE(lan_staging::get_active());

  // A veth pair gives the box a real eth2, the name refused as missing just above.
  ASSERT_TRUE(command::run({"/usr/sbin/ip", "link", "add", "eth2", "type", "veth", "peer", "name", "eth2p"},
                           std::chrono::seconds(5))
                  .ok());
  // Fixes the deadline expected in the audit row: 3000000 + 300 = 3000300.
  clock::set_now_source([] { return 3'000'000; });
  const auto res = post("/network/lan-iface", "iface=%20eth2%20");
  ASSERT_EQ(res.status, 200) << location(res);
  EXPECT_TRUE(contains(res.body, "href=\"http://10.0.10.1:8080/network\""));
  EXPECT_EQ(lan_staging::get_active()->kind, "iface");
  EXPECT_EQ(lan_staging::get_active()->old, "eth1");
  EXPECT_EQ(audit_rows().back(), "system.lan-iface network eth2 {\"previous\": \"eth1\", \"deadline\": 3000300}");
  // The runner stores the port and moves the profile; only then the restarts.
  wait_for_detached("systemctl", {"restart", "quillet-portal", "quillet-admin"});
  EXPECT_EQ(config("lan_iface"), "eth2");

  // The subnet confirm takes a pending change of either kind, so it ends this port change. The
  // record is then made anew for the port's own confirm.
  EXPECT_EQ(location(post("/system/lan-subnet/confirm")), "/network?flash=lan_subnet_confirmed");
  lan_staging::create("eth1", "eth2", 300, lan_staging::KIND_IFACE);
  EXPECT_EQ(location(post("/network/lan-iface/confirm")), "/network?flash=lan_iface_confirmed");
  EXPECT_EQ(audit_rows().back(), "system.lan-iface.confirm network eth2 NULL");
  // Created without a kind, the record isn't a port change, so the port confirm leaves it pending.
  lan_staging::create("10.0.10.0/24", "10.0.20.0/24");
  EXPECT_EQ(location(post("/network/lan-iface/confirm")), "/network?flash=lan_iface_no_pending");
  EXPECT_TRUE(lan_staging::get_active());
}

}  // namespace
}  // namespace quillet::quillet_admin
