/*
 * Checks the choice of active client addresses against a state database, and the probes against
 * sockets in network namespaces that act as customers' devices. The last test joins the two steps:
 * rows pick the addresses and the sockets show who got a datagram. Log capture covers what the
 * steps say, or must not say, along the way.
 */
#include "session/client_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "session/test_fixture.h"

namespace quillet::quillet_session {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testkit::LogCapture;

class ActiveClientIps : public StateDbTest {};

void grant_at(const std::string& name, const std::string& status, const std::optional<std::string>& client_ip) {
  add_grant({.name = name, .status = status});
  // client_ip is NOT NULL in the grant table: null stands for the default.
  if (client_ip) sql("UPDATE client_grants SET client_ip = ? WHERE name = ?", {*client_ip, name});
}

TEST_F(ActiveClientIps, OnlyActiveRowsWithAnAddressCountAndEachAddressOnce) {
  struct Row {
    bool grant;
    std::string status;
    std::optional<std::string> client_ip;
  };
  const Row rows[] = {
      {false, "active", "10.0.10.50"}, {false, "paused", "10.0.10.51"},  {false, "pending", "10.0.10.52"},
      {false, "expired", "10.0.10.53"}, {false, "revoked", "10.0.10.54"}, {false, "Active", "10.0.10.55"},
      {false, "active", std::nullopt},  {false, "active", ""},            {false, "active", "10.0.12.60"},
      {true, "active", "10.0.12.60"},   {true, "active", "10.0.12.61"},   {true, "idle", "10.0.12.62"},
      {true, "paused", "10.0.12.63"},   {true, "expired", "10.0.12.64"},  {true, "revoked", "10.0.12.65"},
      {true, "active", std::nullopt},   {true, "active", ""},             {false, "active", "10.0.10.50"},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::string name = "R" + std::to_string(++n);
    if (row.grant) {
      grant_at(name, row.status, row.client_ip);
    } else {
      add_voucher({.code = name, .mac = "", .status = row.status, .client_ip = row.client_ip});
    }
  }
  LogCapture log(logging::Level::Debug, SESSION);
  EXPECT_EQ(_active_client_ips(), (std::set<std::string>{"10.0.10.50", "10.0.12.60", "10.0.12.61"}));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(ActiveClientIps, AMissingGrantTableKeepsTheVoucherAddresses) {
  add_voucher({.code = "V1", .mac = "", .client_ip = "10.0.10.50"});
  // Vouchers are read before grants, so V1's address is already in the set when the second query
  // throws.
  sql("DROP TABLE client_grants");
  LogCapture log(logging::Level::Debug, SESSION);
  EXPECT_EQ(_active_client_ips(), std::set<std::string>{"10.0.10.50"});
  EXPECT_THAT(own(log), ElementsAre("DEBUG active client-ip list failed: no such table: client_grants"));
}

TEST_F(ActiveClientIps, ADatabaseThatCannotBeOpenedGivesNoAddresses) {
  add_voucher({.code = "V1", .mac = "", .client_ip = "10.0.10.50"});
  break_database();
  LogCapture log(logging::Level::Debug, SESSION);
  EXPECT_THAT(_active_client_ips(), IsEmpty());
  const auto lines = own(log);
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], StartsWith("DEBUG active client-ip list failed: "));
  // The text after the prefix comes from the database layer, so only its presence is checked.
  EXPECT_GT(lines[0].size(), std::string("DEBUG active client-ip list failed: ").size());
}

// A UDP socket bound to port inside the named namespace, non-blocking.
int udp_socket_in_netns(const std::string& netns, int port) {
  int fd = -1;
  // setns moves only the calling thread, so a short-lived thread enters the namespace and the test
  // stays where it is. A socket belongs to the namespace it was created in, so fd keeps working
  // there after the thread ends.
  std::thread([&] {
    const int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    const bool entered = setns(ns, CLONE_NEWNET) == 0;
    close(ns);
    if (!entered) return;
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      fd = -1;
    }
  }).join();
  // Thrown here and not in the thread, where an uncaught exception would end the whole program.
  if (fd < 0) throw std::runtime_error("no UDP socket on port " + std::to_string(port) + " in " + netns);
  return fd;
}

// Sizes of the datagrams that reach fd within wait_ms of the first one (or
// of the call, when none comes).
std::vector<long> datagrams(int fd, int first_wait_ms, int more_wait_ms = 300) {
  std::vector<long> sizes;
  // The first wait may need to be long, as the address must be resolved before a datagram arrives;
  // each later one starts afresh at more_wait_ms and is there to catch extras.
  int wait_ms = first_wait_ms;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return sizes;
    char buffer[64];
    // MSG_TRUNC returns the datagram's real length even beyond 64 bytes. An empty datagram gives
    // 0, which counts as received; only negative results are left out.
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_TRUNC);
    if (n >= 0) sizes.push_back(n);
    wait_ms = more_wait_ms;
  }
}

// Two customers' devices on the box's bridged LAN.
class ProbeClients : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    bridged_box();
    join_bridge("phone1", "02:aa:00:00:00:50", "10.0.10.50/24");
    join_bridge("phone2", "02:aa:00:00:00:70", "10.0.10.70/24");
  }
};

TEST_F(ProbeClients, EachAddressGetsOneEmptyDatagramOnPort9AndBadOnesStopNothing) {
  const int discard1 = udp_socket_in_netns("phone1", 9);
  const int discard2 = udp_socket_in_netns("phone2", 9);
  const int other = udp_socket_in_netns("phone1", 10);
  LogCapture log(logging::Level::Debug);
  // In text order the unusable ones come first: not an address, a network
  // with no route, the LAN's broadcast address (refused without
  // SO_BROADCAST); .60 has no device and never resolves.
  _probe_clients({"0bad", "1.2.3.4", "10.0.10.255", "10.0.10.50", "10.0.10.60", "10.0.10.70"});
  // A single element of 0 means exactly one datagram, with no payload.
  EXPECT_THAT(datagrams(discard1, 5000), ElementsAre(0));
  EXPECT_THAT(datagrams(discard2, 5000), ElementsAre(0));
  // A zero wait is enough: the waits above have given a stray datagram time to arrive.
  EXPECT_THAT(datagrams(other, 0), IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
  // The send made the kernel resolve both devices.
  const auto neighbours = fw_rules::get_arp_macs("eth1");
  EXPECT_EQ(neighbours.count("02:aa:00:00:00:50"), 1u);
  EXPECT_EQ(neighbours.count("02:aa:00:00:00:70"), 1u);
  for (const int fd : {discard1, discard2, other}) close(fd);
}

TEST_F(ProbeClients, OnlyTheActiveCustomersOfThePassAreProbed) {
  const int discard1 = udp_socket_in_netns("phone1", 9);
  const int discard2 = udp_socket_in_netns("phone2", 9);
  add_voucher({.code = "V1", .mac = "02:aa:00:00:00:50", .status = "paused", .client_ip = "10.0.10.50"});
  grant_at("g70", "active", "10.0.10.70");
  // V1 is paused, so only the grant's address may be probed; phone2 is awaited first, which gives
  // a wrong probe of phone1 time to show up before the zero wait.
  _probe_clients(_active_client_ips());
  EXPECT_THAT(datagrams(discard2, 5000), ElementsAre(0));
  EXPECT_THAT(datagrams(discard1, 0), IsEmpty());

  sql("UPDATE vouchers SET status = 'active' WHERE code = 'V1'");
  // A new read picks up the changed status: phone1 is now probed as well, and phone2 gets a second
  // datagram, its first having been drained.
  _probe_clients(_active_client_ips());
  EXPECT_THAT(datagrams(discard1, 5000), ElementsAre(0));
  EXPECT_THAT(datagrams(discard2, 5000), ElementsAre(0));
  for (const int fd : {discard1, discard2}) close(fd);
}

}  // namespace
}  // namespace quillet::quillet_session
