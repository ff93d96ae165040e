// dnsmasq serving the generated file to a busybox DHCP client in a peer
// namespace.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "netns.h"
#include "settings_store/settings_store.h"
#include "test_fixture.h"

namespace quillet::dnsmasq_writer {
namespace dhcp_test {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, which the destructor below turns into pid 0.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// dnsmasq daemonised on the managed file, killed when the test ends.
class DnsmasqProcess {
 public:
  DnsmasqProcess() {
    const std::string dir = testkit::scratch_dir();
    pid_file_ = dir + "/dnsmasq.pid";
    // dnsmasq goes to the background and this command returns, so its exit status tells whether it
    // came up; from then on the pid file is the handle for stopping it.
    const auto r = command::run({"dnsmasq", std::string("--conf-file=") + MANAGED_PATH, "--pid-file=" + pid_file_,
                                 "--dhcp-leasefile=" + dir + "/dnsmasq.leases", "--user=root", "--group=root"},
                                std::chrono::seconds(10));
    started_ = r.ok();
    error_ = r.err + r.error;
  }
  ~DnsmasqProcess() {
    const int pid = std::atoi(read_file(pid_file_).c_str());
    // kill with pid 0 would signal the test's own process group, so a start that left no pid file
    // must signal nothing.
    if (pid > 0) kill(pid, SIGTERM);
  }
  bool started() const { return started_; }
  const std::string& error() const { return error_; }

 private:
  std::string pid_file_;
  bool started_ = false;
  std::string error_;
};

class DhcpRoundTrip : public testing::WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    fs::create_directories("/etc/dnsmasq.d");
    settings_store::set_value("walled_garden_enabled", false);
    testkit::make_peer_netns("client");
    // With eth1 present, render names it as the LAN interface; its address below is the router the
    // file announces and puts the pool on a network the interface holds.
    testkit::add_veth("eth1", "cl0", "client");
    testkit::set_address("eth1", "10.0.10.1/24");
    script_ = testkit::scratch_dir() + "/udhcpc.sh";
    // udhcpc runs the script for other events as well as bound; only bound writes the address, and
    // the closing exit 0 hides the failed test of the others.
    std::ofstream(script_) << "#!/bin/sh\n[ \"$1\" = bound ] && echo \"$ip\" > " << testkit::scratch_dir()
                           << "/bound.$interface.$$\nexit 0\n";
    fs::permissions(script_, fs::perms::owner_all);
  }

  // The address udhcpc is offered for mac, or "" when none came.
  std::string lease_for(const std::string& mac) {
    // An answer left by an earlier call would otherwise be returned for this mac.
    for (const auto& e : fs::directory_iterator(testkit::scratch_dir()))
      if (e.path().filename().string().rfind("bound.", 0) == 0) fs::remove(e.path());
    testkit::run_in_netns("client", {"ip", "link", "set", "cl0", "down"});
    testkit::run_in_netns("client", {"ip", "link", "set", "cl0", "address", mac});
    testkit::run_in_netns("client", {"ip", "link", "set", "cl0", "up"});
    // -q ends the client after a lease and -n after giving up, so the call returns either way,
    // with up to eight tries a second apart.
    testkit::run_in_netns("client", {"busybox", "udhcpc", "-i", "cl0", "-f", "-q", "-n", "-t", "8", "-T", "1",
                                     "-s", script_});
    // The file name ends in the script shell's pid, so it is found by its prefix.
    for (const auto& e : fs::directory_iterator(testkit::scratch_dir()))
      if (e.path().filename().string().rfind("bound.", 0) == 0) return text_trim(read_file(e.path()));
    return "";
  }
  static std::string text_trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  std::string script_;
};

TEST_F(DhcpRoundTrip, PoolAddressAndReservedAddress) {
  // The reservation must be stored before write_only, whose render reads it.
  static_leases::add("02:00:00:00:00:42", "10.0.10.42", "front desk");
  ASSERT_TRUE(write_only().ok);
  ASSERT_EQ(dnsmasq_test(read_file(MANAGED_PATH)), "");

  DnsmasqProcess dnsmasq;
  ASSERT_TRUE(dnsmasq.started()) << dnsmasq.error();

  const std::string dynamic = lease_for("02:00:00:00:00:07");
  ASSERT_EQ(dynamic.rfind("10.0.10.", 0), 0u) << "'" << dynamic << "'";
  const int octet = std::stoi(dynamic.substr(8));
  EXPECT_GE(octet, 100);
  EXPECT_LE(octet, 250);

  // 42 lies outside the pool of 100 to 250, so this address can come only from the dhcp-host line.
  EXPECT_EQ(lease_for("02:00:00:00:00:42"), "10.0.10.42");
}

}  // namespace dhcp_test
}  // namespace quillet::dnsmasq_writer
