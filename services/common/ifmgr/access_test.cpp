// Bind probes on real sockets, and WAN admin access from the WAN addresses
// that the recording fake reports for eth0 (and the kernel holds there).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "state_db/state_db.h"
#include "fake_commands.h"
#include "ifmgr/ifmgr.h"
#include "log_capture.h"
#include "netns.h"
#include "sandbox.h"
#include "settings_store/settings_store.h"

namespace quillet::ifmgr {
namespace {

using testkit::fake_calls;
using testkit::fake_reply;
using testkit::LogCapture;
using Lines = std::vector<std::string>;

// The fake picks its reply by these arguments, so they must equal those the WAN read passes to
// nmcli.
const Lines WAN_ADDRESSES = {"-g", "IP4.ADDRESS", "device", "show", "eth0"};

class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    state_db::init_db();
  }
};

TEST_F(Access, BindProbeNeedsAnAddressOfThisBox) {
  // Loopback and the wildcard can be bound on any box. An address that no interface holds fails in
  // bind, and malformed text fails in the parse; both give false rather than throw.
  EXPECT_TRUE(ip_bindable("127.0.0.1"));
  EXPECT_TRUE(ip_bindable("0.0.0.0"));
  EXPECT_FALSE(ip_bindable("10.0.10.1"));
  EXPECT_FALSE(ip_bindable("not an address"));
  EXPECT_FALSE(ip_bindable(""));
}

TEST_F(Access, WaitSeesAnAddressAddedLate) {
  // The interface exists but has no address yet, so the first probe must fail.
  testkit::add_veth("eth1", "eth1-p");
  EXPECT_FALSE(ip_bindable("10.0.10.1"));
  std::thread later([] {
    // The wait probes once a second, so an address that appears after 2.5 seconds is found at
    // about the third second, long before the limit of 15.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    testkit::set_address("eth1", "10.0.10.1/24");
  });

  const bool found = wait_for_bindable("10.0.10.1", 15);
  // Joined before the result is judged: destroying a thread that is still joinable ends the
  // process.
  later.join();

  EXPECT_TRUE(found);
}

TEST_F(Access, ResolveFallsBackToAllAddresses) {
  LogCapture log;

  // A preferred address that can be bound at once is returned without a log line, even with no
  // time to wait.
  EXPECT_EQ(resolve_bind_address("0.0.0.0"), "0.0.0.0");
  EXPECT_EQ(resolve_bind_address("127.0.0.1", 0), "127.0.0.1");
  EXPECT_EQ(log.lines(), Lines{});

  // Zero allows exactly one probe. A negative time-out counts as zero for the wait, but the log
  // line prints it as given.
  EXPECT_EQ(resolve_bind_address("10.0.10.1", 0), "0.0.0.0");
  EXPECT_EQ(resolve_bind_address("10.0.10.1", -3), "0.0.0.0");
  EXPECT_EQ(log.lines(),
            (Lines{"ERROR bind: 10.0.10.1 never became bindable after 0s — falling back to 0.0.0.0 so this service "
                   "stays reachable. Check the LAN interface + its NetworkManager profile.",
                   "ERROR bind: 10.0.10.1 never became bindable after -3s — falling back to 0.0.0.0 so this service "
                   "stays reachable. Check the LAN interface + its NetworkManager profile."}));
}

TEST_F(Access, LanAddressFollowsTheSubnetSetting) {
  // No subnet is stored yet; afterwards the box takes the first host of the configured net.
  EXPECT_EQ(sbc_ip_or_fallback(), "10.0.10.1");
  settings_store::set_value("lan_subnet", "192.168.50.0/24");
  EXPECT_EQ(sbc_ip_or_fallback(), "192.168.50.1");
}

TEST(PrivateAddresses, OnlyTheThreeRfc1918Ranges) {
  const std::vector<std::pair<std::uint32_t, bool>> cases = {
      {0x0A000000u, true},   // 10.0.0.0
      {0x0AFFFFFFu, true},   // 10.255.255.255
      {0x0B000000u, false},  // 11.0.0.0
      {0xAC0FFFFFu, false},  // 172.15.255.255
      {0xAC100001u, true},   // 172.16.0.1
      {0xAC1FFFFFu, true},   // 172.31.255.255
      {0xAC200001u, false},  // 172.32.0.1
      {0xC0A80000u, true},   // 192.168.0.0
      {0xC0A90001u, false},  // 192.169.0.1
      {0x64400001u, false},  // 100.64.0.1, shared carrier-grade range
      {0x08080808u, false},  // 8.8.8.8
  };
  for (const auto& [addr, expected] : cases) EXPECT_EQ(_is_rfc1918(addr), expected) << std::hex << addr;
}

// The WAN port eth0 holds the addresses of an nmcli answer ("a/n | b/m").
void kernel_wan(const std::string& answer) {
  // Clears the previous case's addresses. The WAN read reuses its last answer while the kernel's
  // addresses stay the same, so they have to change along with the fake's reply.
  ASSERT_EQ(std::system("ip addr flush dev eth0"), 0);
  std::size_t start = 0;
  while (start < answer.size()) {
    const std::size_t bar = std::min(answer.find(" | ", start), answer.size());
    const std::string cidr = answer.substr(start, bar - start);
    // "fail" and an empty answer hold no slash and leave eth0 without an address. The newline that
    // ends the last piece is cut off.
    if (cidr.find('/') != std::string::npos) testkit::set_address("eth0", cidr.substr(0, cidr.find('\n')));
    start = bar + 3;
  }
}

TEST_F(Access, WanAdminOpensOnlyOnAPrivateWanAddress) {
  // The port must exist before kernel_wan can flush it.
  testkit::add_veth("eth0", "eth0-p");
  const std::string public_hint =
      "WARNING wan-admin: WAN address is not RFC1918 — refusing to open the admin (public/CGNAT exposure). The "
      "wan_admin_enabled toggle stays inert on a public WAN.";
  const std::string degraded_hint =
      "WARNING wan-admin: WAN address is not RFC1918 — refusing to open the admin (public/CGNAT exposure). Recover "
      "via a VLAN-10 switch port or replace the LAN adapter.";
  const std::string no_address =
      "INFO wan-admin: no WAN address yet — staying closed for now (re-checked whenever the ruleset is regenerated)";
  struct Case {
    // Chooses the LAN interface: "lo" exists and counts as healthy, "eth9" does not and makes the
    // LAN degraded.
    bool lan_present;
    bool enabled;
    std::string wan;  // output of the WAN address read; "fail" makes it fail
    // An empty initialiser is a closed state that is known; known = false says that the addresses
    // gave nothing to judge by.
    WanAdminState expected;
    Lines log;
  };
  const std::vector<Case> cases = {
      {true, true, "100.72.1.5/10 | 192.168.8.20/24\n",
       {true, "192.168.8.0/24", "http://192.168.8.20:8080", "enabled"}, {}},
      {true, true, "100.72.1.5/10\n", {}, {public_hint}},
      {true, true, "203.0.113.7/24\n", {}, {public_hint}},
      {false, false, "100.72.1.5/10\n", {}, {degraded_hint}},
      {false, true, "192.168.8.20/24\n", {true, "192.168.8.0/24", "http://192.168.8.20:8080", "degraded"}, {}},
      {true, true, "10.1.2.3/32\n", {true, "10.1.2.3/32", "http://10.1.2.3:8080", "enabled"}, {}},
      {true, true, "172.20.1.1/16 | 10.0.0.2/8\n", {true, "172.20.0.0/16", "http://172.20.1.1:8080", "enabled"}, {}},
      // No address to judge by: the rules keep what they have.
      {true, true, "fail", {.known = false}, {"WARNING nmcli -g IP4.ADDRESS device show eth0 -> rc=10 stderr=Error", no_address}},
      // The same decision as the one before it: not said again.
      {true, true, "", {.known = false}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wan + (c.lan_present ? " healthy" : " degraded") + (c.enabled ? " on" : " off"));
    testkit::fake_reset();
    if (c.wan == "fail")
      fake_reply("nmcli", WAN_ADDRESSES, {10, "", "Error\n"});
    else
      fake_reply("nmcli", WAN_ADDRESSES, {0, c.wan, ""});
    kernel_wan(c.wan);
    settings_store::set_value("lan_iface", c.lan_present ? "lo" : "eth9");
    settings_store::set_value("wan_admin_enabled", c.enabled);
    // Starts after the setup, so it holds only what the decision logs.
    LogCapture log;

    EXPECT_EQ(wan_admin_open(), c.expected);
    EXPECT_EQ(log.lines(), c.log);
    // Asked after the log was compared, so lines of this second call cannot disturb that check.
    EXPECT_EQ(emergency_wan_admin(), c.expected);
  }
}

TEST_F(Access, WanReadErrorKeepsTheAdminClosed) {
  // An nmcli that cannot be started (its interpreter is a directory) makes
  // the WAN read raise rather than return.
  const std::string dir = testkit::scratch_dir() + "/bin";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/nmcli") << "#!/run\n";
  // The execute bit lets the search in PATH pick this file; starting it then fails on the
  // interpreter.
  std::filesystem::permissions(dir + "/nmcli", std::filesystem::perms::owner_all);
  // The broken nmcli comes first, ahead of the one in the system directories.
  setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
  // A degraded LAN gives a reason to open. Without one the decision would be made before any WAN
  // read.
  settings_store::set_value("lan_iface", "eth9");
  LogCapture log;

  EXPECT_EQ(wan_admin_open(), WanAdminState{.known = false});
  EXPECT_EQ(log.lines(), Lines{"WARNING wan-admin: WAN read failed (" + dir +
                               "/nmcli: Permission denied) — staying closed"});
}

TEST_F(Access, WanAdminStaysClosedWithoutAReason) {
  settings_store::set_value("lan_iface", "lo");
  // A private address is on offer and would open the admin, so only the missing reason keeps it
  // closed.
  fake_reply("nmcli", WAN_ADDRESSES, {0, "192.168.8.20/24\n", ""});
  LogCapture log;

  EXPECT_EQ(wan_admin_open(), WanAdminState{});
  EXPECT_FALSE(wan_admin_possible());

  EXPECT_EQ(log.lines(), Lines{});
  // With a healthy LAN and the setting off, the decision returns before nmcli is run.
  EXPECT_TRUE(fake_calls("nmcli").empty());
}

TEST_F(Access, WanAdminPossibleNeedsNoWanAddress) {
  settings_store::set_value("lan_iface", "eth9");
  // A degraded LAN is enough on its own, with the setting still unset.
  EXPECT_TRUE(wan_admin_possible());

  // Healthy again, so this time the answer rests on the setting alone.
  settings_store::set_value("lan_iface", "lo");
  settings_store::set_value("wan_admin_enabled", true);
  EXPECT_TRUE(wan_admin_possible());

  // The question is answered from LAN state and setting only. It says that the admin might open,
  // not that the WAN address would allow it.
  EXPECT_TRUE(fake_calls("nmcli").empty());
}

}  // namespace
}  // namespace quillet::ifmgr
