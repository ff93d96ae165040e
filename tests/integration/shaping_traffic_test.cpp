// Real traffic through the box's LAN download tree, with its real rule set:
// a paying device, an unpaid one, a server on the WAN side and the box's
// own answers (the real portal and resolver where a case names them).
// Rates come from byte counters over a measured interval, each bound taken
// over the interval as long or as short as the readings allow; the offered
// traffic is well above every cap, so each class stays backlogged and a busy
// machine can only make the shaped rates lower.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/if_ether.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "box_fixture.h"
#include "client_grants/client_grants.h"
#include "device_census/device_census.h"
#include "fw_rules/fw_rules.h"
#include "running_program.h"
#include "shaper/shaper.h"
#include "tree_paths.h"

namespace quillet {
namespace {

using namespace box_fixture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t TOTAL_KBPS = 10000;  // the LAN segment's download cap
constexpr std::int64_t PLAN_KBPS = 8000;    // the paying device's plan
constexpr double OFFERED_KBPS = 20000;      // each flow, well above every cap
constexpr std::size_t DATAGRAM = 1200;
const std::string PAYER = "10.0.10.150", UNPAID = "10.0.10.160", SERVER = "10.99.0.2", BOX = "10.0.10.1";
const std::string PAYER_MAC = "02:00:00:00:01:50", UNPAID_MAC = "02:00:00:00:01:60";

sockaddr_in address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A socket of type and protocol made in the named namespace (the box's own
// when empty), bound to ip:port when ip is given; a socket keeps the
// namespace it was made in.
int socket_in(const std::string& netns, int type, int protocol, const std::string& ip = {}, int port = 0) {
  int fd = -1;
  std::thread([&] {
    if (!netns.empty()) {
      const int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
      if (ns >= 0) close(ns);
      if (!entered) return;
    }
    fd = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    const sockaddr_in a = address(ip, port);
    if (fd >= 0 && !ip.empty() && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }).join();
  if (fd < 0) throw std::runtime_error("no socket on " + ip + " in " + (netns.empty() ? "the box" : netns));
  return fd;
}

int udp_socket(const std::string& netns, const std::string& ip, int port) {
  return socket_in(netns, SOCK_DGRAM, 0, ip, port);
}

void connect_to(int fd, const sockaddr_in& to) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    throw std::runtime_error("connect failed");
}

// Datagrams made by next (numbered from 0) sent on a connected socket,
// per_second of them, until destroyed.
class Blast {
 public:
  Blast(int fd, double per_second, std::function<std::string(std::int64_t)> next)
      : fd_(fd), per_second_(per_second), next_(std::move(next)), thread_([this] { run(); }) {}
  // OFFERED_KBPS of DATAGRAM-byte datagrams.
  explicit Blast(int fd)
      : Blast(fd, OFFERED_KBPS * 1000 / 8 / DATAGRAM, [](std::int64_t) { return std::string(DATAGRAM, 'q'); }) {}
  ~Blast() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  // The datagrams sent so far.
  std::int64_t sent() const { return sent_; }

 private:
  void run() {
    const auto start = Clock::now();
    std::int64_t sent = 0;
    while (!stop_) {
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const auto due = static_cast<std::int64_t>(seconds * per_second_);
      for (; sent < due; ++sent) {
        const std::string datagram = next_(sent);
        (void)send(fd_, datagram.data(), datagram.size(), 0);
      }
      sent_ = sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  int fd_;
  double per_second_;
  std::function<std::string(std::int64_t)> next_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> sent_{0};
  std::thread thread_;
};

// ---- The box's resolver, fed by a name server beyond the WAN --------------

constexpr int TXT_STRINGS = 5, TXT_STRING_BYTES = 220;  // 1,105 bytes of record data

void put16(std::string& out, unsigned v) {
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

// A TXT query for a name of its own (n), with room for a large answer
// (EDNS, 4096 bytes): what a device sends to pull data through a resolver.
std::string txt_query(std::int64_t n) {
  std::string q;
  put16(q, static_cast<unsigned>(n & 0xffff));
  put16(q, 0x0100);  // recursion desired
  put16(q, 1);
  put16(q, 0);
  put16(q, 0);
  put16(q, 1);
  for (const std::string& label : {"q" + std::to_string(n), std::string("pull"), std::string("example")}) {
    q += static_cast<char>(label.size());
    q += label;
  }
  q += '\0';
  put16(q, 16);  // TXT
  put16(q, 1);   // IN
  q += '\0';     // OPT: the root name, type 41, 4096 bytes, no flags
  put16(q, 41);
  put16(q, 4096);
  q += std::string(6, '\0');
  return q;
}

// The name server a device controls, beyond the box's WAN port: every
// query gets one TXT record of 1,105 bytes, never to be cached.
class TxtServer {
 public:
  TxtServer() : fd_(udp_socket("wan", SERVER, 53)), thread_([this] { run(); }) {}
  ~TxtServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  void run() {
    const timeval tick{0, 100'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    char query[512];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 12) continue;
      std::size_t end = 12;  // the question: its name, type and class
      while (end < static_cast<std::size_t>(n) && query[end] != 0) end += 1 + static_cast<unsigned char>(query[end]);
      end += 5;
      if (end > static_cast<std::size_t>(n)) continue;
      std::string answer(query, 2);
      put16(answer, 0x8180);  // an answer, recursion available
      put16(answer, 1);
      put16(answer, 1);
      put16(answer, 0);
      put16(answer, 0);
      answer.append(query + 12, end - 12);
      put16(answer, 0xc00c);  // the question's name
      put16(answer, 16);
      put16(answer, 1);
      answer += std::string(4, '\0');  // TTL 0
      put16(answer, TXT_STRINGS * (TXT_STRING_BYTES + 1));
      for (int i = 0; i < TXT_STRINGS; ++i)
        answer += static_cast<char>(TXT_STRING_BYTES) + std::string(TXT_STRING_BYTES, 't');
      (void)sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// dnsmasq as the box runs it for its customer networks, forwarding to the
// name server beyond the WAN and leasing addresses of LEASE_POOL; stopped
// when the test is done with it.
//
// Without its check that nobody holds an address before it first offers it:
// the check pings for 3 s, deaf to every other request meanwhile, for at most
// six addresses in any 30 s. Which of the tests' leases and lookups would
// wait on it then depends on how fast the machine runs their rounds, and the
// wait is the resolver's own, whatever the box's queues do.
const std::string LEASE_POOL = "10.0.10.100,10.0.10.149,1h";
class Resolver {
 public:
  Resolver() {
    const auto r = command::run({"dnsmasq", "--conf-file=/dev/null", "--pid-file=" + pid_file_,
                                 "--listen-address=" + BOX, "--bind-interfaces", "--no-resolv", "--no-hosts",
                                 "--server=" + SERVER, "--cache-size=0", "--dns-forward-max=1000", "--user=root",
                                 "--group=root", "--dhcp-range=" + LEASE_POOL, "--dhcp-broadcast", "--no-ping",
                                 "--dhcp-leasefile=" + testkit::scratch_dir() + "/leases"},
                                10s);
    if (!r.ok()) throw std::runtime_error("dnsmasq: " + r.err + r.error);
  }
  ~Resolver() {
    std::ifstream in(pid_file_);
    int pid = 0;
    if (in >> pid && pid > 0) kill(pid, SIGTERM);
  }

 private:
  TxtServer upstream_;
  const std::string pid_file_ = testkit::scratch_dir() + "/dnsmasq.pid";
};

// ---- Other things a device makes the box send ---------------------------------

std::uint16_t icmp_checksum(const std::string& bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    sum += (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
  if (bytes.size() % 2) sum += static_cast<unsigned char>(bytes.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo request of 1,400 bytes, its checksum filled in.
std::string echo_request() {
  std::string packet(1400, 'e');
  packet[0] = ICMP_ECHO;
  packet[1] = 0;
  packet[2] = packet[3] = 0;
  packet[4] = 0x51;
  packet[5] = 0x11;
  packet[6] = packet[7] = 0;
  const std::uint16_t sum = icmp_checksum(packet);
  packet[2] = static_cast<char>(sum >> 8);
  packet[3] = static_cast<char>(sum & 0xff);
  return packet;
}

// A device fetching one of the portal's files over and over, on a few
// keep-alive connections at once, as a page's scripts and images are.
class Fetcher {
 public:
  Fetcher(const std::string& device_ns, const std::string& path, int connections) {
    for (int i = 0; i < connections; ++i) threads_.emplace_back([=, this] { run(device_ns, path); });
  }
  ~Fetcher() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  void run(const std::string& device_ns, const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + BOX + "\r\n\r\n";
    while (!stop_) {
      int fd = -1;
      try {
        fd = testkit::connect_from_netns(device_ns, BOX, 80);
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const timeval patience{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      while (!stop_ && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
             read_response(fd)) {
      }
      close(fd);
    }
  }
  // One response read to the end of its body; false when the connection
  // ends or fails first.
  bool read_response(int fd) {
    static const std::regex length_re(R"(\r\n[Cc]ontent-[Ll]ength: *(\d+))");
    char buffer[65536];
    std::string head;
    std::size_t end = std::string::npos;
    while (!stop_ && (end = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    std::smatch m;
    const std::string headers = head.substr(0, end);
    if (stop_ || !std::regex_search(headers, m, length_re)) return false;
    std::int64_t left = std::stoll(m[1]) - static_cast<std::int64_t>(head.size() - end - 4);
    while (!stop_ && left > 0) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      left -= n;
    }
    return !stop_;
  }
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A download over TCP from the server beyond the WAN to a device, as a
// phone's app makes one: the device connects, the server sends for as
// long as the download lasts.
class TcpDownload {
 public:
  // congestion: the server's congestion control, when not the machine's.
  TcpDownload(const std::string& device_ns, int port, const std::string& congestion = {}) {
    const int listener = testkit::listen_in_netns("wan", SERVER, port);
    device_ = testkit::connect_from_netns(device_ns, SERVER, port);
    server_ = accept(listener, nullptr, nullptr);
    close(listener);
    if (server_ < 0) throw std::runtime_error("the download was not accepted");
    if (!congestion.empty() &&
        setsockopt(server_, IPPROTO_TCP, TCP_CONGESTION, congestion.data(), congestion.size()) != 0)
      throw std::runtime_error("no congestion control " + congestion);
    const timeval tick{0, 200'000};
    for (const int fd : {server_, device_}) {
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    }
    sender_ = std::thread([this] {
      const std::string chunk(65536, 'd');
      while (!stop_) (void)send(server_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    });
    receiver_ = std::thread([this] {
      char buffer[65536];
      while (!stop_) {
        const ssize_t n = recv(device_, buffer, sizeof buffer, 0);
        if (n > 0) received_ += n;
      }
    });
  }
  // The bytes the device has had so far.
  std::int64_t received() const { return received_; }
  ~TcpDownload() {
    stop_ = true;
    sender_.join();
    receiver_.join();
    close(server_);
    close(device_);
  }

 private:
  int server_ = -1, device_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> received_{0};
  std::thread sender_, receiver_;
};

// Byte counters of the LAN tree (the root and each class) and of the
// LAN's interfaces (eth1, and lp-payer: the bridge's port to the payer),
// read between two instants.
struct Reading {
  double before = 0, after = 0;
  std::map<std::string, std::int64_t> bytes;
};

double seconds_now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

std::int64_t tx_bytes(const std::string& dev) {
  std::ifstream in("/sys/class/net/" + dev + "/statistics/tx_bytes");
  std::int64_t bytes = -1;
  in >> bytes;
  return bytes;
}

Reading read_counters() {
  Reading r;
  r.before = seconds_now();
  static const std::regex class_re(R"(class htb (1:[0-9a-f]+) [^\n]*\n Sent (\d+) bytes)");
  const std::string classes = run("/usr/sbin/tc", {"-s", "class", "show", "dev", "eth1"}).out;
  for (auto it = std::sregex_iterator(classes.begin(), classes.end(), class_re); it != std::sregex_iterator(); ++it)
    r.bytes[(*it)[1]] = std::stoll((*it)[2]);
  static const std::regex root_re(R"(qdisc htb 1: root [^\n]*\n Sent (\d+) bytes)");
  const std::string qdisc = run("/usr/sbin/tc", {"-s", "qdisc", "show", "dev", "eth1"}).out;
  std::smatch m;
  if (std::regex_search(qdisc, m, root_re)) r.bytes["root"] = std::stoll(m[1]);
  for (const std::string dev : {"eth1", "lp-payer"}) r.bytes[dev] = tx_bytes(dev);
  r.after = seconds_now();
  return r;
}

// The kbit/s of each counter between two readings. Each was taken at some
// instant between its before and after: least() divides by the longest
// interval that allows, most() by the shortest, so that no delay of a busy
// machine pushes a rate past a bound it keeps.
struct Window {
  Reading from, to;
  double least(const std::string& id) const { return kbit(id) / (to.after - from.before); }
  double most(const std::string& id) const { return kbit(id) / (to.before - from.after); }

 private:
  double kbit(const std::string& id) const {
    const auto a = from.bytes.find(id), b = to.bytes.find(id);
    if (a == from.bytes.end() || b == to.bytes.end()) return 0;
    return static_cast<double>(b->second - a->second) * 8 / 1000;
  }
};

// The box routing between its LAN (a bridge with a paying and an unpaid
// device) and a server on its WAN port, with its rule set loaded, the
// payer admitted and marked, the server in the walled garden, and the trees
// built with the payer's class.
class ShapingTraffic : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    // A bridge's own MAC set by hand stays when ports join (else it takes
    // the lowest port's, and the change flushes its neighbour table).
    run("/usr/sbin/ip", {"link", "add", "eth1", "address", "02:00:00:00:00:01", "txqueuelen", "1000", "type", "bridge"});
    testkit::set_address("eth1", BOX + "/24");
    testkit::link_up("eth1");
    testkit::join_bridge("payer", PAYER_MAC, PAYER + "/24");
    testkit::join_bridge("unpaid", UNPAID_MAC, UNPAID + "/24");
    testkit::make_peer_netns("wan");
    testkit::add_veth("eth0", "up0", "wan");
    testkit::set_address("eth0", "10.99.0.1/24");
    for (const auto& [ns, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"payer", {"ip", "route", "add", "default", "via", BOX}},
             {"unpaid", {"ip", "route", "add", "default", "via", BOX}},
             {"wan", {"ip", "addr", "add", SERVER + "/24", "dev", "up0"}},
             {"wan", {"ip", "link", "set", "up0", "up"}},
             // The server reaches the box one frame at a time, as over a
             // wire: over a veth its TCP's segments of up to 64 KB would
             // enter the LAN tree whole, each leaving at once and holding
             // every class behind it while its own class waits it off.
             {"wan", {"ip", "link", "set", "up0", "gso_max_segs", "1"}}})
      ASSERT_EQ(testkit::run_in_netns(ns, args), 0) << ns;
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
    load_rule_file();
    ASSERT_TRUE(run("/usr/sbin/nft", {"add", "element", "inet", "quillet", "walled_garden", "{", SERVER, "}"}).ok());
    fw_rules::add_authorized_mac(PAYER_MAC, 3600);
    shaper::setup_root_qdiscs(TOTAL_KBPS, TOTAL_KBPS);
    shaper::add_client_class(PAYER, PLAN_KBPS, PLAN_KBPS);
    fw_rules::reset_client_mark_chain();
    fw_rules::add_client_mark(PAYER, PAYER_MAC, shaper::class_minor_for_ip(PAYER));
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
    const int box = udp_socket("", BOX, 0);
    connect_to(box, address(UNPAID, 9));
    blasts_.push_back(std::make_unique<Blast>(box));
  }

  // A counting window of four seconds, once every class in busy has sent
  // 100 KB more than when it was asked for.
  static Window measure(const std::vector<std::string>& busy) {
    const auto deadline = Clock::now() + 30s;
    const Reading base = read_counters();
    Reading from = base;
    for (bool warm = false; !warm && Clock::now() < deadline;) {
      from = read_counters();
      warm = true;
      for (const auto& id : busy) warm = warm && from.bytes[id] - base.bytes.at(id) >= 100'000;
    }
    std::this_thread::sleep_for(4s);
    return {from, read_counters()};
  }

  std::vector<std::unique_ptr<Blast>> blasts_;
  std::vector<int> kept_;
};

const std::string PAYER_CLASS = "1:96", DEFAULT_CLASS = "1:ffff", BOX_CLASS = "1:ff00";

TEST_F(ShapingTraffic, APayingDeviceKeepsItsPlanBesideTheBoxsAnswersToAnUnpaidOne) {
  download_to("payer", PAYER, 5001);
  box_answers_to_unpaid();
  const Window w = measure({PAYER_CLASS, BOX_CLASS});
  std::cout << "eth1 " << w.least("eth1") << " kbit/s, payer " << w.most(PAYER_CLASS) << ", box class "
            << w.most(BOX_CLASS) << "\n";
  EXPECT_GE(w.most(PAYER_CLASS), 0.9 * PLAN_KBPS);
  EXPECT_GE(w.most(BOX_CLASS), 0.1 * TOTAL_KBPS);  // the answers were going out all along
  EXPECT_LE(w.least("eth1"), 1.05 * TOTAL_KBPS);
}

TEST_F(ShapingTraffic, UnclassifiedDownloadsStayUnderTheSegmentsCap) {
  download_to("payer", PAYER, 5001);
  download_to("unpaid", UNPAID, 5002);  // a walled-garden download
  box_answers_to_unpaid();
  const Window w = measure({PAYER_CLASS, DEFAULT_CLASS, BOX_CLASS});
  std::cout << "eth1 " << w.least("eth1") << " kbit/s, payer " << w.most(PAYER_CLASS) << ", default class "
            << w.most(DEFAULT_CLASS) << ", box class " << w.most(BOX_CLASS) << "\n";
  EXPECT_LE(w.least("eth1"), 1.05 * TOTAL_KBPS);
  EXPECT_GE(w.most(DEFAULT_CLASS), 0.1 * TOTAL_KBPS);  // the unpaid download was going on
  EXPECT_GE(w.most(PAYER_CLASS), 0.1 * TOTAL_KBPS);
}

// The real portal and the box's resolver beside the payer's download: the
// portal's start-up builds the trees with the totals and shapes the payer
// by its active voucher, at a plan of plan_kbps.
class BoxAnswers : public ShapingTraffic {
 protected:
  // Payer i: namespace payer (i = 0) or payer<i>, address 10.0.10.150+i.
  static std::string payer_ns(int i) { return i == 0 ? "payer" : "payer" + std::to_string(i); }
  static std::string payer_ip(int i) { return "10.0.10." + std::to_string(150 + i); }
  static std::string payer_mac(int i) { return fmt::format("02:00:00:00:01:{}", 50 + i); }
  static std::string payer_class(int i) { return fmt::format("1:{:x}", 150 + i); }

  void start_portal(std::int64_t plan_kbps, int payers = 1) {
    client_grants::init();
    remote_units::init();
    auto conn = db::open_db(false);
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::int64_t>>{
             {"portal_bandwidth_total_wan_down_kbps", TOTAL_KBPS},
             {"portal_bandwidth_total_wan_up_kbps", TOTAL_KBPS},
             {"portal_bandwidth_per_client_down_kbps", plan_kbps},
             {"portal_bandwidth_per_client_up_kbps", plan_kbps}})
      conn->execute("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES (?, ?, 0)",
                    {key, std::to_string(value)});
    for (int i = 0; i < payers; ++i) {
      if (i > 0) {
        testkit::join_bridge(payer_ns(i), payer_mac(i), payer_ip(i) + "/24");
        ASSERT_EQ(testkit::run_in_netns(payer_ns(i), {"ip", "route", "add", "default", "via", BOX}), 0);
        fw_rules::add_authorized_mac(payer_mac(i), 3600);
      }
      conn->execute(
          "INSERT INTO vouchers (code, mac, client_ip, minutes_total, validity_minutes, created_at, first_used_at, "
          "expires_at, status, source, paid_pesos, paid_coins) VALUES (?, ?, ?, 600, 1440, ?, ?, ?, 'active', "
          "'vend', 5, 5)",
          {"PAYER" + std::to_string(i), payer_mac(i), payer_ip(i), NOW, NOW, NOW + 86400});
      testkit::plant_neighbour(payer_ip(i), payer_mac(i), "eth1");
    }
    conn->execute("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES ('wizard_completed', '1', 0)");
    conn->commit();
    portal_ = std::make_unique<testkit::RunningProgram>(testkit::build_path(QUILLET_PORTAL_PROGRAM));
    ASSERT_TRUE(portal_->wait_for(fmt::format("tc reconcile: re-shaped {} active vouchers", payers)))
        << portal_->output();
    ASSERT_TRUE(testkit::reachable_from_netns("unpaid", BOX, 80)) << portal_->output();
    const std::string plan = std::to_string(plan_kbps / 1000) + "Mbit";
    std::vector<shaper::ClientClassEntry> expected;
    for (int i = 0; i < payers; ++i) expected.push_back({payer_class(i), 150 + i, "8Kbit", plan});
    auto classes = shaper::list_client_classes("eth1");
    std::sort(classes.begin(), classes.end(), [](const auto& a, const auto& b) { return a.minor < b.minor; });
    ASSERT_EQ(classes, expected);
  }
  void TearDown() override {
    fetcher_.reset();
    downloads_.clear();
    portal_.reset();
    ShapingTraffic::TearDown();
  }

  // A device pulling data through the box's resolver.
  void pull_through_resolver(const std::string& device_ns, const std::string& device_ip) {
    if (!resolver_) resolver_ = std::make_unique<Resolver>();
    const int device = udp_socket(device_ns, device_ip, 0);
    connect_to(device, address(BOX, 53));
    blasts_.push_back(std::make_unique<Blast>(device, 2000, txt_query));
  }

  // The unpaid device flooding the box with per_second ICMP echo requests.
  void echo_flood(double per_second = 1800) {
    const int device = socket_in("unpaid", SOCK_RAW, IPPROTO_ICMP);
    connect_to(device, address(BOX, 0));
    const std::string request = echo_request();
    blasts_.push_back(std::make_unique<Blast>(device, per_second, [request](std::int64_t) { return request; }));
  }

  std::unique_ptr<testkit::RunningProgram> portal_;
  std::vector<std::unique_ptr<TcpDownload>> downloads_;
  std::unique_ptr<Resolver> resolver_;
  std::unique_ptr<Fetcher> fetcher_;
};

constexpr std::int64_t SMALL_PLAN_KBPS = 2000;

// Whatever an unpaid device makes the box send it, nothing leaves the
// LAN above the segment's total, and payers whose plans fill most of it
// keep their plans with TCP downloads: a download waits on its own
// acknowledgements, so its class is often empty for a moment, and what the
// box sends in between must not take its share.
TEST_F(BoxAnswers, TheSegmentCarriesNoMoreThanItsTotalBesideWhatAnUnpaidDeviceDraws) {
  constexpr int PAYERS = 4;
  start_portal(SMALL_PLAN_KBPS, PAYERS);
  std::vector<std::string> payers;
  for (int i = 0; i < PAYERS; ++i) {
    downloads_.push_back(std::make_unique<TcpDownload>(payer_ns(i), 5001 + i));
    payers.push_back(payer_class(i));
  }
  const struct {
    std::string what;
    std::function<void()> start;
  } cases[] = {
      {"fetching the portal's script",
       [this] { fetcher_ = std::make_unique<Fetcher>("unpaid", "/static/portal.js", 4); }},
      {"pulling data through the box's resolver", [this] { pull_through_resolver("unpaid", UNPAID); }},
      {"flooding ICMP echo", [this] { echo_flood(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.start();
    std::vector<std::string> busy = payers;
    busy.push_back(BOX_CLASS);
    busy.push_back("eth1");
    const Window w = measure(busy);
    std::cout << c.what << ": eth1 " << w.least("eth1") << " kbit/s, box class " << w.most(BOX_CLASS)
              << ", payers";
    for (const auto& id : payers) std::cout << " " << w.most(id);
    std::cout << "\n";
    EXPECT_LE(w.least("eth1"), 1.05 * TOTAL_KBPS);
    for (const auto& id : payers) EXPECT_GE(w.most(id), 0.9 * SMALL_PLAN_KBPS) << id;
    fetcher_.reset();
    blasts_.clear();
  }
}

// A payer's download begun while the box answers an unpaid device's
// fetches of the portal's file, the other payers filling the segment: it
// has its plan from its first packet, every time.
TEST_F(BoxAnswers, ADownloadBegunBesideTheBoxsAnswersHasItsPlanFromItsFirstPacket) {
  constexpr int PAYERS = 4, RUNS = 10;
  constexpr auto SPAN = 4s;  // a lost opening packet costs a second of it
  start_portal(SMALL_PLAN_KBPS, PAYERS);
  for (int i = 1; i < PAYERS; ++i) downloads_.push_back(std::make_unique<TcpDownload>(payer_ns(i), 5001 + i));
  fetcher_ = std::make_unique<Fetcher>("unpaid", "/static/portal.js", 4);
  measure({BOX_CLASS, payer_class(1)});
  for (int run = 0; run < RUNS; ++run) {
    // What the last download left queued for the payer is sent first.
    std::this_thread::sleep_for(1s);
    const auto began = Clock::now();
    TcpDownload download(payer_ns(0), 6000 + run);
    std::this_thread::sleep_until(began + SPAN);
    const double kbps = static_cast<double>(download.received()) * 8 / 1000 /
                        std::chrono::duration<double>(Clock::now() - began).count();
    std::cout << "run " << run + 1 << ": " << kbps << " kbit/s from the first packet\n";
    EXPECT_GE(kbps, 0.9 * SMALL_PLAN_KBPS) << "run " << run + 1;
  }
}

// A sender that slows down only on loss (Reno; most servers' Cubic alike)
// fills whatever queue the payer's class has: what the payer's next
// download waits behind must stay short, so that it too has its plan from
// its first packet.
TEST_F(BoxAnswers, ADownloadAfterOneThatFilledItsQueueHasItsPlanFromItsFirstPacket) {
  constexpr auto SPAN = 4s;
  start_portal(SMALL_PLAN_KBPS);
  for (const int port : {6001, 6002}) {
    // What the last download left queued for the payer is sent first.
    if (port > 6001) std::this_thread::sleep_for(1s);
    const auto began = Clock::now();
    TcpDownload download(payer_ns(0), port, "reno");
    std::this_thread::sleep_until(began + SPAN);
    const double kbps = static_cast<double>(download.received()) * 8 / 1000 /
                        std::chrono::duration<double>(Clock::now() - began).count();
    std::cout << "download on port " << port << ": " << kbps << " kbit/s from the first packet\n";
    // Such a sender loses a few percent to its own drops in a short queue;
    // behind a long one the next download lost seconds (a fifth of its plan).
    EXPECT_GE(kbps, 0.8 * SMALL_PLAN_KBPS) << port;
  }
}

// What the box sends a payer counts in its plan: its resolver's answers
// beside the payer's download stay within it.
TEST_F(BoxAnswers, APayersPullThroughTheResolverCountsInItsPlan) {
  start_portal(SMALL_PLAN_KBPS);
  download_to("payer", PAYER, 5001);
  pull_through_resolver("payer", PAYER);
  const Window w = measure({PAYER_CLASS, "lp-payer"});
  std::cout << "to the payer " << w.least("lp-payer") << " kbit/s, payer class " << w.most(PAYER_CLASS)
            << ", box class " << w.most(BOX_CLASS) << "\n";
  EXPECT_LE(w.least("lp-payer"), 1.1 * SMALL_PLAN_KBPS);
  EXPECT_GE(w.most(PAYER_CLASS), 0.9 * SMALL_PLAN_KBPS);
}

// With a plan as large as the segment and the payer filling it, the box's
// answers to an unpaid device still flow: its login page comes within a
// second.
TEST_F(BoxAnswers, TheLoginPageIsAnsweredWhileAPayerFillsTheSegment) {
  start_portal(TOTAL_KBPS);
  download_to("payer", PAYER, 5001);
  measure({PAYER_CLASS});
  const auto sent = Clock::now();
  const int fd = testkit::connect_from_netns("unpaid", BOX, 80);
  const std::string request = "GET /login HTTP/1.1\r\nHost: " + BOX + "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string page;
  char buffer[65536];
  pollfd readable{fd, POLLIN, 0};
  for (ssize_t n = 1; n > 0 && Clock::now() - sent < 1s;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(1s - (Clock::now() - sent));
    if (poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) break;
    n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) page.append(buffer, static_cast<std::size_t>(n));
    if (n == 0) {
      std::cout << "login page of " << page.size() << " bytes in "
                << std::chrono::duration<double>(Clock::now() - sent).count() << " s\n";
      close(fd);
      EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
      EXPECT_NE(page.find("</html>"), std::string::npos);
      return;
    }
  }
  close(fd);
  ADD_FAILURE() << "the login page was not answered within 1 s; " << page.size() << " bytes came";
}

// The seconds until the answer to request from the named namespace to
// ip:port has come whole (the box closes the connection), at most
// WAIT_CAP; its status line must start with status.
constexpr double WAIT_CAP_S = 3;
double answer_wait(const std::string& device_ns, const std::string& ip, int port, const std::string& request,
                   const std::string& status) {
  const auto sent = Clock::now();
  const auto waited = [&] { return std::chrono::duration<double>(Clock::now() - sent).count(); };
  const int fd = testkit::connect_from_netns(device_ns, ip, port);
  std::string answer;
  char buffer[65536];
  pollfd readable{fd, POLLIN, 0};
  bool whole = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  while (whole && waited() < WAIT_CAP_S) {
    if (poll(&readable, 1, static_cast<int>((WAIT_CAP_S - waited()) * 1000) + 1) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  EXPECT_EQ(answer.rfind(status, 0), 0u) << answer.substr(0, 200);
  return std::min(waited(), WAIT_CAP_S);
}

// The seconds a device new to the box, under a MAC of its own, waits for
// an address from the box (busybox's client, asking every second); WAIT_CAP_S
// when none comes.
double lease_wait(const std::string& device_ns, int n) {
  EXPECT_EQ(testkit::run_in_netns(device_ns, {"ip", "link", "set", "wlan0", "address",
                                              fmt::format("02:00:00:00:0f:{:02x}", n & 0xff)}),
            0);
  const auto asked = Clock::now();
  const int code = testkit::run_in_netns(device_ns, {"busybox", "udhcpc", "-f", "-q", "-n", "-R", "-i", "wlan0", "-t",
                                                     "5", "-T", "1", "-A", "1", "-s", "/bin/true"});
  const double waited = std::chrono::duration<double>(Clock::now() - asked).count();
  EXPECT_EQ(code, 0) << "no lease";
  return code == 0 ? waited : WAIT_CAP_S;
}

struct Waits {
  std::vector<double> seconds;
  double median() {
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
  }
  double worst() const { return *std::max_element(seconds.begin(), seconds.end()); }
};

constexpr int TRIES = 15;
const std::string OTHER = "10.0.10.170", OTHER_MAC = "02:00:00:00:01:70";
const std::string PROBE_SERVER = "203.0.113.7";

// While five payers fill the segment with their downloads and one unpaid
// device loops on what the box answers it, another device gets the login
// page, the probe's redirect and the admin's login page, and a new device
// an address, as fast as from an idle box.
TEST_F(BoxAnswers, AnotherDeviceIsAnsweredPromptlyBesideAnUnpaidLooper) {
  constexpr int PAYERS = 5;
  start_portal(SMALL_PLAN_KBPS, PAYERS);
  testkit::join_bridge("other", OTHER_MAC, OTHER + "/24");
  ASSERT_EQ(testkit::run_in_netns("other", {"ip", "route", "add", "default", "via", BOX}), 0);
  testkit::join_bridge("fresh", "02:00:00:00:0f:00", "169.254.7.7/16");
  testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  ASSERT_TRUE(testkit::reachable_from_netns("other", BOX, 8080)) << admin.output();
  resolver_ = std::make_unique<Resolver>();
  std::vector<std::string> payers;
  for (int i = 0; i < PAYERS; ++i) {
    downloads_.push_back(std::make_unique<TcpDownload>(payer_ns(i), 5001 + i));
    payers.push_back(payer_class(i));
  }
  measure(payers);

  const auto request = [](const std::string& host, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  };
  const struct {
    std::string what;
    std::function<void()> start;
  } cases[] = {
      {"an unpaid device flooding ICMP echo", [this] { echo_flood(400); }},
      {"an unpaid device pulling data through the box's resolver", [this] { pull_through_resolver("unpaid", UNPAID); }},
      {"an unpaid device fetching the portal's script",
       [this] { fetcher_ = std::make_unique<Fetcher>("unpaid", "/static/portal.js", 4); }},
  };
  int fresh = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = blasts_.size();
    c.start();
    const Window w = measure(payers);
    double segment = 0;
    for (const auto& id : payers) segment += w.most(id);
    std::cout << c.what << ": payers " << segment << " kbit/s, box class " << w.most(BOX_CLASS) << "\n";
    ASSERT_GE(segment, 0.8 * TOTAL_KBPS) << "the payers did not fill the segment";
    Waits login, probe, admin_login, lease;
    for (int i = 0; i < TRIES; ++i) {
      login.seconds.push_back(answer_wait("other", BOX, 80, request(BOX, "/login"), "HTTP/1.1 200"));
      probe.seconds.push_back(
          answer_wait("other", PROBE_SERVER, 80, request("connectivitycheck.gstatic.com", "/generate_204"),
                      "HTTP/1.1 302"));
      admin_login.seconds.push_back(answer_wait("other", BOX, 8080, request(BOX, "/login"), "HTTP/1.1 200"));
      lease.seconds.push_back(lease_wait("fresh", ++fresh));
    }
    const struct {
      std::string what;
      Waits& waits;
      double median_bound, worst_bound;
    } rows[] = {{"login page", login, 0.5, 2.0},
                {"probe redirect", probe, 0.5, 2.0},
                {"admin login page", admin_login, 0.5, 2.0},
                {"DHCP lease", lease, 1.0, 4.0}};
    for (const auto& row : rows) {
      std::cout << "  " << row.what << ": median " << row.waits.median() << " s, worst " << row.waits.worst()
                << " s\n";
      EXPECT_LT(row.waits.median(), row.median_bound) << row.what;
      EXPECT_LT(row.waits.worst(), row.worst_bound) << row.what;
    }
    fetcher_.reset();
    blasts_.resize(before);
  }
}

// ---- Frames a device makes up: any source MAC, any source address ---------

std::uint16_t ones_complement(const std::string& bytes) { return icmp_checksum(bytes); }

std::string mac_bytes(const std::string& mac) {
  std::string out;
  for (std::size_t i = 0; i < mac.size(); i += 3) out += static_cast<char>(std::stoi(mac.substr(i, 2), nullptr, 16));
  return out;
}

// An Ethernet frame to the box from mac, carrying an IPv4 packet from ip
// of protocol with payload.
std::string frame(const std::string& mac, const std::string& ip, int protocol, const std::string& payload) {
  std::string header(20, '\0');
  header[0] = 0x45;
  const auto length = static_cast<std::uint16_t>(20 + payload.size());
  header[2] = static_cast<char>(length >> 8);
  header[3] = static_cast<char>(length & 0xff);
  header[8] = 64;
  header[9] = static_cast<char>(protocol);
  inet_pton(AF_INET, ip.c_str(), header.data() + 12);
  inet_pton(AF_INET, BOX.c_str(), header.data() + 16);
  const std::uint16_t sum = ones_complement(header);
  header[10] = static_cast<char>(sum >> 8);
  header[11] = static_cast<char>(sum & 0xff);
  return mac_bytes("02:00:00:00:00:01") + mac_bytes(mac) + std::string("\x08\x00", 2) + header + payload;
}

// A UDP datagram (no checksum) from port to the box's resolver.
std::string dns_datagram(int port, const std::string& query) {
  std::string udp(8, '\0');
  udp[0] = static_cast<char>(port >> 8);
  udp[1] = static_cast<char>(port & 0xff);
  udp[3] = 53;
  const auto length = static_cast<std::uint16_t>(8 + query.size());
  udp[4] = static_cast<char>(length >> 8);
  udp[5] = static_cast<char>(length & 0xff);
  return udp + query;
}

// An echo request of size bytes, its checksum filled in.
std::string echo_of(std::size_t size) {
  std::string packet = echo_request();
  packet.resize(size, 'e');
  packet[2] = packet[3] = 0;
  const std::uint16_t sum = icmp_checksum(packet);
  packet[2] = static_cast<char>(sum >> 8);
  packet[3] = static_cast<char>(sum & 0xff);
  return packet;
}

// A device's port to the LAN for frames it makes up (the namespace's
// wlan0), sending what next makes per_second times a second until destroyed.
int frame_socket(const std::string& device_ns) {
  int fd = -1;
  std::thread([&] {
    const int ns = open(("/run/netns/" + device_ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) close(ns);
    if (!entered) return;
    fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_ifindex = static_cast<int>(if_nametoindex("wlan0"));
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      close(fd);
      fd = -1;
    }
  }).join();
  if (fd < 0) throw std::runtime_error("no frame socket in " + device_ns);
  return fd;
}

// Frames an AF_PACKET socket on the WAN server's port has seen that carry an
// ICMP echo reply, counted until destroyed.
class EchoRepliesOnWan {
 public:
  EchoRepliesOnWan() : fd_(-1) {
    std::thread([this] {
      const int ns = open("/run/netns/wan", O_RDONLY | O_CLOEXEC);
      const bool entered = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
      if (ns >= 0) close(ns);
      if (entered) fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    }).join();
    if (fd_ < 0) throw std::runtime_error("no capture on the WAN");
    const timeval tick{0, 100'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    thread_ = std::thread([this] {
      unsigned char packet[128];
      while (!stop_) {
        const ssize_t n = recv(fd_, packet, sizeof packet, 0);
        if (n >= 21 && packet[9] == IPPROTO_ICMP && packet[(packet[0] & 0xf) * 4] == ICMP_ECHOREPLY) ++count_;
      }
    });
  }
  ~EchoRepliesOnWan() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::int64_t count() const { return count_; }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> count_{0};
  std::thread thread_;
};

// An A query for the name phones look up to find a captive portal.
std::string probe_query(std::uint16_t id) {
  std::string q;
  put16(q, id);
  put16(q, 0x0100);
  put16(q, 1);
  put16(q, 0);
  put16(q, 0);
  put16(q, 0);
  for (const std::string label : {"connectivitycheck", "gstatic", "com"}) {
    q += static_cast<char>(label.size());
    q += label;
  }
  q += '\0';
  put16(q, 1);
  put16(q, 1);
  return q;
}

// The part of count probe-name lookups from a device, one after another at
// a phone's pace, that the box's resolver answers within a second each.
double lookups_answered(const std::string& device_ns, const std::string& device_ip, int count) {
  const int fd = udp_socket(device_ns, device_ip, 0);
  connect_to(fd, address(BOX, 53));
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    const auto id = static_cast<std::uint16_t>(0x7000 + i);
    const std::string query = probe_query(id);
    (void)send(fd, query.data(), query.size(), 0);
    const auto deadline = Clock::now() + 1s;
    char answer[4096];
    for (pollfd readable{fd, POLLIN, 0}; Clock::now() < deadline;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (poll(&readable, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      const ssize_t n = recv(fd, answer, sizeof answer, 0);
      if (n >= 2 && (static_cast<unsigned char>(answer[0]) << 8 | static_cast<unsigned char>(answer[1])) == id) {
        ++answered;
        break;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  close(fd);
  return static_cast<double>(answered) / count;
}

// The echo replies a device gets to a flood of count requests sent as fast
// as they go, waiting a second for the last.
int echo_answers(const std::string& device_ns, int count) {
  const int fd = socket_in(device_ns, SOCK_RAW, IPPROTO_ICMP);
  connect_to(fd, address(BOX, 0));
  const std::string request = echo_of(64);
  for (int i = 0; i < count; ++i) (void)send(fd, request.data(), request.size(), 0);
  int replies = 0;
  const auto deadline = Clock::now() + 1s;
  char packet[256];
  for (pollfd readable{fd, POLLIN, 0}; Clock::now() < deadline;) {
    if (poll(&readable, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, packet, sizeof packet, 0);
    if (n >= 21 && packet[(packet[0] & 0xf) * 4] == ICMP_ECHOREPLY) ++replies;
  }
  close(fd);
  return replies;
}

const std::string VICTIM = OTHER;

// One shared box: five payers fill the segment while a device on the LAN
// makes up what its frames claim: many addresses of its own, made-up MACs,
// a victim's address, every address of the LAN, addresses from beyond the
// box. Whatever it claims, the box answers it as one device: another device
// gets its login page, the probe's redirect and a lease, a victim's lookups
// of the probe's name are answered, nothing is answered out of the WAN, a
// new device is bounded, and each payer keeps its plan.
TEST_F(BoxAnswers, ADeviceIsAnsweredAsOneDeviceWhateverItsFramesClaim) {
  constexpr int PAYERS = 5, TRIES_EACH = 5, LOOKUPS = 20;
  start_portal(SMALL_PLAN_KBPS, PAYERS);
  testkit::join_bridge("other", OTHER_MAC, OTHER + "/24");
  ASSERT_EQ(testkit::run_in_netns("other", {"ip", "route", "add", "default", "via", BOX}), 0);
  testkit::join_bridge("fresh", "02:00:00:00:0f:00", "169.254.7.7/16");
  resolver_ = std::make_unique<Resolver>();
  // The device holds a hundred addresses of the LAN besides its own.
  std::vector<std::string> held;
  for (int octet = 10; held.size() < 100; ++octet)
    if (octet < 100 || octet > 170) held.push_back("10.0.10." + std::to_string(octet));
  for (const auto& ip : held) ASSERT_EQ(testkit::run_in_netns("unpaid", {"ip", "addr", "add", ip + "/24", "dev", "wlan0"}), 0);
  std::vector<std::string> every;
  for (int octet = 2; octet < 255; ++octet) every.push_back("10.0.10." + std::to_string(octet));
  std::vector<std::string> payers;
  for (int i = 0; i < PAYERS; ++i) {
    downloads_.push_back(std::make_unique<TcpDownload>(payer_ns(i), 5001 + i));
    payers.push_back(payer_class(i));
  }
  const auto request = [](const std::string& host, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  };
  answer_wait("other", BOX, 80, request(BOX, "/login"), "HTTP/1.1 200");

  struct Claim {
    std::string mac, ip;
  };
  const auto own_mac = [](const std::vector<std::string>& ips) {
    std::vector<Claim> out;
    for (const auto& ip : ips) out.push_back({UNPAID_MAC, ip});
    return out;
  };
  std::vector<Claim> made_up_macs;
  for (std::size_t i = 0; i < held.size(); ++i)
    made_up_macs.push_back({fmt::format("02:00:00:aa:00:{:02x}", i), held[i]});
  std::vector<Claim> outside;
  for (int i = 0; i < 70'000; ++i)
    outside.push_back({UNPAID_MAC, fmt::format("100.64.{}.{}", i / 250, 1 + i % 250)});
  const std::string big_echo = echo_of(1400), small_echo = echo_of(64);
  const auto echo = [&](std::int64_t) { return big_echo; };
  const auto small = [&](std::int64_t) { return small_echo; };
  const auto txt = [](std::int64_t n) { return dns_datagram(40000 + static_cast<int>(n % 20000), txt_query(n)); };

  const struct {
    std::string what;
    std::vector<Claim> claims;
    double per_second;
    std::function<std::string(std::int64_t)> payload;
    int protocol;
    bool waits, lookups, beyond;
  } cases[] = {
      {"echo from a hundred addresses of one device", own_mac(held), 5.0 * 100, echo, IPPROTO_ICMP, true, false,
       false},
      {"echo from a hundred made-up MACs", made_up_macs, 5.0 * 100, echo, IPPROTO_ICMP, true, false, false},
      {"DNS from every address of the LAN", own_mac(every), 20.0 * 253, txt, IPPROTO_UDP, true, true, false},
      {"DNS in the victims' names", own_mac({VICTIM, payer_ip(0)}), 400.0 * 2, txt, IPPROTO_UDP, false, true, false},
      {"echo from 70,000 addresses beyond the box", outside, 10'000, small, IPPROTO_ICMP, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // What the session service's pass does: the box learns whose address is whose.
    fw_rules::reset_device_addresses(device_census::device_addresses(clock::now()));
    if (c.beyond)
      ASSERT_TRUE(run("/usr/sbin/ip", {"route", "replace", "default", "via", SERVER}).ok());
    std::unique_ptr<EchoRepliesOnWan> wan;
    if (c.beyond) wan = std::make_unique<EchoRepliesOnWan>();
    std::vector<std::string> frames;
    const std::size_t period = c.beyond ? c.claims.size() : c.claims.size() * 4;
    for (std::size_t i = 0; i < period; ++i) {
      const Claim& claim = c.claims[i % c.claims.size()];
      frames.push_back(frame(claim.mac, claim.ip, c.protocol, c.payload(static_cast<std::int64_t>(i))));
    }
    const int out = frame_socket("unpaid");
    blasts_.push_back(std::make_unique<Blast>(out, c.per_second,
                                              [&frames](std::int64_t n) { return frames[n % frames.size()]; }));
    const Window w = measure(payers);
    std::cout << c.what << ": payers";
    for (const auto& id : payers) std::cout << " " << w.most(id);
    std::cout << " kbit/s, box class " << w.most(BOX_CLASS) << "\n";
    for (const auto& id : payers) EXPECT_GE(w.most(id), 0.9 * SMALL_PLAN_KBPS) << id;
    if (c.waits) {
      Waits login, probe, lease;
      for (int i = 0; i < TRIES_EACH; ++i) {
        login.seconds.push_back(answer_wait("other", BOX, 80, request(BOX, "/login"), "HTTP/1.1 200"));
        probe.seconds.push_back(
            answer_wait("other", PROBE_SERVER, 80, request("connectivitycheck.gstatic.com", "/generate_204"),
                        "HTTP/1.1 302"));
        lease.seconds.push_back(lease_wait("fresh", 1));
      }
      const struct {
        std::string what;
        Waits& waits;
        double median_bound, worst_bound;
      } rows[] = {{"login page", login, 0.5, 2.0}, {"probe redirect", probe, 0.5, 2.0}, {"DHCP lease", lease, 1.0, 4.0}};
      for (const auto& row : rows) {
        std::cout << "  " << row.what << ": median " << row.waits.median() << " s, worst " << row.waits.worst()
                  << " s\n";
        EXPECT_LT(row.waits.median(), row.median_bound) << row.what;
        EXPECT_LT(row.waits.worst(), row.worst_bound) << row.what;
      }
    }
    if (c.lookups) {
      for (const auto& [who, ns, ip] : {std::tuple{"an unpaid victim", "other", VICTIM},
                                        std::tuple{"a paying victim", "payer", payer_ip(0)}}) {
        const double answered = lookups_answered(ns, ip, LOOKUPS);
        std::cout << "  " << who << "'s probe-name lookups answered: " << answered * 100 << " %\n";
        EXPECT_GE(answered, 0.9) << who;
      }
    }
    if (c.beyond) {
      // Every made-up address has sent its requests twice over (a busy
      // machine drops some frames on the way).
      ASSERT_TRUE(testkit::wait_until([&] { return blasts_.back()->sent() >= 2 * std::ssize(c.claims); }, 60s));
      const int answered = echo_answers("other", 500);
      std::cout << "  a new device's echo flood: " << answered << " of 500 answered; echo replies out of the WAN: "
                << wan->count() << "\n";
      EXPECT_LE(answered, 50);
      EXPECT_EQ(wan->count(), 0);
      run("/usr/sbin/ip", {"route", "del", "default"});
    }
    blasts_.pop_back();
  }
}

}  // namespace
}  // namespace quillet
