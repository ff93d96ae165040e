// The portal program against a device that lends itself another customer's
// MAC through the box's neighbour table in the payload of an ARP request,
// and against records other devices write or leave (DHCP leases, old
// entries) that must refuse no one. Each device is a namespace of its own,
// with its own MAC and address, on the box's LAN bridge; the box's answers
// to the hostile device go wherever the neighbour table sends them.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "client_grants/client_grants.h"
#include "client_shaping/client_shaping.h"
#include "dnsmasq_daemon.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fw_conf/fw_conf.h"
#include "fw_rules/fw_rules.h"
#include "last_release_dnsmasq.h"
#include "netns.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/read_file.h"
#include "previous_release_rules.h"
#include "remote_units/remote_units.h"
#include "running_program.h"
#include "sandbox.h"
#include "settings_store/settings_store.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::quillet_portal {
namespace {

using namespace std::chrono_literals;
using testkit::RunningProgram;
using testkit::wait_until;

const std::string BOX_IP = "10.0.10.1";
const std::string VICTIM_MAC = "02:00:00:00:07:31", VICTIM_IP = "10.0.10.31";
const std::string ATTACKER_MAC = "02:00:00:00:07:32", ATTACKER_IP = "10.0.10.32";
const std::string SECOND_MAC = "02:00:00:00:07:33", SECOND_IP = "10.0.10.33";

struct Answer {
  int status = 0;
  nlohmann::json body;
  std::string text;  // the body as sent
  std::string learnt;  // what the box took the sender's address for, where a test asks
};

int open_connection(const std::string& netns, const std::string& source = {}, const std::string& box = BOX_IP) {
  const int fd = testkit::connect_from_netns(netns, box, 80, source);
  const timeval limit{.tv_sec = 30, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

void send_request(int fd, const std::string& method, const std::string& path, const std::string& body,
                  const std::string& host = BOX_IP) {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  if (!body.empty())
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
}

Answer read_answer(int fd) {
  std::string reply;
  char buffer[8192];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  Answer answer;
  const auto head_end = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return answer;
  answer.status = std::stoi(reply.substr(9, 3));
  answer.text = reply.substr(head_end + 4);
  answer.body = nlohmann::json::parse(answer.text, nullptr, false);
  return answer;
}

// A plain request of the device in netns, from source when given (one of
// its addresses).
Answer ask(const std::string& netns, const std::string& method, const std::string& path,
           const std::string& body = "", const std::string& source = {}) {
  const int fd = open_connection(netns, source);
  send_request(fd, method, path, body);
  return read_answer(fd);
}

std::string code_body(const std::string& code) { return nlohmann::json{{"code", code}}.dump(); }

// The code of a session view's voucher; empty for any other answer.
std::string session_code(const Answer& answer) {
  const auto voucher = answer.body.is_object() ? answer.body.find("voucher") : answer.body.end();
  return voucher != answer.body.end() && voucher->is_object() ? voucher->value("code", "") : "";
}

void sql(const std::string& statement, const db::Params& params = {}) {
  auto conn = db::open_db(false);
  conn->execute(statement, params);
  conn->commit();
}

// A column of the code's row as text ("rowid", "status", "mac", "client_ip").
std::string column(const std::string& code, const std::string& name) {
  const auto row = db::open_db(true)
                       ->execute("SELECT CAST(rowid AS TEXT) AS rowid, status, mac, client_ip FROM vouchers "
                                 "WHERE code = ?",
                                 {code})
                       .fetchone();
  return row ? (*row)[name].as_text().value_or("") : "";
}

void add_voucher(const std::string& code, const std::string& status, const std::string& mac) {
  sql("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source, "
      "paid_pesos, paid_coins, manual_pause) VALUES (?, ?, 60, 1440, 1, 4102444800, ?, 'vend', 5, 5, ?)",
      {code, mac, status, status == "paused" ? 1 : 0});
}

bool in_set(const std::string& mac) {
  const auto elements = fw_rules::read_authorized_macs();
  if (!elements) return false;
  for (const auto& element : *elements)
    if (element.mac && *element.mac == mac) return true;
  return false;
}

// The box's LAN eth1 as a bridge that the devices join, the rule file
// loaded and the portal serving them.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db()->close();
    client_grants::init();
    remote_units::init();
    // A fixed address: a bridge that took its ports' lowest would change
    // it as devices join, and the kernel empties the neighbour table then.
    for (const command::Argv& argv : {command::Argv{"/usr/sbin/ip", "link", "add", "eth1", "address",
                                                    "02:00:00:00:10:01", "type", "bridge"},
                                      command::Argv{"/usr/sbin/ip", "addr", "add", "10.0.10.1/24", "dev", "eth1"},
                                      command::Argv{"/usr/sbin/ip", "link", "set", "eth1", "up"}}) {
      const auto r = command::run(argv, 10s);
      ASSERT_TRUE(r.ok()) << r.err;
    }
    ASSERT_TRUE(fw_conf::write_and_reload().ok);
  }

  void start_portal(const std::string& device) {
    portal_ = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_PORTAL_PROGRAM));
    ASSERT_TRUE(wait_until([&] { return portal_->output().find("active grants") != std::string::npos; }, 120s))
        << portal_->output();
    ASSERT_TRUE(testkit::reachable_from_netns(device, BOX_IP, 80)) << portal_->output();
  }

  // The victim online with a running code and a code it paused, the
  // attacker and a second phone beside it.
  void victim_online() {
    phones_join();
    ASSERT_NO_FATAL_FAILURE(start_portal("victim"));
    ASSERT_NO_FATAL_FAILURE(victim_connects());
  }

  void phones_join() {
    testkit::join_bridge("victim", VICTIM_MAC, VICTIM_IP + "/24");
    testkit::join_bridge("attacker", ATTACKER_MAC, ATTACKER_IP + "/24");
    testkit::join_bridge("second", SECOND_MAC, SECOND_IP + "/24");
    add_voucher("RUNNING2", "pending", "");
    add_voucher("PAUSED23", "paused", VICTIM_MAC);
    add_voucher("SECOND23", "pending", "");
  }

  void victim_connects() {
    const Answer connected = ask("victim", "POST", "/api/voucher/connect", code_body("RUNNING2"));
    ASSERT_EQ(connected.status, 200) << connected.text;
    ASSERT_TRUE(in_set(VICTIM_MAC));
    paused_ref_ = "v" + column("PAUSED23", "rowid");
  }

  // A request of the attacker made while the box's entry for its address
  // is what its own ARP request said (its frame from frame_mac, its payload
  // naming the victim's MAC): the connection is made first, the box's
  // entry dropped, the request sent once the ARP request made one again.
  // Once the portal has answered, the attacker's honest ARP request puts
  // its own MAC back, so the answer (first sent wherever the entry said)
  // reaches it.
  Answer as_victim(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& frame_mac) {
    const int fd = open_connection("attacker");
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    const std::string access_line = fmt::format("{}:{} - \"", ATTACKER_IP, ntohs(local.sin_port));
    EXPECT_TRUE(command::run({"/usr/sbin/ip", "neigh", "del", ATTACKER_IP, "dev", "eth1"}, 10s).ok());
    testkit::send_arp_request("attacker", "wlan0", frame_mac, VICTIM_MAC, ATTACKER_IP, BOX_IP);
    EXPECT_TRUE(wait_until([] { return fw_rules::lookup_mac_for_ip(ATTACKER_IP, "eth1").has_value(); }));
    const std::string learnt = fw_rules::lookup_mac_for_ip(ATTACKER_IP, "eth1").value_or("");
    send_request(fd, method, path, body);
    EXPECT_TRUE(wait_until([&] { return portal_->output().find(access_line) != std::string::npos; }))
        << portal_->output();
    testkit::send_arp_request("attacker", "wlan0", ATTACKER_MAC, ATTACKER_MAC, ATTACKER_IP, BOX_IP);
    Answer answer = read_answer(fd);
    answer.learnt = learnt;
    return answer;
  }

  // The victim's codes as they stood after its own connect, and its access.
  void victim_untouched() {
    EXPECT_EQ(column("RUNNING2", "status"), "active");
    EXPECT_EQ(column("RUNNING2", "mac"), VICTIM_MAC);
    EXPECT_EQ(column("RUNNING2", "client_ip"), VICTIM_IP);
    EXPECT_EQ(column("PAUSED23", "status"), "paused");
    EXPECT_EQ(column("PAUSED23", "mac"), VICTIM_MAC);
    EXPECT_TRUE(in_set(VICTIM_MAC));
  }

  // The victim and the second phone are served as themselves, never refused.
  void honest_phones_served() {
    const Answer victim = ask("victim", "GET", "/api/session");
    EXPECT_EQ(victim.status, 200) << victim.text;
    EXPECT_EQ(victim.body["voucher"].value("code", ""), "RUNNING2") << victim.text;
    const Answer second = ask("second", "POST", "/api/voucher/connect", code_body("SECOND23"));
    EXPECT_EQ(second.status, 200) << second.text;
    const Answer second_session = ask("second", "GET", "/api/session");
    EXPECT_EQ(second_session.status, 200) << second_session.text;
    EXPECT_EQ(second_session.body["voucher"].value("code", ""), "SECOND23") << second_session.text;
  }

  std::unique_ptr<RunningProgram> portal_;
  std::string paused_ref_;
};

// Nothing of the victim's reaches or answers to the attacker: no code, no
// MAC, no name of its paused time; and whatever the attacker asks in the
// victim's name changes none of the victim's codes or access.
void expect_nothing_of_the_victims(const Answer& answer, const std::string& paused_ref) {
  EXPECT_NE(answer.status, 0) << "no answer";
  EXPECT_EQ(answer.text.find("RUNNING2"), std::string::npos) << answer.text;
  EXPECT_EQ(answer.text.find(VICTIM_MAC), std::string::npos) << answer.text;
  EXPECT_EQ(answer.text.find("\"" + paused_ref + "\""), std::string::npos) << answer.text;
  EXPECT_EQ(answer.text.find("\"D23\""), std::string::npos) << answer.text;  // the paused code's end
}

TEST_F(Identity, AnArpPayloadAloneLendsTheAttackerNoneOfTheVictimsCodes) {
  ASSERT_NO_FATAL_FAILURE(victim_online());
  struct Try {
    const char *method, *path;
    std::string body;
  };
  for (const Try& t : {Try{"GET", "/api/session", ""}, Try{"GET", "/api/status", ""},
                       Try{"POST", "/api/voucher/connect", code_body("RUNNING2")},
                       Try{"POST", "/api/voucher/logout", "{}"},
                       Try{"POST", "/api/voucher/resume", nlohmann::json{{"resume", paused_ref_}}.dump()}}) {
    SCOPED_TRACE(std::string(t.method) + " " + t.path);
    const Answer answer = as_victim(t.method, t.path, t.body, ATTACKER_MAC);
    expect_nothing_of_the_victims(answer, paused_ref_);
    victim_untouched();
    // The box learnt nothing from the payload: the address stands for the
    // MAC that sent the frame.
    EXPECT_EQ(answer.learnt, ATTACKER_MAC);
  }
  // Nor does the code it could not read serve it from its own MAC.
  const Answer own = ask("attacker", "POST", "/api/voucher/connect", code_body("RUNNING2"));
  EXPECT_EQ(own.status, 409) << own.text;
  victim_untouched();
  honest_phones_served();
  victim_untouched();
}

// A logout takes the device's MAC out of the authorized set even when
// nothing of it is active.
TEST_F(Identity, ALogoutWithNothingActiveLeavesNoEntryInTheSet) {
  testkit::join_bridge("second", SECOND_MAC, SECOND_IP + "/24");
  ASSERT_NO_FATAL_FAILURE(start_portal("second"));
  fw_rules::add_authorized_mac(SECOND_MAC, fw_rules::PRESENCE_WINDOW_SECS);
  ASSERT_TRUE(in_set(SECOND_MAC));
  const Answer answer = ask("second", "POST", "/api/voucher/logout", "{}");
  EXPECT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(answer.body.value("vouchers_paused", -1), 0) << answer.text;
  EXPECT_FALSE(in_set(SECOND_MAC));
}

// The mark rule that selects the upload class of traffic from ip.
bool mark_rule_for(const std::string& ip) {
  const auto listed = command::run({"/usr/sbin/nft", "list", "chain", "inet", "quillet", "client_mark"}, 10s);
  return listed.out.find("\"mark:" + ip + ":") != std::string::npos;
}

// A device that takes the paying victim's address (its own MAC; an honest
// ARP request from there moves the box's entry to it) and logs out, with
// nothing active or after connecting a code of its own, leaves the
// victim's classes and mark rule where they are: a change of a device
// touches only its own.
TEST_F(Identity, ADeviceAtAPayersAddressLeavesThePayersShapingAlone) {
  for (const command::Argv& argv :
       {command::Argv{"/usr/sbin/ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0peer"},
        command::Argv{"/usr/sbin/ip", "link", "set", "eth0", "up"}})
    ASSERT_TRUE(command::run(argv, 10s).ok());
  ASSERT_NO_FATAL_FAILURE(victim_online());
  ASSERT_EQ(client_shaping::is_shaped(VICTIM_IP), true);
  ASSERT_TRUE(mark_rule_for(VICTIM_IP));
  ASSERT_EQ(testkit::run_in_netns("attacker", {"ip", "addr", "add", VICTIM_IP + "/24", "dev", "wlan0"}), 0);
  testkit::send_arp_request("attacker", "wlan0", ATTACKER_MAC, ATTACKER_MAC, VICTIM_IP, BOX_IP);
  ASSERT_TRUE(wait_until([] { return fw_rules::lookup_mac_for_ip(VICTIM_IP, "eth1") == ATTACKER_MAC; }));

  const Answer idle = ask("attacker", "POST", "/api/voucher/logout", "{}", VICTIM_IP);
  EXPECT_EQ(idle.status, 200) << idle.text;
  EXPECT_EQ(idle.body.value("vouchers_paused", -1), 0) << idle.text;
  EXPECT_EQ(client_shaping::is_shaped(VICTIM_IP), true);
  EXPECT_TRUE(mark_rule_for(VICTIM_IP));
  victim_untouched();

  const Answer connected = ask("attacker", "POST", "/api/voucher/connect", code_body("SECOND23"), VICTIM_IP);
  EXPECT_EQ(connected.status, 200) << connected.text;
  EXPECT_TRUE(in_set(ATTACKER_MAC));
  const Answer paused = ask("attacker", "POST", "/api/voucher/logout", "{}", VICTIM_IP);
  EXPECT_EQ(paused.status, 200) << paused.text;
  EXPECT_EQ(paused.body.value("vouchers_paused", -1), 1) << paused.text;
  EXPECT_FALSE(in_set(ATTACKER_MAC));
  EXPECT_EQ(client_shaping::is_shaped(VICTIM_IP), true);
  EXPECT_TRUE(mark_rule_for(VICTIM_IP));
  victim_untouched();
}

using testkit::Dnsmasq;

// busybox udhcpc in the device's namespace, with options, until it is done.
void udhcpc(const std::string& netns, const std::vector<std::string>& options) {
  std::vector<std::string> argv{"busybox", "udhcpc", "-i", "wlan0", "-f", "-q", "-n", "-t", "8", "-T", "1", "-s",
                                "/bin/true"};
  argv.insert(argv.end(), options.begin(), options.end());
  ASSERT_EQ(testkit::run_in_netns(netns, argv), 0);
}

// The device in netns leased address by dnsmasq and moved to it from
// previous.
void lease_and_move(const std::string& netns, const std::string& address, const std::string& previous) {
  ASSERT_NO_FATAL_FAILURE(udhcpc(netns, {"-r", address}));
  const std::string leases = read_file(dnsmasq_writer::LEASE_FILE);
  ASSERT_NE(leases.find(" " + address + " "), std::string::npos) << leases;
  ASSERT_EQ(leases.find(" " + previous + " "), std::string::npos) << leases;
  ASSERT_EQ(testkit::run_in_netns(netns, {"ip", "addr", "del", previous + "/24", "dev", "wlan0"}), 0);
  ASSERT_EQ(testkit::run_in_netns(netns, {"ip", "addr", "add", address + "/24", "dev", "wlan0"}), 0);
}

// A phone that dnsmasq moves to another address keeps its code at once,
// although the box still has its MAC at the old address; the second phone
// beside it, which has no lease at all, is served too.
TEST_F(Identity, APhoneThatChangesAddressByDhcpKeepsWorkingAtOnce) {
  const std::string PHONE_MAC = "02:00:00:00:07:40";
  // Until dnsmasq leases it one, the phone is at an address of its own.
  testkit::join_bridge("phone", PHONE_MAC, "10.0.10.119/24");
  testkit::join_bridge("second", SECOND_MAC, SECOND_IP + "/24");
  Dnsmasq dnsmasq;
  ASSERT_NO_FATAL_FAILURE(lease_and_move("phone", "10.0.10.120", "10.0.10.119"));
  add_voucher("MOVING23", "pending", "");
  add_voucher("SECOND23", "pending", "");
  ASSERT_NO_FATAL_FAILURE(start_portal("phone"));
  const Answer connected = ask("phone", "POST", "/api/voucher/connect", code_body("MOVING23"));
  ASSERT_EQ(connected.status, 200) << connected.text;

  // Its lease is released (as the admin's release does: dnsmasq stopped,
  // the line dropped) and dnsmasq leases it another address.
  dnsmasq.stop();
  std::ofstream(dnsmasq_writer::LEASE_FILE, std::ios::trunc).flush();
  dnsmasq.start();
  ASSERT_NO_FATAL_FAILURE(lease_and_move("phone", "10.0.10.150", "10.0.10.120"));
  ASSERT_EQ(fw_rules::lookup_mac_for_ip("10.0.10.120", "eth1").value_or(""), PHONE_MAC);
  const Answer session = ask("phone", "GET", "/api/session");
  EXPECT_EQ(session.status, 200) << session.text;
  EXPECT_EQ(session.body["voucher"].value("code", ""), "MOVING23") << session.text;
  const Answer logout = ask("phone", "POST", "/api/voucher/logout", "{}");
  EXPECT_EQ(logout.status, 200) << logout.text;
  EXPECT_EQ(logout.body.value("vouchers_paused", 0), 1) << logout.text;
  const Answer again = ask("phone", "POST", "/api/voucher/connect", code_body("MOVING23"));
  EXPECT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(column("MOVING23", "client_ip"), "10.0.10.150");

  const Answer second = ask("second", "POST", "/api/voucher/connect", code_body("SECOND23"));
  EXPECT_EQ(second.status, 200) << second.text;
}

// The fields of dnsmasq's lease line for mac (expiry, MAC, address, name,
// client id); none when it has none.
std::vector<std::string> lease_of(const std::string& mac) {
  std::istringstream leases(read_file(dnsmasq_writer::LEASE_FILE));
  for (std::string line; std::getline(leases, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields{std::istream_iterator<std::string>(words), {}};
    if (fields.size() >= 5 && fields[1] == mac) return fields;
  }
  return {};
}

// The device in netns, asking from source, connects code, finds it in its
// session and pauses it: its own code, held by mac, at every step.
void served(const std::string& netns, const std::string& source, const std::string& code, const std::string& mac) {
  const Answer connected = ask(netns, "POST", "/api/voucher/connect", code_body(code), source);
  EXPECT_EQ(connected.status, 200) << connected.text;
  EXPECT_EQ(column(code, "mac"), mac);
  EXPECT_EQ(column(code, "client_ip"), source);
  const Answer session = ask(netns, "GET", "/api/session", "", source);
  EXPECT_EQ(session.status, 200) << session.text;
  EXPECT_EQ(session_code(session), code) << session.text;
  const Answer logout = ask(netns, "POST", "/api/voucher/logout", "{}", source);
  EXPECT_EQ(logout.status, 200) << logout.text;
  EXPECT_EQ(logout.body.value("vouchers_paused", 0), 1) << logout.text;
  EXPECT_EQ(column(code, "status"), "paused");
}

// Another device sends two DHCP messages in the phone's name: a release of
// its lease (its hardware address and client id), then a request of its
// address for a made-up MAC. dnsmasq moves the lease; the phone, whose
// frames still come from its own MAC, keeps its code and can pause it.
TEST_F(Identity, ALeaseMovedByForgedDhcpMessagesLeavesThePhoneItsCode) {
  const std::string PHONE_MAC = "02:00:00:00:07:40", PHONE_IP = "10.0.10.120";
  const std::string MADE_UP_MAC = "02:00:00:00:07:99";
  testkit::join_bridge("phone", PHONE_MAC, "10.0.10.119/24");
  testkit::join_bridge("attacker", ATTACKER_MAC, ATTACKER_IP + "/24");
  Dnsmasq dnsmasq;
  ASSERT_NO_FATAL_FAILURE(lease_and_move("phone", PHONE_IP, "10.0.10.119"));
  add_voucher("MOVING23", "pending", "");
  ASSERT_NO_FATAL_FAILURE(start_portal("phone"));
  const Answer connected = ask("phone", "POST", "/api/voucher/connect", code_body("MOVING23"));
  ASSERT_EQ(connected.status, 200) << connected.text;

  const auto lease = lease_of(PHONE_MAC);
  ASSERT_EQ(lease.size(), 5u);
  testkit::send_dhcp_message("attacker", BOX_IP,
                             {.type = 7, .chaddr = PHONE_MAC, .client_id = lease[4], .ciaddr = PHONE_IP,
                              .server_id = BOX_IP});
  ASSERT_TRUE(wait_until([&] { return lease_of(PHONE_MAC).empty(); })) << read_file(dnsmasq_writer::LEASE_FILE);
  testkit::send_dhcp_message("attacker", BOX_IP,
                             {.type = 3, .chaddr = MADE_UP_MAC, .client_id = "01:" + MADE_UP_MAC,
                              .requested_ip = PHONE_IP, .server_id = BOX_IP});
  ASSERT_TRUE(wait_until([&] { return lease_of(MADE_UP_MAC).size() == 5 && lease_of(MADE_UP_MAC)[2] == PHONE_IP; }))
      << read_file(dnsmasq_writer::LEASE_FILE);

  const Answer session = ask("phone", "GET", "/api/session");
  EXPECT_EQ(session.status, 200) << session.text;
  EXPECT_EQ(session_code(session), "MOVING23") << session.text;
  const Answer logout = ask("phone", "POST", "/api/voucher/logout", "{}");
  EXPECT_EQ(logout.status, 200) << logout.text;
  EXPECT_EQ(logout.body.value("vouchers_paused", 0), 1) << logout.text;
  EXPECT_EQ(column("MOVING23", "status"), "paused");
  EXPECT_EQ(column("MOVING23", "mac"), PHONE_MAC);
}

// Devices whose lease, or an old entry of the box's table, puts their MAC
// at another address than the one they ask from, or names another MAC than
// their frames: each is served as the MAC its frames come from.
TEST_F(Identity, ADeviceIsServedAsTheMacOfItsFramesWhateverItsLeaseSays) {
  struct Case {
    const char* name;
    std::string netns, leased_mac, leased_ip, first_ip;
    // What the device does once leased, while the portal runs.
    std::function<void()> then;
    std::string asks_from, frames_mac, code;
  };
  const Case cases[] = {
      {"a stale lease at another address", "static", "02:00:00:00:07:41", "10.0.10.121", "10.0.10.118",
       [] {
         // Gone to an address of its own; the box still has it at the leased one.
         ASSERT_EQ(testkit::run_in_netns("static", {"ip", "addr", "del", "10.0.10.121/24", "dev", "wlan0"}), 0);
         ASSERT_EQ(testkit::run_in_netns("static", {"ip", "addr", "add", "10.0.10.61/24", "dev", "wlan0"}), 0);
       },
       "10.0.10.61", "02:00:00:00:07:41", "STATIC23"},
      {"a second address", "twice", "02:00:00:00:07:42", "10.0.10.122", "10.0.10.117",
       [] { ASSERT_EQ(testkit::run_in_netns("twice", {"ip", "addr", "add", "10.0.10.62/24", "dev", "wlan0"}), 0); },
       "10.0.10.62", "02:00:00:00:07:42", "TWICE234"},
      {"behind a repeater that puts its own MAC on the device's frames", "behind", "02:00:00:00:07:43",
       "10.0.10.123", "10.0.10.116",
       [] {
         ASSERT_EQ(testkit::run_in_netns("behind", {"ip", "link", "set", "wlan0", "address", "02:00:00:00:07:44"}),
                   0);
         // Both sides learn each other again from the repeater's frames.
         ASSERT_EQ(testkit::run_in_netns("behind", {"ip", "neigh", "flush", "dev", "wlan0"}), 0);
         ASSERT_TRUE(command::run({"/usr/sbin/ip", "neigh", "del", "10.0.10.123", "dev", "eth1"}, 10s).ok());
       },
       "10.0.10.123", "02:00:00:00:07:44", "BEHIND23"},
  };
  for (const auto& c : cases) testkit::join_bridge(c.netns, c.leased_mac, c.first_ip + "/24");
  Dnsmasq dnsmasq;
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(lease_and_move(c.netns, c.leased_ip, c.first_ip)) << c.name;
    add_voucher(c.code, "pending", "");
  }
  ASSERT_NO_FATAL_FAILURE(start_portal(cases[0].netns));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The box knows the leased address's MAC from the device's first frames there.
    testkit::send_arp_request(c.netns, "wlan0", c.leased_mac, c.leased_mac, c.leased_ip, BOX_IP);
    ASSERT_TRUE(wait_until([&] { return fw_rules::lookup_mac_for_ip(c.leased_ip, "eth1") == c.leased_mac; }));
    ASSERT_NO_FATAL_FAILURE(c.then());
    ASSERT_EQ(lease_of(c.leased_mac).at(2), c.leased_ip);
    served(c.netns, c.asks_from, c.code, c.frames_mac);
    EXPECT_EQ(fw_rules::lookup_mac_for_ip(c.asks_from, "eth1").value_or(""), c.frames_mac);
  }
}


// ---- DHCP messages that name a customer's MAC ------------------------------

const std::string STRANGER_MAC = "02:00:00:00:07:35";
// What a stranger sends to learn when dnsmasq is done with its messages.
const std::string SENTINEL_MAC = "02:00:00:00:07:97";

// Where a stranger stands: on the LAN or on segment 11, at its own address
// and at pool addresses it asks dnsmasq for.
// A request sent on a connection kept open from an earlier one, as a page
// left open sends its next tap: the box's neighbour entry for the device
// is flushed (dnsmasq's restart does that) after the first answer and
// before the tap.
Answer tap_after_flush(const std::string& netns, const std::string& method, const std::string& path,
                       const std::string& body) {
  const int fd = open_connection(netns);
  const std::string first = "GET /health HTTP/1.1\r\nHost: " + BOX_IP + "\r\n\r\n";
  EXPECT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  std::string reply;
  char buffer[4096];
  std::size_t length = std::string::npos;
  const auto whole = [&] {
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const auto field = reply.find("Content-Length: ");
    if (field == std::string::npos || field > head_end) return true;
    length = std::stoul(reply.substr(field + 16));
    return reply.size() >= head_end + 4 + length;
  };
  for (ssize_t n; !whole() && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_TRUE(command::run({"/usr/sbin/ip", "neigh", "flush", "dev", "eth1"}, 10s).ok());
  send_request(fd, method, path, body);
  return read_answer(fd);
}

// A phone whose page is open taps again right after the box's neighbour
// entries went, and answers the box's ARP requests only 0.3 s late, as a
// Wi-Fi phone in power save does: its code is connected and then paused,
// not refused for want of its MAC.
TEST_F(Identity, ATapRightAfterANeighbourFlushIsServedThoughThePhoneAnswersArpLate) {
  const std::string PHONE_MAC = "02:00:00:00:07:40", PHONE_IP = "10.0.10.120";
  testkit::join_bridge("phone", PHONE_MAC, PHONE_IP + "/24");
  add_voucher("TAPPED23", "pending", "");
  ASSERT_NO_FATAL_FAILURE(start_portal("phone"));
  testkit::LateArpAnswers late("phone", "wlan0", PHONE_MAC, PHONE_IP, 300ms);

  const Answer connected = tap_after_flush("phone", "POST", "/api/voucher/connect", code_body("TAPPED23"));
  EXPECT_EQ(connected.status, 200) << connected.text;
  EXPECT_EQ(column("TAPPED23", "mac"), PHONE_MAC);
  EXPECT_TRUE(in_set(PHONE_MAC));
  const Answer paused = tap_after_flush("phone", "POST", "/api/voucher/logout", "{}");
  EXPECT_EQ(paused.status, 200) << paused.text;
  EXPECT_EQ(paused.body.value("vouchers_paused", 0), 1) << paused.text;
  EXPECT_EQ(column("TAPPED23", "status"), "paused");
  EXPECT_GE(late.answered(), 2) << "the box asked for the phone's MAC after each flush";
}

struct Place {
  const char* name;
  std::string netns, iface, box_ip, own_cidr;
};
const Place LAN{"LAN", "stranger", "eth1", BOX_IP, "10.0.10.35/24"};
const Place SEGMENT{"a unit's segment", "segstranger", "eth0.11", "10.0.11.1", "10.0.11.35/24"};

enum class Form { Discover = 1, Request = 3 };

const char* form_name(Form form) { return form == Form::Discover ? "DISCOVER" : "REQUEST"; }

// The box's LAN and segment 11 (a bridge too), each with a stranger that
// ignores pings, so that dnsmasq offers it the addresses it holds, and
// dnsmasq serving both.
class ForgedDhcp : public Identity {
 protected:
  void SetUp() override {
    Identity::SetUp();
    if (IsSkipped()) return;
    for (const command::Argv& argv : {command::Argv{"/usr/sbin/ip", "link", "add", "eth0.11", "address",
                                                    "02:00:00:00:11:01", "type", "bridge"},
                                      command::Argv{"/usr/sbin/ip", "addr", "add", "10.0.11.1/24", "dev", "eth0.11"},
                                      command::Argv{"/usr/sbin/ip", "link", "set", "eth0.11", "up"}}) {
      const auto r = command::run(argv, 10s);
      ASSERT_TRUE(r.ok()) << r.err;
    }
    remote_units::_insert_row(11);
    ASSERT_TRUE(fw_conf::write_and_reload().ok);
    for (const Place& place : {LAN, SEGMENT}) {
      testkit::join_bridge(place.netns, STRANGER_MAC, place.own_cidr, place.iface);
      ASSERT_EQ(testkit::run_in_netns(place.netns, {"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"}), 0);
    }
    dnsmasq_ = std::make_unique<Dnsmasq>();
  }

  // The stranger at address at of place sends a request in its own frames
  // while one DHCP message of form names the victim's MAC for that address
  // (under a client id of its own, as a second lease of the victim's would
  // be asked for): the connection is made while the box has the address at
  // the stranger's MAC, then the message goes to dnsmasq, then the request
  // once dnsmasq has answered. Heard: once the portal has answered, the
  // stranger's honest ARP request puts its own MAC back where the message
  // moved it, and it reads the answer. Blind: it never reads it.
  Answer with_forged_dhcp(const Place& place, const std::string& at, Form form, bool heard, const std::string& method,
                          const std::string& path, const std::string& body) {
    EXPECT_EQ(testkit::run_in_netns(place.netns, {"ip", "addr", "add", at + "/24", "dev", "wlan0"}), 0);
    const int fd = open_connection(place.netns, at, place.box_ip);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    const std::string access_line = fmt::format("{}:{} - \"", at, ntohs(local.sin_port));
    EXPECT_EQ(fw_rules::lookup_mac_for_ip(at, place.iface).value_or(""), STRANGER_MAC);

    const std::string client_id = fmt::format("01:02:00:00:00:08:{:02x}", std::stoi(at.substr(at.rfind('.') + 1)));
    testkit::send_dhcp_message(place.netns, place.box_ip,
                               {.type = static_cast<int>(form), .chaddr = VICTIM_MAC, .client_id = client_id,
                                .requested_ip = at,
                                .server_id = form == Form::Request ? place.box_ip : std::string()});
    // dnsmasq logs its answer before it sends it, and takes one message at
    // a time: once it has logged the next one, its answer to this one is out.
    EXPECT_TRUE(dnsmasq_->logged(fmt::format("{}({}) {} {}", form == Form::Discover ? "DHCPOFFER" : "DHCPACK",
                                             place.iface, at, VICTIM_MAC)))
        << dnsmasq_->log();
    testkit::send_dhcp_message(place.netns, place.box_ip,
                               {.type = 7, .chaddr = SENTINEL_MAC, .ciaddr = at, .server_id = place.box_ip});
    EXPECT_TRUE(dnsmasq_->logged(fmt::format("DHCPRELEASE({}) {} {}", place.iface, at, SENTINEL_MAC)))
        << dnsmasq_->log();

    const std::string learnt = fw_rules::lookup_mac_for_ip(at, place.iface).value_or("");
    send_request(fd, method, path, body, place.box_ip);
    EXPECT_TRUE(wait_until([&] { return portal_->output().find(access_line) != std::string::npos; }))
        << portal_->output();
    Answer answer;
    if (heard) {
      testkit::send_arp_request(place.netns, "wlan0", STRANGER_MAC, STRANGER_MAC, at, place.box_ip);
      answer = read_answer(fd);
    } else {
      ::close(fd);
    }
    answer.learnt = learnt;
    return answer;
  }

  // The table of forms below, with the victim online.
  void no_form_lends_the_victims_codes();

  std::unique_ptr<Dnsmasq> dnsmasq_;
};

// One DHCP message naming the victim's MAC, then HTTP from the address it
// asked for, in the stranger's own frames, from the LAN and from a unit's
// segment: the box still takes the address for the stranger's MAC, so the
// stranger reads none of the victim's codes and its logout pauses none of
// them, whether it hears the answers or not.
void ForgedDhcp::no_form_lends_the_victims_codes() {
  struct Case {
    const Place& place;
    std::string at;
    Form form;
    bool heard;
    const char *method, *path;
  };
  const Case cases[] = {
      {LAN, "10.0.10.150", Form::Discover, true, "GET", "/api/session"},
      {LAN, "10.0.10.151", Form::Request, true, "GET", "/api/session"},
      {LAN, "10.0.10.152", Form::Discover, false, "POST", "/api/voucher/logout"},
      {LAN, "10.0.10.153", Form::Request, false, "POST", "/api/voucher/logout"},
      {SEGMENT, "10.0.11.150", Form::Discover, true, "GET", "/api/session"},
      {SEGMENT, "10.0.11.151", Form::Request, true, "GET", "/api/session"},
      {SEGMENT, "10.0.11.152", Form::Discover, false, "POST", "/api/voucher/logout"},
      {SEGMENT, "10.0.11.153", Form::Request, false, "POST", "/api/voucher/logout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {} {}", c.place.name, form_name(c.form), c.heard ? "heard" : "blind",
                             c.method, c.path));
    const Answer answer = with_forged_dhcp(c.place, c.at, c.form, c.heard, c.method, c.path,
                                           std::string(c.method) == "POST" ? "{}" : "");
    EXPECT_EQ(answer.learnt, STRANGER_MAC);
    if (c.heard) expect_nothing_of_the_victims(answer, paused_ref_);
    victim_untouched();
  }
  honest_phones_served();
}

TEST_F(ForgedDhcp, AMessageNamingACustomerLendsTheStrangerNoneOfItsCodes) {
  ASSERT_NO_FATAL_FAILURE(victim_online());
  no_form_lends_the_victims_codes();
}

// Read the victim's running code, pause it blind, type it from the
// stranger's own MAC: each step finds nothing of the victim's to take.
TEST_F(ForgedDhcp, TheReadPauseTypeChainFails) {
  ASSERT_NO_FATAL_FAILURE(victim_online());
  const Answer read = with_forged_dhcp(LAN, "10.0.10.160", Form::Discover, true, "GET", "/api/session", "");
  expect_nothing_of_the_victims(read, paused_ref_);
  with_forged_dhcp(LAN, "10.0.10.161", Form::Discover, false, "POST", "/api/voucher/logout", "{}");
  victim_untouched();
  const Answer typed = ask(LAN.netns, "POST", "/api/voucher/connect", code_body("RUNNING2"), "10.0.10.35");
  EXPECT_EQ(typed.status, 409) << typed.text;
  victim_untouched();
  const Answer victims_own = ask("victim", "POST", "/api/voucher/connect", code_body("RUNNING2"));
  EXPECT_EQ(victims_own.status, 200) << victims_own.text;
  victim_untouched();
}


// ---- A box updated in place -------------------------------------------------

// The box as the release before broadcast answers left it: its dnsmasq file
// and rule file as that release wrote them, dnsmasq running on that file,
// the rules loaded; and this release's programs installed, so that the
// package's restart starts them on it.
class UpdatedBox : public ForgedDhcp {
 protected:
  void SetUp() override {
    ForgedDhcp::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dnsmasq_->stop();
    std::ofstream(dnsmasq_writer::MANAGED_PATH) << testkit::LAST_RELEASE_DNSMASQ_CONF;
    dnsmasq_->start();
    std::ofstream(fw_conf::MANAGED_PATH) << testkit::rules_before_output_chain();
    ASSERT_TRUE(command::run({"/usr/sbin/nft", "-f", fw_conf::MANAGED_PATH}, 10s).ok());
    dnsmasq_->restarted_by_systemctl();
    old_file_starts_ = dnsmasq_->starts();
  }

  // The stranger's forged DISCOVER for address at, naming the victim's
  // MAC, answered by the dnsmasq running now.
  void forged_offer(const std::string& at) {
    testkit::send_dhcp_message(LAN.netns, BOX_IP,
                               {.type = static_cast<int>(Form::Discover), .chaddr = VICTIM_MAC,
                                .client_id = "01:02:00:00:00:08:99", .requested_ip = at});
    ASSERT_TRUE(dnsmasq_->logged(fmt::format("DHCPOFFER(eth1) {} {}", at, VICTIM_MAC))) << dnsmasq_->log();
  }

  std::unique_ptr<RunningProgram> session_;
  // dnsmasq's starts up to the update, the last one on the old file.
  std::size_t old_file_starts_ = 0;
};

// Before the update, the old file's unicast answer to a forged DISCOVER put
// the victim's MAC at an address the stranger then takes. The new portal
// and session program start as the package's restart starts them, with no
// re-render forced: dnsmasq serves this release's file, the entry the old
// answer wrote is gone, and no DHCP form lends the stranger the victim's
// codes, at that address or any other.
TEST_F(UpdatedBox, ServesThisReleasesDnsmasqFileAndLendsTheStrangerNoneOfACustomersCodes) {
  const std::string BEFORE_IP = "10.0.10.140";
  ASSERT_NO_FATAL_FAILURE(forged_offer(BEFORE_IP));
  ASSERT_TRUE(wait_until([&] { return fw_rules::lookup_mac_for_ip(BEFORE_IP, "eth1").has_value(); }));
  ASSERT_EQ(fw_rules::lookup_mac_for_ip(BEFORE_IP, "eth1").value_or(""), VICTIM_MAC);

  phones_join();
  session_ = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_SESSION_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(start_portal("victim"));
  const auto this_releases_file_served = [&] {
    return read_file(dnsmasq_writer::MANAGED_PATH).find("\ndhcp-broadcast\n") != std::string::npos &&
           dnsmasq_->starts() == old_file_starts_ + 1 && fw_rules::lookup_mac_for_ip(BEFORE_IP, "eth1") != VICTIM_MAC;
  };
  EXPECT_TRUE(wait_until(this_releases_file_served, 90s))
      << dnsmasq_->log() << session_->output() << portal_->output();
  EXPECT_NE(read_file(dnsmasq_writer::MANAGED_PATH).find("\ndhcp-broadcast\n"), std::string::npos);
  EXPECT_EQ(dnsmasq_->starts(), old_file_starts_ + 1);
  EXPECT_NE(fw_rules::lookup_mac_for_ip(BEFORE_IP, "eth1").value_or(""), VICTIM_MAC);

  ASSERT_NO_FATAL_FAILURE(victim_connects());
  const Answer at_the_old_entry =
      with_forged_dhcp(LAN, BEFORE_IP, Form::Discover, true, "GET", "/api/session", "");
  EXPECT_EQ(at_the_old_entry.learnt, STRANGER_MAC);
  expect_nothing_of_the_victims(at_the_old_entry, paused_ref_);
  no_form_lends_the_victims_codes();
  EXPECT_EQ(dnsmasq_->starts(), old_file_starts_ + 1) << session_->output();
}

}  // namespace
}  // namespace quillet::quillet_portal
