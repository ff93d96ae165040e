// What a paying device gets, with real TCP through the box's trees and rule
// set, the real portal program (and the real session program where a code
// runs out): its open connections stop both ways when its access ends,
// however a host beyond the WAN keeps sending on them; its plan holds
// at any address of its own; another device using its address spends none
// of it; and once it no longer pays, what the box answers it goes back to
// the box's class. Rates come from the bytes a download received over a
// measured interval; a busy machine can only make them lower, so only the
// upper bounds are strict and the lower ones have wide margins.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>

#include "admin/vouchers/voucher_actions.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "phone_box.h"
#include "settings_store/settings_store.h"

namespace quillet {
namespace {

using namespace phone_box;

constexpr std::int64_t TOTAL_KBPS = 10000;  // the LAN segment's download cap
constexpr std::int64_t PLAN_KBPS = 2000;    // every payer's plan
const std::string BOX = "10.0.10.1", PHONE = "10.0.10.25", OTHER = "10.0.10.60", SERVER = "10.99.0.2";
const std::string PHONE_MAC = "02:00:00:00:00:25", OTHER_MAC = "02:00:00:00:00:60";
const std::string PHONE_CLASS = "1:19", BOX_CLASS = "1:ff00", DEFAULT_CLASS = "1:ffff";
constexpr int DOWNLOAD_PORT = 5001, PUSH_PORT = 5002;
// What the host beyond the WAN pushes: half the plan, so that the phone's
// own requests still get through its class while it pays.
constexpr std::int64_t PUSH_KBPS = PLAN_KBPS / 2;

double seconds_now() { return std::chrono::duration<double>(Steady::now().time_since_epoch()).count(); }

void set_timeouts(int fd, int ms) {
  const timeval t{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// What a device receives on one flow, counted as it arrives.
class Received {
 public:
  // Once 100 KB more have arrived (false when they do not within the span).
  bool flowing(std::chrono::milliseconds within = 30s) const {
    const std::int64_t from = received_;
    return wait_until([&] { return received_ - from >= 100'000; }, within);
  }
  // kbit/s received over the next span.
  double kbps_over(std::chrono::milliseconds span) const {
    const double t0 = seconds_now();
    const std::int64_t from = received_;
    std::this_thread::sleep_for(span);
    const std::int64_t to = received_;
    return static_cast<double>(to - from) * 8 / 1000 / (seconds_now() - t0);
  }
  // The longest time without an arrival since the last call, in seconds.
  double longest_stall() {
    std::lock_guard lock(stall_mutex_);
    const double now = seconds_now(), longest = std::max(longest_stall_, now - last_arrival_);
    longest_stall_ = 0;
    last_arrival_ = now;
    return longest;
  }

 protected:
  void arrived(ssize_t bytes) {
    if (bytes <= 0) return;
    received_ += bytes;
    std::lock_guard lock(stall_mutex_);
    const double now = seconds_now();
    longest_stall_ = std::max(longest_stall_, now - last_arrival_);
    last_arrival_ = now;
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> received_{0};

 private:
  std::mutex stall_mutex_;
  double last_arrival_ = seconds_now(), longest_stall_ = 0;
};

// One TCP download from the server beyond the WAN to a device (the phone
// unless named), from the device's address source: the server writes as
// fast as the path takes it, the device counts what arrives.
class Download : public Received {
 public:
  explicit Download(const std::string& source, const std::string& device = "phone") {
    const int listener = testkit::listen_in_netns("wan", SERVER, DOWNLOAD_PORT);
    phone_ = testkit::connect_from_netns(device, SERVER, DOWNLOAD_PORT, source);
    server_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (server_ < 0) throw std::runtime_error("the server never saw the download's connection");
    set_timeouts(server_, 200);
    set_timeouts(phone_, 200);
    sender_ = std::thread([this] {
      const std::string chunk(65536, 'd');
      while (!stop_) (void)send(server_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    });
    receiver_ = std::thread([this] {
      char buffer[65536];
      while (!stop_) {
        arrived(recv(phone_, buffer, sizeof buffer, 0));
      }
    });
  }
  // The server's retransmission timeout now, in seconds: a segment lost at
  // the tail of the shaped queue is sent again only that long after, so a
  // stall that long is the flow's own. It follows the round trip, which the
  // shaped queue makes a few tenths of a second and a loaded machine longer.
  double retransmission_timeout_s() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(server_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
    return info.tcpi_rto / 1e6;
  }
  ~Download() {
    stop_ = true;
    sender_.join();
    receiver_.join();
    close(server_);
    close(phone_);
  }

 private:
  int server_ = -1, phone_ = -1;
  std::thread sender_, receiver_;
};

// A UDP stream that the server beyond the WAN pushes to the phone once the
// phone has opened it with one datagram (a video stream, a tunnel's
// download side): the server sends PUSH_KBPS to the address the datagram
// came from, whatever becomes of it; the phone counts what arrives.
class Push : public Received {
 public:
  Push() {
    server_ = testkit::udp_socket_in_netns("wan", SERVER, PUSH_PORT);
    phone_ = testkit::udp_socket_in_netns("phone", PHONE, 0);
    set_timeouts(server_, 200);
    set_timeouts(phone_, 200);
    sockaddr_in to{}, from{};
    to.sin_family = AF_INET;
    to.sin_port = htons(PUSH_PORT);
    inet_pton(AF_INET, SERVER.c_str(), &to.sin_addr);
    socklen_t from_size = sizeof from;
    char hello[16];
    // The phone's datagram, sent again until the server hears one.
    const bool heard = wait_until(
        [&] {
          (void)sendto(phone_, "open", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
          from_size = sizeof from;
          return recvfrom(server_, hello, sizeof hello, 0, reinterpret_cast<sockaddr*>(&from), &from_size) > 0;
        },
        30s);
    if (!heard) {
      close(server_);
      close(phone_);
      throw std::runtime_error("the server never heard the phone's datagram");
    }
    sender_ = std::thread([this, from] {
      constexpr std::size_t DATAGRAM = 1200;
      const std::string datagram(DATAGRAM, 'p');
      const auto start = Steady::now();
      std::int64_t sent = 0;
      while (!stop_) {
        const double due = std::chrono::duration<double>(Steady::now() - start).count() * PUSH_KBPS * 1000 / 8;
        for (; static_cast<double>(sent) < due; sent += DATAGRAM)
          (void)sendto(server_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                       sizeof from);
        std::this_thread::sleep_for(2ms);
      }
    });
    receiver_ = std::thread([this] {
      char buffer[2048];
      while (!stop_) {
        arrived(recv(phone_, buffer, sizeof buffer, 0));
      }
    });
  }
  ~Push() {
    stop_ = true;
    sender_.join();
    receiver_.join();
    close(server_);
    close(phone_);
  }

 private:
  int server_ = -1, phone_ = -1;
  std::thread sender_, receiver_;
};

// Bytes the class has sent on the LAN tree; 0 when it is not there.
std::int64_t class_bytes(const std::string& class_id) {
  const auto shown = command::run({"/usr/sbin/tc", "-s", "class", "show", "dev", "eth1"}, 5s).out;
  const std::regex sent("class htb " + class_id + R"( [^\n]*\n Sent (\d+) bytes)");
  std::smatch m;
  return std::regex_search(shown, m, sent) ? std::stoll(m[1]) : 0;
}

// A counter of the box's own IP or TCP stack, as the kernel counts it.
std::int64_t stack_counter(const std::string& protocol, const std::string& counter) {
  std::ifstream snmp("/proc/net/snmp");
  for (std::string names, values; std::getline(snmp, names) && std::getline(snmp, values);) {
    if (names.rfind(protocol + ":", 0) != 0) continue;
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;)
      if (name == counter) return std::stoll(value);
  }
  return 0;
}

// IP packets the box itself has sent (its answers).
std::int64_t packets_sent() { return stack_counter("Ip", "OutRequests"); }

void put16(std::string& out, unsigned v) {
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

std::uint16_t checksum(const std::string& bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    sum += (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
  if (bytes.size() % 2) sum += static_cast<unsigned char>(bytes.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 packet from source to the box (the kernel fills in its length
// and checksum).
std::string ip_packet(const std::string& source, int protocol, const std::string& payload) {
  std::string p;
  p += '\x45';
  p += '\0';
  put16(p, 0);
  put16(p, 0);
  put16(p, 0);
  p += '\x40';
  p += static_cast<char>(protocol);
  put16(p, 0);
  in_addr from{}, to{};
  inet_pton(AF_INET, source.c_str(), &from);
  inet_pton(AF_INET, BOX.c_str(), &to);
  p.append(reinterpret_cast<const char*>(&from), 4);
  p.append(reinterpret_cast<const char*>(&to), 4);
  return p + payload;
}

// A DNS query for the resolver's large TXT record (EDNS, room for 4,096
// bytes), from port 40000 + n.
std::string dns_query(const std::string& source, std::int64_t n) {
  std::string q;
  put16(q, static_cast<unsigned>(n & 0xffff));
  put16(q, 0x0100);
  for (const unsigned count : {1, 0, 0, 1}) put16(q, count);
  for (const std::string label : {"pull", "example"}) q += static_cast<char>(label.size()) + label;
  q += '\0';
  put16(q, 16);  // TXT
  put16(q, 1);
  q += '\0';  // OPT: the root name, type 41, 4096 bytes, no flags
  put16(q, 41);
  put16(q, 4096);
  q += std::string(6, '\0');
  std::string udp;
  put16(udp, 40000 + static_cast<unsigned>(n % 20000));
  put16(udp, 53);
  put16(udp, static_cast<unsigned>(8 + q.size()));
  put16(udp, 0);  // no checksum
  return ip_packet(source, IPPROTO_UDP, udp + q);
}

// An ICMP echo request of 1,400 bytes.
std::string echo_request(const std::string& source, std::int64_t n) {
  std::string icmp(1400, 'e');
  icmp[0] = ICMP_ECHO;
  icmp[1] = icmp[2] = icmp[3] = 0;
  icmp[4] = 0x51;
  icmp[5] = 0x11;
  icmp[6] = static_cast<char>((n >> 8) & 0xff);
  icmp[7] = static_cast<char>(n & 0xff);
  const std::uint16_t sum = checksum(icmp);
  icmp[2] = static_cast<char>(sum >> 8);
  icmp[3] = static_cast<char>(sum & 0xff);
  return ip_packet(source, IPPROTO_ICMP, icmp);
}

// Packets made by next (numbered from 0), per_second of them, sent to the
// box from the other device's namespace whatever source address they name.
class Spoofer {
 public:
  Spoofer(double per_second, std::function<std::string(std::int64_t)> next)
      : per_second_(per_second), next_(std::move(next)) {
    std::thread([this] {
      const int ns = open("/run/netns/other", O_RDONLY | O_CLOEXEC);
      if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
      if (ns >= 0) close(ns);
    }).join();
    if (fd_ < 0) throw std::runtime_error("no raw socket in the other device's namespace");
    thread_ = std::thread([this] { run(); });
  }
  ~Spoofer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  void run() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, BOX.c_str(), &to.sin_addr);
    const auto start = Steady::now();
    std::int64_t sent = 0;
    while (!stop_) {
      const auto due = static_cast<std::int64_t>(std::chrono::duration<double>(Steady::now() - start).count() * per_second_);
      for (; sent < due; ++sent) {
        const std::string packet = next_(sent);
        (void)sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  double per_second_;
  std::function<std::string(std::int64_t)> next_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The box's resolver, answering pull.example with a TXT record of 1,105 bytes.
class Resolver {
 public:
  Resolver() {
    std::string txt = "--txt-record=pull.example";
    for (int i = 0; i < 5; ++i) txt += "," + std::string(220, 't');
    const auto r = command::run({"dnsmasq", "--conf-file=/dev/null", "--pid-file=" + pid_file_,
                                 "--listen-address=" + BOX, "--bind-interfaces", "--no-resolv", "--no-hosts",
                                 "--user=root", "--group=root", txt},
                                10s);
    if (!r.ok()) throw std::runtime_error("dnsmasq: " + r.err + r.error);
  }
  ~Resolver() {
    std::ifstream in(pid_file_);
    int pid = 0;
    if (in >> pid && pid > 0) kill(pid, SIGTERM);
  }

 private:
  const std::string pid_file_ = testkit::scratch_dir() + "/resolver.pid";
};

// The box between its LAN (a bridge with the phone and another device) and
// a server beyond its WAN port, its rule file loaded, a segment of
// TOTAL_KBPS with plans of PLAN_KBPS, and the real portal serving it.
class PaidAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db()->close();
    client_grants::init();
    remote_units::init();
    // A bridge's own MAC set by hand stays when ports join (else it takes
    // the lowest port's, and the change flushes its neighbour table).
    run({"ip", "link", "add", "eth1", "address", "02:00:00:00:00:01", "txqueuelen", "1000", "type", "bridge"});
    testkit::set_address("eth1", BOX + "/24");
    testkit::link_up("eth1");
    testkit::join_bridge("phone", PHONE_MAC, PHONE + "/24");
    testkit::join_bridge("other", OTHER_MAC, OTHER + "/24");
    testkit::make_peer_netns("wan");
    testkit::add_veth("eth0", "up0", "wan");
    testkit::set_address("eth0", "10.99.0.1/24");
    for (const auto& [ns, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"phone", {"ip", "route", "add", "default", "via", BOX}},
             {"other", {"ip", "route", "add", "default", "via", BOX}},
             {"wan", {"ip", "addr", "add", SERVER + "/24", "dev", "up0"}},
             {"wan", {"ip", "link", "set", "up0", "up"}}})
      ASSERT_EQ(testkit::run_in_netns(ns, args), 0) << ns;
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
    ASSERT_TRUE(fw_conf::write_and_reload().ok);
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::int64_t>>{
             {"portal_bandwidth_total_wan_down_kbps", TOTAL_KBPS},
             {"portal_bandwidth_total_wan_up_kbps", TOTAL_KBPS},
             {"portal_bandwidth_per_client_down_kbps", PLAN_KBPS},
             {"portal_bandwidth_per_client_up_kbps", PLAN_KBPS},
             {"session_tick_interval_s", MINUTE_S},
             {"session_idle_timeout_s", 3 * PASS_S}})
      sql("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES (?, ?, 0)", {key, std::to_string(value)});
    start_portal(portal_);
  }

  static void run(const std::vector<std::string>& argv) {
    const auto r = command::run(argv, 10s);
    ASSERT_TRUE(r.ok()) << r.err;
  }

  // The phone pays with a fresh code of minutes minutes.
  void pay(const std::string& code, std::int64_t minutes = 10) {
    sold(code, minutes);
    const Http answer = connect(code);
    ASSERT_EQ(answer.status, 200) << answer.body.dump() << portal_->output();
    ASSERT_TRUE(in_set(PHONE_MAC));
  }

  std::unique_ptr<RunningProgram> portal_;
};

// However the phone's access ends, the flows it opened while paying stop
// with it, both ways: a download and a stream the server pushes carry next
// to nothing from 2 s after the end, though the server keeps sending. A
// lost entry alone ends nothing the device does not send (the session's
// next pass lets a present device back in): there only the download is
// measured.
TEST_F(PaidAccess, ItsOpenFlowsStopBothWaysWhenTheAccessEnds) {
  std::unique_ptr<RunningProgram> session;
  const struct {
    const char* what;
    std::string code;
    std::int64_t minutes;
    bool pushed;
    std::function<void()> end;
  } cases[] = {
      {"the customer's logout (a pause)", "ENDLOGOUT", 10, true, [] { ASSERT_EQ(logout().status, 200); }},
      {"the operator's revocation", "ENDREVOKED", 10, true,
       [] {
         ASSERT_EQ(quillet_admin::vouchers_revoke("ENDREVOKED").audit.value_or(quillet_admin::AuditEntry{}).action,
                   "voucher.revoke");
       }},
      {"the kernel dropping its set entry", "ENDKERNEL", 10, false,
       [] {
         ASSERT_TRUE(command::run({"/usr/sbin/nft", "delete", "element", "inet", "quillet", "authorized_macs",
                                   "{ " + PHONE_MAC + " }"},
                                  5s)
                         .ok());
       }},
      {"the end of its paid minute", "ENDMINUTE", 1, true,
       [&] {
         session = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_SESSION_PROGRAM));
         ASSERT_TRUE(wait_until([] { return status("ENDMINUTE") == "expired" && !in_set(PHONE_MAC); }, 60s))
             << status("ENDMINUTE") << session->output();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pay(c.code, c.minutes);
    Download download(PHONE);
    std::optional<Push> push;
    if (c.pushed) push.emplace();
    ASSERT_TRUE(download.flowing());
    ASSERT_TRUE(!push || push->flowing());
    const double paying = download.kbps_over(2s);
    c.end();
    const auto ended = Steady::now();
    std::this_thread::sleep_until(ended + 2s);
    // Both flows over the same 4 s.
    double pushed_after = 0;
    std::thread push_meter([&] {
      if (push) pushed_after = push->kbps_over(4s);
    });
    const double after = download.kbps_over(4s);
    push_meter.join();
    std::cout << c.what << ": download " << paying << " kbit/s while paying, " << after << " kbit/s from 2 s after";
    if (push) std::cout << "; pushed stream " << pushed_after << " kbit/s from 2 s after";
    std::cout << "\n";
    EXPECT_LT(after, 250);
    EXPECT_LT(pushed_after, 250);
  }
}

// A payer's download and the stream pushed to it never stall a second
// across what happens on a box every day: the session's passes, a SIGHUP
// to the portal, a portal restart, an extension by the operator. The
// download fills its shaped queue and loses a segment at its tail now and
// then, whatever the box does, and waits out its server's retransmission
// timeout for it: that wait is not counted against the box.
TEST_F(PaidAccess, APayersFlowsNeverStallAcrossEverydayEvents) {
  pay("EVERYDAY");
  Download download(PHONE);
  Push push;
  ASSERT_TRUE(download.flowing());
  ASSERT_TRUE(push.flowing());
  std::unique_ptr<RunningProgram> session;
  const struct {
    const char* what;
    std::function<void()> event;
  } events[] = {
      {"the session's passes, one of them billing",
       [&] {
         session = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_SESSION_PROGRAM));
         ASSERT_TRUE(wait_until([] { return column("EVERYDAY", "minutes_used").as_int().value_or(0) >= 1; }, 60s))
             << session->output();
       }},
      {"a SIGHUP to the portal",
       [&] {
         portal_->signal(SIGHUP);
         ASSERT_TRUE(portal_->wait_for("SIGHUP received")) << portal_->output();
       }},
      {"a portal restart",
       [&] {
         portal_.reset();
         start_portal(portal_);
       }},
      {"an extension by the operator",
       [] {
         ASSERT_EQ(quillet_admin::vouchers_extend("EVERYDAY", {.minutes = 5, .validity_minutes = 0, .paid_pesos = 5})
                       .audit.value_or(quillet_admin::AuditEntry{})
                       .action,
                   "voucher.extend");
       }},
  };
  for (const auto& e : events) {
    SCOPED_TRACE(e.what);
    download.longest_stall();
    push.longest_stall();
    // As the flow stands before the event: a cut by the event would back
    // the timeout off.
    const double retransmission_s = download.retransmission_timeout_s();
    e.event();
    // What the event set off (a rebuild, a pass) has time to run.
    std::this_thread::sleep_for(3s);
    const double download_stall = download.longest_stall(), push_stall = push.longest_stall();
    std::cout << e.what << ": longest stall " << download_stall << " s (download, retransmission timeout "
              << retransmission_s << " s), " << push_stall << " s (pushed stream)\n";
    EXPECT_LT(download_stall, 1.0 + retransmission_s);
    EXPECT_LT(push_stall, 1.0);
  }
  EXPECT_TRUE(in_set(PHONE_MAC));
}

// A save of the admin's segment forms (a segment added, its pool changed,
// one deleted) rewrites dnsmasq's file, whose restart flushes the neighbour
// entries of the LAN and every segment, and restarts the portal a second
// later. The phone, paying and idle over that second, keeps its mark rule,
// its class map entry and its classes through the portal's start-up
// rebuild, and its download its plan.
TEST_F(PaidAccess, ASegmentSaveLeavesAnIdlePayerShaped) {
  pay("SAVED");
  const auto shaped = [] {
    std::string missing;
    const std::string marks = box_fixture::nft({"list", "chain", "inet", "quillet", "client_mark"});
    if (marks.find("\"mark:" + PHONE + ":25\"") == std::string::npos) missing += "mark rule; ";
    if (box_fixture::nft({"list", "map", "inet", "quillet", "client_classes"}).find("0x00000019 : " + PHONE_CLASS) ==
        std::string::npos)
      missing += "class map entry; ";
    for (const char* dev : {"eth1", "eth0"})
      if (!box_fixture::tc_classes(dev).count(PHONE_CLASS)) missing += std::string("class on ") + dev + "; ";
    return missing;
  };
  ASSERT_EQ(shaped(), "");
  dnsmasq_writer::_flush_customer_neighbours();
  ASSERT_FALSE(fw_rules::neighbour(PHONE, "eth1")) << "the phone sent something: it was not idle";
  std::this_thread::sleep_for(1s);
  portal_->signal(SIGTERM);
  portal_->wait();
  start_portal(portal_);
  EXPECT_EQ(shaped(), "") << portal_->output();
  EXPECT_TRUE(in_set(PHONE_MAC));
  Download download(PHONE);
  ASSERT_TRUE(download.flowing());
  const double rate = download.kbps_over(4s);
  std::cout << "after the save: " << rate << " kbit/s on a plan of " << PLAN_KBPS << "\n";
  EXPECT_LE(rate, 1.1 * PLAN_KBPS);
  EXPECT_GE(rate, 0.5 * PLAN_KBPS) << "the phone lost its access";
}

// What the rules let through without a code keeps its open connections:
// a remote unit's controller (its address and MAC in the units' bypass)
// and a download from the walled garden, on a device that never paid.
TEST_F(PaidAccess, ConnectionsLetThroughWithoutACodeKeepFlowing) {
  const struct {
    const char* what;
    std::vector<std::string> element;
  } cases[] = {
      {"a unit's controller", {"vendo_bypass", "{ " + OTHER + " . " + OTHER_MAC + " }"}},
      {"a walled-garden destination", {"walled_garden", "{ " + SERVER + " }"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(command::run({"/usr/sbin/nft", "add", "element", "inet", "quillet", c.element[0], c.element[1]}, 5s).ok());
    Download download(OTHER, "other");
    ASSERT_TRUE(download.flowing());
    const double rate = download.kbps_over(4s);
    std::cout << c.what << ": " << rate << " kbit/s\n";
    EXPECT_GE(rate, 0.2 * TOTAL_KBPS);
    ASSERT_TRUE(command::run({"/usr/sbin/nft", "flush", "set", "inet", "quillet", c.element[0]}, 5s).ok());
  }
}

// What the box lets through without a code keeps flowing across a load of
// the rule file: a download from the walled garden by a device that never
// paid keeps at least half its rate over the 5 to 25 s after the file is
// loaded by hand (which empties the set), and after an operator's save that
// loads it again and restarts the portal, as the admin's switches do.
TEST_F(PaidAccess, AWalledGardenDownloadOutlastsALoadOfTheRuleFile) {
  ASSERT_TRUE(
      command::run({"/usr/sbin/nft", "add", "element", "inet", "quillet", "walled_garden", "{ " + SERVER + " }"}, 5s)
          .ok());
  const struct {
    const char* what;
    std::function<void()> load;
  } cases[] = {
      {"a load by hand",
       [] {
         ASSERT_TRUE(command::run({"/usr/sbin/nft", "-f", fw_conf::MANAGED_PATH}, 10s).ok());
       }},
      {"an operator's save",
       [&] {
         settings_store::set_value("sub_vendo_admin_access", settings_store::RawValue(true));
         ASSERT_TRUE(fw_conf::write_and_reload().ok);
         portal_->signal(SIGTERM);
         portal_->wait();
         start_portal(portal_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Download download(OTHER, "other");
    ASSERT_TRUE(download.flowing());
    const double before = download.kbps_over(4s);
    const auto loaded = Steady::now();
    c.load();
    std::this_thread::sleep_until(loaded + 5s);
    const double after = download.kbps_over(20s);
    std::cout << c.what << ": " << before << " kbit/s before, " << after << " kbit/s over the 5 to 25 s after\n";
    EXPECT_GE(after, 0.5 * before);
  }
}

// A flushed table or forward chain is repaired by the portal, and the
// paying phone's open download goes on on the same connection within 15 s:
// while the table is empty the box's own stack answers none of the
// server's packets with a reset.
TEST_F(PaidAccess, AnOpenDownloadResumesOnItsConnectionAfterTheRulesAreRepaired) {
  pay("REPAIRED");
  const struct {
    const char* what;
    std::vector<std::string> flush;
  } cases[] = {
      {"the table flushed", {"flush", "table", "inet", "quillet"}},
      {"the forward chain flushed", {"flush", "chain", "inet", "quillet", "forward"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Download download(PHONE);
    ASSERT_TRUE(download.flowing());
    const std::int64_t resets = stack_counter("Tcp", "OutRsts");
    const auto flushed = Steady::now();
    command::Argv argv{"/usr/sbin/nft"};
    argv.insert(argv.end(), c.flush.begin(), c.flush.end());
    ASSERT_TRUE(command::run(argv, 5s).ok());
    const bool resumed = download.flowing(15s);
    std::cout << c.what << ": "
              << (resumed ? "resumed after " +
                                std::to_string(std::chrono::duration<double>(Steady::now() - flushed).count()) + " s"
                          : std::string("not resumed within 15 s"))
              << ", " << stack_counter("Tcp", "OutRsts") - resets << " resets sent by the box\n";
    EXPECT_TRUE(resumed) << portal_->output();
    ASSERT_TRUE(wait_until([] { return in_set(PHONE_MAC); }, 30s));
  }
}

// The phone's download from another address of its own, and from the one a
// renewal moved it to, is held to its plan as from the address it paid at.
TEST_F(PaidAccess, APayersPlanHoldsAtAnyAddressOfItsOwn) {
  pay("ANYADDRESS");
  const struct {
    const char* what;
    std::vector<std::vector<std::string>> change;
    std::string address;
  } cases[] = {
      {"a second address of its own", {{"ip", "addr", "add", "10.0.10.26/24", "dev", "wlan0"}}, "10.0.10.26"},
      {"the address a renewal moved it to",
       {{"ip", "addr", "flush", "dev", "wlan0"},
        {"ip", "addr", "add", "10.0.10.27/24", "dev", "wlan0"},
        {"ip", "route", "add", "default", "via", BOX}},
       "10.0.10.27"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& argv : c.change) ASSERT_EQ(testkit::run_in_netns("phone", argv), 0);
    Download download(c.address);
    ASSERT_TRUE(download.flowing());
    const double rate = download.kbps_over(4s);
    std::cout << c.what << ": " << rate << " kbit/s on a plan of " << PLAN_KBPS << "\n";
    EXPECT_LE(rate, 1.1 * PLAN_KBPS);
    EXPECT_GE(rate, 0.5 * PLAN_KBPS) << "the phone lost its access there";
  }
}

// Another device sends the box DNS queries or echo requests with the
// phone's address as their source: the box's answers go to the phone but
// are none of the phone's, and its download keeps its plan.
TEST_F(PaidAccess, AnotherDeviceUsingThePayersAddressSpendsNoneOfItsPlan) {
  Resolver resolver;
  pay("SPOOFED");
  Download download(PHONE);
  ASSERT_TRUE(download.flowing());
  const struct {
    const char* what;
    double per_second;
    std::function<std::string(std::int64_t)> packet;
  } cases[] = {
      {"DNS queries", 2000, [](std::int64_t n) { return dns_query(PHONE, n); }},
      {"echo requests", 1800, [](std::int64_t n) { return echo_request(PHONE, n); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t sent_before = packets_sent(), box_before = class_bytes(BOX_CLASS);
    Spoofer spoofer(c.per_second, c.packet);
    // The box answers a device that does not pay only a few times a second.
    constexpr std::int64_t ANSWERS = 100;
    ASSERT_TRUE(wait_until([&] { return packets_sent() - sent_before >= ANSWERS; }, 30s))
        << "the box never answered the other device's packets";
    const double rate = download.kbps_over(4s);
    std::cout << c.what << " from another device: the phone's download " << rate << " kbit/s\n";
    EXPECT_GE(rate, 0.9 * PLAN_KBPS);
    // Its answers went out as the box's own, none of them in the phone's class.
    EXPECT_GE(class_bytes(BOX_CLASS) - box_before, ANSWERS * 28);
  }
}

// The phone keeps a connection to the box open across its logout: what
// the box answers on it afterwards goes in the box's class, after the
// payers, and none in the class of unclassified traffic beside them.
TEST_F(PaidAccess, AnExPayersOpenConnectionToTheBoxIsAnsweredInTheBoxsClass) {
  constexpr int PORT = 7000;
  constexpr std::size_t ANSWER = 300'000;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(PORT);
  inet_pton(AF_INET, BOX.c_str(), &at.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  pay("EXPAYER");
  const int phone_end = testkit::connect_from_netns("phone", BOX, PORT);
  const int box_end = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(box_end, 0);
  ASSERT_EQ(send(phone_end, "?", 1, 0), 1);
  char question = 0;
  ASSERT_EQ(recv(box_end, &question, 1, 0), 1);
  ASSERT_EQ(logout().status, 200);

  const std::int64_t box_before = class_bytes(BOX_CLASS), default_before = class_bytes(DEFAULT_CLASS);
  ASSERT_EQ(send(phone_end, "?", 1, 0), 1);
  ASSERT_EQ(recv(box_end, &question, 1, 0), 1);
  std::thread answer([&] {
    const std::string bytes(ANSWER, 'a');
    (void)send(box_end, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  });
  set_timeouts(phone_end, 30'000);
  std::size_t received = 0;
  char buffer[65536];
  for (ssize_t n = 1; received < ANSWER && n > 0;) {
    n = recv(phone_end, buffer, sizeof buffer, 0);
    if (n > 0) received += static_cast<std::size_t>(n);
  }
  answer.join();
  close(phone_end);
  close(box_end);
  const std::int64_t in_box = class_bytes(BOX_CLASS) - box_before;
  const std::int64_t in_default = class_bytes(DEFAULT_CLASS) - default_before;
  std::cout << "after the logout: " << in_box << " bytes in the box class, " << in_default << " unclassified\n";
  ASSERT_EQ(received, ANSWER);
  EXPECT_GE(in_box, static_cast<std::int64_t>(ANSWER));
  EXPECT_LT(in_default, 30'000);
}

}  // namespace
}  // namespace quillet
