// Real traffic through the box's LAN download tree, with its real rule set:
// a paying device, an unpaid one, a server on the WAN side and the box's
// own answers. Rates come from the tree's byte counters over a measured
// interval; the offered traffic is well above every cap, so each class
// stays backlogged and a busy machine can only make the shaped rates lower.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "box_fixture.h"
#include "fw_rules/fw_rules.h"
#include "shaper/shaper.h"

namespace quillet {
namespace {

using namespace box_fixture;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t TOTAL_KBPS = 10000;  // the LAN segment's download cap
constexpr std::int64_t PLAN_KBPS = 8000;    // the paying device's plan
constexpr double OFFERED_KBPS = 20000;      // each flow, well above every cap
constexpr std::size_t DATAGRAM = 1200;
const std::string PAYER = "10.0.10.150", UNPAID = "10.0.10.160", SERVER = "10.99.0.2";

sockaddr_in address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A UDP socket bound to ip:port, made in the named namespace (the box's own
// when empty); a socket keeps the namespace it was made in.
int udp_socket(const std::string& netns, const std::string& ip, int port) {
  int fd = -1;
  std::thread([&] {
    if (!netns.empty()) {
      const int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
      if (ns >= 0) close(ns);
      if (!entered) return;
    }
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = address(ip, port);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }).join();
  if (fd < 0) throw std::runtime_error("no UDP socket on " + ip + " in " + (netns.empty() ? "the box" : netns));
  return fd;
}

void connect_to(int fd, const sockaddr_in& to) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    throw std::runtime_error("connect failed");
}

// Datagrams sent on a connected socket at OFFERED_KBPS until destroyed.
class Blast {
 public:
  explicit Blast(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Blast() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  void run() {
    const std::string payload(DATAGRAM, 'q');
    const auto start = Clock::now();
    std::int64_t sent = 0;
    while (!stop_) {
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const auto due = static_cast<std::int64_t>(seconds * OFFERED_KBPS * 1000 / 8 / DATAGRAM);
      for (; sent < due; ++sent) (void)send(fd_, payload.data(), payload.size(), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Byte counters of the LAN tree: the root and each class.
struct Counters {
  double at;
  std::map<std::string, std::int64_t> bytes;
};

Counters read_counters() {
  Counters c{std::chrono::duration<double>(Clock::now().time_since_epoch()).count(), {}};
  static const std::regex class_re(R"(class htb (1:[0-9a-f]+) [^\n]*\n Sent (\d+) bytes)");
  const std::string classes = run("/usr/sbin/tc", {"-s", "class", "show", "dev", "eth1"}).out;
  for (auto it = std::sregex_iterator(classes.begin(), classes.end(), class_re); it != std::sregex_iterator(); ++it)
    c.bytes[(*it)[1]] = std::stoll((*it)[2]);
  static const std::regex root_re(R"(qdisc htb 1: root [^\n]*\n Sent (\d+) bytes)");
  const std::string qdisc = run("/usr/sbin/tc", {"-s", "qdisc", "show", "dev", "eth1"}).out;
  std::smatch m;
  if (std::regex_search(qdisc, m, root_re)) c.bytes["root"] = std::stoll(m[1]);
  return c;
}

// kbit/s of each counter between two readings (a class missing from
// either counts nothing).
std::map<std::string, double> rates(Counters from, const Counters& to) {
  std::map<std::string, double> out;
  for (const auto& [id, bytes] : to.bytes)
    if (from.bytes.count(id)) out[id] = static_cast<double>(bytes - from.bytes[id]) * 8 / 1000 / (to.at - from.at);
  return out;
}

// The box routing between its LAN (a bridge with a paying and an unpaid
// device) and a server on its WAN port, with its rule set loaded, the
// payer admitted, the server in the walled garden, and the trees built with
// the payer's class.
class ShapingTraffic : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    run("/usr/sbin/ip", {"link", "add", "eth1", "txqueuelen", "1000", "type", "bridge"});
    testkit::set_address("eth1", "10.0.10.1/24");
    testkit::link_up("eth1");
    testkit::join_bridge("payer", "02:00:00:00:01:50", PAYER + "/24");
    testkit::join_bridge("unpaid", "02:00:00:00:01:60", UNPAID + "/24");
    testkit::make_peer_netns("wan");
    testkit::add_veth("eth0", "up0", "wan");
    testkit::set_address("eth0", "10.99.0.1/24");
    for (const auto& [ns, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"payer", {"ip", "route", "add", "default", "via", "10.0.10.1"}},
             {"unpaid", {"ip", "route", "add", "default", "via", "10.0.10.1"}},
             {"wan", {"ip", "addr", "add", SERVER + "/24", "dev", "up0"}},
             {"wan", {"ip", "link", "set", "up0", "up"}}})
      ASSERT_EQ(testkit::run_in_netns(ns, args), 0) << ns;
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
    load_rule_file();
    ASSERT_TRUE(run("/usr/sbin/nft", {"add", "element", "inet", "quillet", "walled_garden", "{", SERVER, "}"}).ok());
    fw_rules::add_authorized_mac("02:00:00:00:01:50", 3600);
    shaper::setup_root_qdiscs(TOTAL_KBPS, TOTAL_KBPS);
    shaper::add_client_class(PAYER, PLAN_KBPS, PLAN_KBPS);
  }
  void TearDown() override {
    blasts_.clear();
    for (const int fd : kept_) close(fd);
    StateDbTest::TearDown();
  }

  // The server's download to a device, opened by the device as a customer's
  // app would: the device's datagram passes the firewall, the server answers.
  void download_to(const std::string& device_ns, const std::string& device_ip, int port) {
    const int server = udp_socket("wan", SERVER, port);
    const timeval patience{30, 0};
    setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const int device = udp_socket(device_ns, device_ip, 0);
    kept_.push_back(device);
    connect_to(device, address(SERVER, port));
    ASSERT_EQ(send(device, "open", 4, 0), 4);
    char buffer[16];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ASSERT_EQ(recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length), 4)
        << device_ip << "'s datagram never reached the server";
    connect_to(server, from);
    blasts_.push_back(std::make_unique<Blast>(server));
  }

  // The box's own answers to the unpaid device, as a device looping on the
  // captive-portal probe draws them.
  void box_answers_to_unpaid() {
    kept_.push_back(udp_socket("unpaid", UNPAID, 9));
    const int box = udp_socket("", "10.0.10.1", 0);
    connect_to(box, address(UNPAID, 9));
    blasts_.push_back(std::make_unique<Blast>(box));
  }

  // Rates over three seconds, once every class in busy has sent 100 KB.
  static std::map<std::string, double> measure(const std::vector<std::string>& busy) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    Counters start = read_counters();
    for (bool warm = false; !warm && Clock::now() < deadline;) {
      start = read_counters();
      warm = true;
      for (const auto& id : busy) warm = warm && start.bytes[id] >= 100'000;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return rates(start, read_counters());
  }

  std::vector<std::unique_ptr<Blast>> blasts_;
  std::vector<int> kept_;
};

const std::string PAYER_CLASS = "1:96", DEFAULT_CLASS = "1:ffff", BOX_CLASS = "1:ff00";

TEST_F(ShapingTraffic, APayingDeviceKeepsItsPlanBesideTheBoxsAnswersToAnUnpaidOne) {
  download_to("payer", PAYER, 5001);
  box_answers_to_unpaid();
  auto rate = measure({PAYER_CLASS, BOX_CLASS});
  EXPECT_GE(rate[PAYER_CLASS], 0.9 * PLAN_KBPS);
  EXPECT_GE(rate[BOX_CLASS], 0.1 * TOTAL_KBPS);  // the answers were going out all along
}

TEST_F(ShapingTraffic, UnclassifiedDownloadsStayUnderTheSegmentsCap) {
  download_to("payer", PAYER, 5001);
  download_to("unpaid", UNPAID, 5002);  // a walled-garden download
  box_answers_to_unpaid();
  auto rate = measure({PAYER_CLASS, DEFAULT_CLASS, BOX_CLASS});
  EXPECT_LE(rate["root"] - rate[BOX_CLASS], 1.1 * TOTAL_KBPS);
  EXPECT_LE(rate[BOX_CLASS], 1.1 * TOTAL_KBPS);
  EXPECT_GE(rate[DEFAULT_CLASS], 0.1 * TOTAL_KBPS);  // the unpaid download was going on
  EXPECT_GE(rate[PAYER_CLASS], 0.1 * TOTAL_KBPS);
}

}  // namespace
}  // namespace quillet
