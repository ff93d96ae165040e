// The real session program stopped and started again while a phone uses
// its paid minutes through the real portal, as a crash or a power cut
// would: killed between passes or in the middle of a pass's nft run, and
// back after the phone's lease ran out. The restarted service lets the
// phone back in before it tears anything down, and the seconds without
// access are not billed. The phone's entry lost while both run (a flushed
// ruleset, during another process's hold of the database; an entry gone;
// the portal killed while it loads the rule file again) bills none of the
// time out, and gives none of it twice. And the portal and the session
// program started on the previous release's database before the coin
// service, or on the rule file an earlier release left in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include "client_shaping/client_shaping.h"
#include "etc_refusal.h"
#include "fake_commands.h"
#include "kernel_nft.h"
#include "older_span_file.h"
#include "phone_box.h"
#include "platform/read_file.h"
#include "previous_release_rules.h"
#include "previous_release_schema.h"
#include "remote_units/unit_logins.h"
#include "settings_store/settings_store.h"
#include "write_lock.h"

namespace quillet {
namespace {

using namespace phone_box;

// The lease a pass gives at the settings of prepare_box(): the window of
// a 15 s idle time-out. A billed minute here outlasts it, as on a box,
// where the minute is 60 s and the lease 30 s.
constexpr std::int64_t LEASE_S = 20;
constexpr std::int64_t RESTART_MINUTE_S = 30;
constexpr std::int64_t MINUTES = 2;
constexpr double PAID_S = MINUTES * RESTART_MINUTE_S;

std::unique_ptr<RunningProgram> start_session() {
  auto session = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_SESSION_PROGRAM));
  EXPECT_TRUE(session->wait_for("presence/pause pass every 5s; billing every 30s")) << session->output();
  return session;
}

void kill_now(std::unique_ptr<RunningProgram>& program) {
  program->signal(SIGKILL);
  program->wait();
}

// Whether the kernel runs the rule file as the portal loads it.
bool rules_running() {
  const auto deployed = fw_conf::deployed();
  return deployed && deployed->kernel == std::optional<bool>(true);
}

// What the phone got for what it paid, once its voucher ended.
struct Served {
  double online_from_s = 0;
  double online_to_s = 0;
  std::int64_t billed_s = 0;
};

class SessionRestart : public PhoneOnTheBox {
 protected:
  SessionRestart() : PhoneOnTheBox(RESTART_MINUTE_S) {}

  // Connects the phone with a fresh voucher and waits for a pass to renew
  // its lease.
  void connected(const std::string& code) {
    sold(code, MINUTES);
    ASSERT_EQ(connect(code).status, 200);
    const db::Value admitted = column(code, "present_at_ms");
    ASSERT_TRUE(wait_until([&] { return column(code, "present_at_ms") != admitted; }));
  }

  // A power cut: both services die at once, and the kernel's firewall and
  // /run (tmpfs) are gone when the box comes back.
  void power_cut(std::unique_ptr<RunningProgram>& session) {
    kill_now(session);
    portal_->signal(SIGKILL);
    portal_->wait();
    ASSERT_TRUE(command::run({"/usr/sbin/nft", "flush", "ruleset"}, 10s).ok());
    for (const auto& entry : std::filesystem::directory_iterator("/run/quillet"))
      std::filesystem::remove_all(entry.path());
  }

  // Waits for the voucher to end and the phone to be out, then reads the meter.
  Served served(const std::string& code, OnlineMeter& meter, const RunningProgram& session) {
    EXPECT_TRUE(wait_until([&] { return status(code) == "expired" && !in_set(mac_); }, 120s))
        << status(code) << session.output();
    meter.stop();
    return {meter.lower_s(), meter.upper_s(), column(code, "minutes_used").as_int().value_or(0) * RESTART_MINUTE_S};
  }

  // Every second paid was online, and no more than a pass beyond, and
  // given_s besides.
  static void expect_paid_time_online(const std::string& what, const Served& s, double paid_s, double given_s = 0) {
    std::cout << what << ": online " << s.online_from_s << " to " << s.online_to_s << " s, paid " << paid_s
              << " s, billed " << s.billed_s << " s\n";
    EXPECT_EQ(s.billed_s, paid_s);
    EXPECT_GE(s.online_to_s, paid_s - 1);
    EXPECT_LE(s.online_from_s, paid_s + PASS_S + PASS_RUN_S + given_s);
  }
};

// The session service is killed between two passes and comes back 20 s
// or 40 s after the phone's lease ran out: its first pass lets the phone
// back in, and the phone still gets every second it paid for.
TEST_F(SessionRestart, AServiceDownBeyondTheLeaseBillsNoSecondWithoutAccess) {
  for (const std::int64_t beyond_s : {20, 40}) {
    const std::string code = "DOWN" + std::to_string(beyond_s);
    SCOPED_TRACE(code);
    auto session = start_session();
    OnlineMeter meter(mac_);
    connected(code);
    kill_now(session);
    ASSERT_TRUE(wait_until([&] { return !in_set(mac_); }, std::chrono::seconds(LEASE_S + 10)));
    // The phone stays in use meanwhile: it keeps asking the box (its
    // captive-portal probe), and the box's answers keep its neighbour
    // entry in use. An entry the box has not sent to for a minute is the
    // kernel's collector's to take once the machine holds many (the count
    // is shared by every namespace), as for a device gone quiet.
    for (std::int64_t waited_s = 0; waited_s < beyond_s; waited_s += 5) {
      EXPECT_TRUE(testkit::reachable_from_netns("phone", "10.0.10.1", 80));
      std::this_thread::sleep_for(5s);
    }

    session = start_session();
    EXPECT_TRUE(wait_until([&] { return in_set(mac_); })) << session->output();
    EXPECT_EQ(status(code), "active");
    expect_paid_time_online("down " + std::to_string(beyond_s) + " s beyond the lease", served(code, meter, *session),
                            PAID_S);
  }
}

// The service is killed in the middle of a pass's nft run (the run killed
// with it, as a control group's kill does) while it ends two used-up
// vouchers of other devices, and comes back once the phone's lease ran
// out. The restarted service's first pass puts the phone back before it
// takes anything out, and the phone gets every second it paid for.
TEST_F(SessionRestart, AServiceKilledInAPassesNftRunLetsThePhoneBackInFirst) {
  auto session = start_session();
  OnlineMeter meter(mac_);
  connected("KILLED");
  {
    HeldTool held("/usr/sbin/nft", "delete element inet quillet authorized_macs");
    for (int i = 1; i <= 2; ++i) {
      const std::string mac = "02:00:00:00:00:0" + std::to_string(i);
      const std::string ip = "10.0.10.10" + std::to_string(i);
      sql("INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, created_at, "
          "first_used_at, last_seen_at, expires_at, status, source, paid_pesos, paid_coins, client_ip) "
          "VALUES (?, ?, 1, 1, 60, ?, ?, ?, ?, 'active', 'vend', 5, 5, ?)",
          {"USEDUP" + std::to_string(i), mac, clock::now() - 600, clock::now() - 600, clock::now(), clock::now() + 3600,
           ip});
      fw_rules::add_authorized_mac(mac, 600);
      client_shaping::_apply_shaping(mac, ip);
    }
    ASSERT_TRUE(held.reached()) << session->output();
    kill_now(session);
    held.kill_held();
  }
  ASSERT_TRUE(wait_until([&] { return !in_set(mac_); }, std::chrono::seconds(LEASE_S + 10)));

  // The restarted service's first removal finds the phone back in.
  HeldTool held("/usr/sbin/nft", "delete element inet quillet authorized_macs");
  session = start_session();
  ASSERT_TRUE(held.reached()) << session->output();
  EXPECT_TRUE(in_set(mac_)) << session->output();
  held.release();
  EXPECT_TRUE(wait_until([&] { return !in_set("02:00:00:00:00:01") && !in_set("02:00:00:00:00:02"); }))
      << session->output();
  EXPECT_EQ(status("KILLED"), "active");
  expect_paid_time_online("killed in a pass's nft run", served("KILLED", meter, *session), PAID_S);
}

// A pass that puts the phone back after it lost its entry is killed inside
// that renewal (the nft run killed with it), and the service comes back a
// while later: the phone was without access from its loss until the
// restarted service let it in, and none of that is billed, since the
// killed pass had put on record no renewal that never happened.
TEST_F(SessionRestart, AServiceKilledInTheRenewalOfAReadmittingPassBillsNoOutage) {
  auto session = start_session();
  OnlineMeter meter(mac_);
  connected("READMIT");
  kill_now(session);
  ASSERT_TRUE(wait_until([&] { return !in_set(mac_); }, std::chrono::seconds(LEASE_S + 10)));

  // The renewal that would put the phone back, held until the kill.
  const std::string dir = testkit::scratch_dir() + "/readmitting";
  std::filesystem::create_directories(dir);
  box_fixture::wrap_tool("/usr/sbin/nft", "[ \"$*\" = '-f -' ] || return 0\n"
                                          "cat > " + dir + "/script.$$ && exec < " + dir + "/script.$$\n"
                                          "grep -q 'add element .* { " + mac_ + " timeout' " + dir + "/script.$$ || return 0\n"
                                          "[ -e " + dir + "/go ] && return 0\n"
                                          "echo $$ > " + dir + "/pid\n"
                                          "while [ ! -e " + dir + "/go ]; do sleep 0.05; done");
  session = start_session();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir + "/pid"); })) << session->output();
  kill_now(session);
  int pid = 0;
  std::ifstream(dir + "/pid") >> pid;
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  std::ofstream(dir + "/go").put('\n');
  EXPECT_FALSE(in_set(mac_));
  std::this_thread::sleep_for(std::chrono::seconds(LEASE_S));

  session = start_session();
  EXPECT_TRUE(wait_until([&] { return in_set(mac_); })) << session->output();
  EXPECT_EQ(status("READMIT"), "active");
  expect_paid_time_online("killed in a readmitting pass's renewal", served("READMIT", meter, *session), PAID_S);
}

// A reboot stand-in in the middle of a running minute: every unit killed,
// the ruleset flushed (the phone loses its entry at once) and /run/quillet
// emptied, the box off for a while, then the ruleset loaded again and the
// units started, in the lab's order (the portal, whose start lets present
// customers back in, before the session service) and in the other order.
// The seconds the box was off are not billed.
TEST_F(SessionRestart, ARebootBillsNoSecondOfTheOutage) {
  enum class First { Portal, Session };
  struct Case {
    const char* what;
    First first;
    std::string code;
  };
  const Case cases[] = {
      {"the portal started first, as in the lab", First::Portal, "BOOTPORTAL"},
      {"the session service started first", First::Session, "BOOTSESSION"},
  };
  constexpr auto OFF = 15s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = start_session();
    OnlineMeter meter(mac_);
    connected(c.code);
    // Into the running minute: a pass renewed the lease, a third of the
    // minute has gone.
    std::this_thread::sleep_for(std::chrono::seconds(RESTART_MINUTE_S / 3));

    power_cut(session);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(in_set(mac_));
    std::this_thread::sleep_for(OFF);

    ASSERT_TRUE(fw_conf::write_and_reload().ok);
    if (c.first == First::Portal) {
      start_portal(portal_);
      session = start_session();
    } else {
      session = start_session();
      EXPECT_TRUE(wait_until([&] { return in_set(mac_); })) << session->output();
      start_portal(portal_);
    }
    EXPECT_TRUE(wait_until([&] { return in_set(mac_); })) << session->output();
    EXPECT_EQ(status(c.code), "active");
    expect_paid_time_online(std::string("rebooted, ") + c.what, served(c.code, meter, *session), PAID_S);
  }
}

// A reboot stand-in with the database held by another process from just
// before the units start, past every writer's wait: neither the portal's
// start nor the session service's passes can write meanwhile. The phone is
// let back in only once its loss is on record, and the seconds it was
// without access, the box off or the database held, are not billed (nor
// given for free: no pass bills while the database is held).
TEST_F(SessionRestart, ARebootWhileAnotherProcessHoldsTheDatabaseBillsNoOutage) {
  auto session = start_session();
  OnlineMeter meter(mac_);
  connected("BOOTLOCKED");
  std::this_thread::sleep_for(std::chrono::seconds(RESTART_MINUTE_S / 3));

  power_cut(session);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(5s);

  ASSERT_TRUE(fw_conf::write_and_reload().ok);
  {
    const auto released_at = std::chrono::steady_clock::now() + 20s;
    testkit::WriteLockElsewhere held;
    start_portal(portal_);
    session = start_session();
    std::this_thread::sleep_until(released_at);
  }
  EXPECT_TRUE(wait_until([&] { return in_set(mac_); })) << portal_->output() << session->output();
  EXPECT_EQ(status("BOOTLOCKED"), "active");
  expect_paid_time_online("rebooted with the database held", served("BOOTLOCKED", meter, *session), PAID_S);
}

// The firewall refuses every lease renewal for 50 s, well past the lease:
// the phone keeps its entry until its last renewed lease runs out, is
// without it for the rest, and is let back in once renewals work again.
// Only the seconds it had its entry are billed.
TEST_F(SessionRestart, FailingRenewalsBillNoSecondWithoutTheEntry) {
  const std::string refusing = testkit::scratch_dir() + "/refuse-renewals";
  box_fixture::wrap_tool("/usr/sbin/nft",
                         "[ -e " + refusing + " ] && [ \"$*\" = '-f -' ] && { echo 'Error: refused' >&2; exit 1; }");
  auto session = start_session();
  OnlineMeter meter(mac_);
  connected("RENEWFAIL");
  // Past a pass that began after that renewal: the last renewal that can
  // succeed is the session's own, whose lease is shorter than the connect's.
  const db::Value renewed = column("RENEWFAIL", "present_at_ms");
  ASSERT_TRUE(wait_until([&] { return column("RENEWFAIL", "present_at_ms") != renewed; }));
  std::ofstream(refusing).put('\n');
  ASSERT_TRUE(wait_until([&] { return !in_set(mac_); }, std::chrono::seconds(LEASE_S + 10)));
  std::this_thread::sleep_for(50s - std::chrono::seconds(LEASE_S));
  std::filesystem::remove(refusing);
  EXPECT_TRUE(wait_until([&] { return in_set(mac_); })) << session->output();
  EXPECT_EQ(status("RENEWFAIL"), "active");
  expect_paid_time_online("renewals refused for 50 s", served("RENEWFAIL", meter, *session), PAID_S);
}

// The ruleset flushed while the phone's code runs, every unit left running:
// the rule file is loaded again and the phone let back in within 30 s, and
// the seconds without access are not billed.
TEST_F(SessionRestart, AFlushedRulesetComesBackWithThePhoneInIt) {
  auto session = start_session();
  OnlineMeter meter(mac_);
  connected("FLUSHED");
  ASSERT_TRUE(command::run({"/usr/sbin/nft", "flush", "ruleset"}, 10s).ok());
  EXPECT_FALSE(in_set(mac_));
  EXPECT_TRUE(wait_until([&] { return rules_running() && in_set(mac_); }, 30s))
      << portal_->output() << session->output();
  EXPECT_EQ(status("FLUSHED"), "active");
  expect_paid_time_online("ruleset flushed", served("FLUSHED", meter, *session), PAID_S);
}

// The portal's log line when it loads the rule file the kernel does not run.
constexpr const char* LOADED_AGAIN = "the kernel does not run this release's rule file";

// The phone's address on the LAN.
constexpr const char* PHONE_ADDRESS = "10.0.10.25";

// The phone's mark rule and shared-connection counters, one line each.
std::vector<std::string> phone_rules() {
  std::vector<std::string> lines;
  for (const char* chain : {"client_mark", "tether_watch"}) {
    std::istringstream in(box_fixture::nft({"list", "chain", "inet", "quillet", chain}));
    for (std::string line; std::getline(in, line);)
      if (line.find(std::string(PHONE_ADDRESS) + "\"") != std::string::npos ||
          line.find("\"mark:" + std::string(PHONE_ADDRESS) + ":") != std::string::npos)
        lines.push_back(line);
  }
  return lines;
}

// Connects the phone with a code that lasts beyond the test.
void connected_for_long(const std::string& code, const std::string& mac) {
  sold(code, 30);
  ASSERT_EQ(connect(code).status, 200);
  ASSERT_TRUE(wait_until([&] { return in_set(mac) && phone_rules().size() == 3; })) << box_fixture::data_plane();
}

// The ruleset flushed while /etc takes no file, the file in place already
// this release's: the rules are back within 30 s with the phone in them.
TEST_F(SessionRestart, AFlushedRulesetComesBackWhileEtcTakesNoFile) {
  auto session = start_session();
  connected_for_long("ETCFULL", mac_);
  for (const auto& c : testkit::etc_refusals(std::string(fw_conf::MANAGED_PATH) + ".tmp")) {
    SCOPED_TRACE(c.what);
    c.start();
    ASSERT_TRUE(command::run({"/usr/sbin/nft", "flush", "ruleset"}, 10s).ok());
    EXPECT_TRUE(wait_until([&] { return rules_running() && in_set(mac_) && phone_rules().size() == 3; }, 30s))
        << portal_->output() << session->output();
    c.end();
  }
  EXPECT_EQ(status("ETCFULL"), "active");
}

constexpr const char* BOX_CHAINS[] = {"prerouting", "forward", "input", "output", "postrouting"};

// The box's own chains in the kernel, as nft lists them.
std::string rendered_chains() {
  std::string out;
  for (const char* chain : BOX_CHAINS) out += box_fixture::nft({"list", "chain", "inet", "quillet", chain});
  return out + box_fixture::nft({"list", "chain", "arp", "quillet", "arp_input"});
}

// How many rules each of the box's own chains holds, read without starting
// nft: a meter reads them twenty times a second, where listing them through
// nft would take more than a core.
std::map<std::string, int> chain_sizes() {
  auto inet = testkit::chain_rule_counts(testkit::TableFamily::Inet, "quillet").value_or(std::map<std::string, int>{});
  auto arp = testkit::chain_rule_counts(testkit::TableFamily::Arp, "quillet").value_or(std::map<std::string, int>{});
  std::map<std::string, int> sizes{{"arp_input", arp["arp_input"]}};
  for (const char* chain : BOX_CHAINS) sizes[chain] = inet[chain];
  return sizes;
}

// The box's own chains as the kernel runs them once loaded.
struct LoadedChains {
  std::string listed = rendered_chains();
  std::map<std::string, int> sizes = chain_sizes();

  // Whether the kernel runs them as loaded. A flush empties a chain and a
  // load puts every rule of the file back at once, so their sizes tell;
  // whoever waited on this compares them whole afterwards.
  bool running() const { return chain_sizes() == sizes; }
};

// A chain of the rule file, or the whole table, emptied inside while the
// phone's code runs, the table's mark of the portal's load left as it was:
// within 30 s the kernel runs the rule file again, with the phone in the
// set and its mark rule and counters back, and its code still running.
TEST_F(SessionRestart, AChainOrTheTableEmptiedInsideComesBackWithThePhoneInIt) {
  struct Case {
    const char* what;
    std::vector<std::string> flush;
  };
  const Case cases[] = {
      {"the forward chain flushed", {"flush", "chain", "inet", "quillet", "forward"}},
      {"the table flushed", {"flush", "table", "inet", "quillet"}},
  };
  auto session = start_session();
  connected_for_long("EMPTIED", mac_);
  const LoadedChains chains;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{"/usr/sbin/nft"};
    argv.insert(argv.end(), c.flush.begin(), c.flush.end());
    ASSERT_TRUE(command::run(argv, 10s).ok());
    ASSERT_NE(rendered_chains(), chains.listed);
    EXPECT_TRUE(wait_until([&] { return chains.running() && in_set(mac_) && phone_rules().size() == 3; }, 30s))
        << rendered_chains() << box_fixture::data_plane() << portal_->output() << session->output();
    EXPECT_EQ(rendered_chains(), chains.listed);
  }
  EXPECT_EQ(status("EMPTIED"), "active");
}

// Empties a chain or the table inside (flush: nft's arguments) repairs
// times, each time once the portal's load has put the rules back with the
// MAC in the set, just after the watch's pass that found them changed.
void emptied_and_repaired(const std::vector<std::string>& flush, int repairs, const LoadedChains& chains,
                          const std::string& mac, const RunningProgram& portal, const RunningProgram& session) {
  std::vector<std::string> argv{"/usr/sbin/nft"};
  argv.insert(argv.end(), flush.begin(), flush.end());
  for (int repair = 0; repair < repairs; ++repair) {
    const std::size_t loads = testkit::occurrences(portal.output(), LOADED_AGAIN);
    ASSERT_TRUE(command::run(argv, 10s).ok());
    ASSERT_TRUE(in_set(mac));
    ASSERT_TRUE(wait_until(
        [&] { return testkit::occurrences(portal.output(), LOADED_AGAIN) > loads && chains.running() && in_set(mac); },
        30s))
        << rendered_chains() << portal.output() << session.output();
    ASSERT_EQ(rendered_chains(), chains.listed);
  }
}

// A box whose billed minute is 60 s: a one-minute voucher has no minute
// boundary before its end, so what a gap early in it bills shows only in
// how long the phone could use it.
class RulesChangedInside : public PhoneOnTheBox {
 protected:
  RulesChangedInside() : PhoneOnTheBox(LONG_MINUTE_S) {}
  static constexpr std::int64_t LONG_MINUTE_S = 60;
};

// A chain of the rule file, or the whole table, emptied inside twice while
// the phone's one-minute code runs, its set entry staying: the second time
// just after the portal's watch put the rules back, so the phone is without
// access for about the watch's period. The phone's code lasts its paid
// seconds with the rules running, but a few per repair: the seconds the
// phone held its entry while nothing let it through are not billed, though
// the session service renewed the entry meanwhile. What is given beyond
// them is the time since the rules were last found running (at most the
// watch's period per repair) and the pass that ends the code.
TEST_F(RulesChangedInside, AChainOrTheTableEmptiedInsideBillsNoSecondOfTheGap) {
  struct Case {
    const char* what;
    std::string code;
    std::vector<std::string> flush;
  };
  const Case cases[] = {
      {"the forward chain flushed", "GAPCHAIN", {"flush", "chain", "inet", "quillet", "forward"}},
      {"the table flushed", "GAPTABLE", {"flush", "table", "inet", "quillet"}},
  };
  constexpr int REPAIRS = 2;
  constexpr double PER_REPAIR_S = 3;
  constexpr double WATCH_S = 10;
  auto session = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_SESSION_PROGRAM));
  ASSERT_TRUE(session->wait_for("billing every 60s")) << session->output();
  ASSERT_TRUE(wait_until(rules_running, 30s)) << portal_->output();
  const LoadedChains chains;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OnlineMeter meter(mac_, [&] { return chains.running(); });
    sold(c.code, 1);
    ASSERT_EQ(connect(c.code).status, 200);
    const db::Value admitted = column(c.code, "present_at_ms");
    ASSERT_TRUE(wait_until([&] { return column(c.code, "present_at_ms") != admitted; })) << session->output();
    emptied_and_repaired(c.flush, REPAIRS, chains, mac_, *portal_, *session);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(wait_until([&] { return status(c.code) == "expired" && !in_set(mac_); }, 120s))
        << status(c.code) << session->output();
    meter.stop();
    const double paid_s = LONG_MINUTE_S;
    std::cout << c.what << " twice: online with the rules running " << meter.lower_s() << " to " << meter.upper_s()
              << " s, paid " << paid_s << " s\n";
    EXPECT_EQ(column(c.code, "minutes_used").as_int(), 1);
    EXPECT_GE(meter.upper_s(), paid_s - REPAIRS * PER_REPAIR_S) << portal_->output() << session->output();
    EXPECT_LE(meter.lower_s(), paid_s + REPAIRS * WATCH_S + PASS_S + PASS_RUN_S);
  }
}

// A remote unit let past the portal by its login record, and the rule file
// loaded again by hand just after the session service's pass refilled the
// bypass set (the next one is a minute away): the portal's load that
// follows puts the unit's entry back, which then stays.
TEST_F(SessionRestart, AUnitsBypassEntryComesBackWithThePortalsLoadAfterALoadByHand) {
  const std::string UNIT = "10.0.11.253 . 02:00:00:00:00:0b";
  const auto unit_let_through = [&] {
    return box_fixture::nft({"list", "set", "inet", "quillet", "vendo_bypass"}).find(UNIT) != std::string::npos;
  };
  remote_units::_insert_row(11);
  remote_units::set_esp_ip(11, "10.0.11.253");
  remote_units::record_login({"10.0.11.253", "02:00:00:00:00:0b", 11, clock::now(), false});
  ASSERT_TRUE(wait_until([] { return rules_running() && box_fixture::nft({"list", "ruleset"}).find("eth0.11") !=
                                                            std::string::npos; },
                         30s))
      << portal_->output();
  auto session = start_session();
  ASSERT_TRUE(wait_until(unit_let_through)) << session->output();

  ASSERT_TRUE(command::run({"/usr/sbin/nft", "-f", fw_conf::MANAGED_PATH}, 10s).ok());
  EXPECT_TRUE(wait_until([&] { return rules_running() && unit_let_through(); }, 25s))
      << portal_->output() << session->output();
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(unit_let_through());
    std::this_thread::sleep_for(100ms);
  }
}

// The rule file loaded again by hand, both tables staying: the per-client
// chains and the set are emptied, and within 30 s the portal has loaded
// its rules again and the phone is back in the set with its mark rule and
// both counters; the seconds without access are not billed. Loaded twice:
// the second time just after the portal's watch put everything back, so
// that the session's pass (every 5 s) may find the phone out before the
// watch (every 10 s) looks again. Either may have put it back by the time
// the test looks, so only what follows the portal's load is asserted. A
// file loaded by anything but the portal counts as rules that stopped
// after the watch's last look: what the phone had of that look's period
// before each reload may be given.
TEST_F(SessionRestart, TheSameFileLoadedAgainByHandPutsThePhoneBackWithItsRules) {
  auto session = start_session();
  OnlineMeter meter(mac_);
  connected("BYHAND");
  ASSERT_TRUE(wait_until([&] { return phone_rules().size() == 3; })) << box_fixture::data_plane();
  const auto before = phone_rules();
  for (int reload = 1; reload <= 2; ++reload) {
    SCOPED_TRACE("reload " + std::to_string(reload));
    const std::size_t loads = testkit::occurrences(portal_->output(), LOADED_AGAIN);
    ASSERT_TRUE(command::run({"/usr/sbin/nft", "-f", fw_conf::MANAGED_PATH}, 10s).ok());
    EXPECT_TRUE(wait_until([&] { return testkit::occurrences(portal_->output(), LOADED_AGAIN) > loads; }, 30s))
        << portal_->output();
    EXPECT_TRUE(wait_until([&] { return rules_running() && in_set(mac_) && phone_rules().size() == before.size(); }, 30s))
        << box_fixture::data_plane() << portal_->output() << session->output();
  }
  EXPECT_EQ(status("BYHAND"), "active");
  constexpr double WATCH_S = 10;
  expect_paid_time_online("the same file loaded by hand twice", served("BYHAND", meter, *session), PAID_S,
                          2 * WATCH_S);
}

// The operator's WAN admin open, and a SIGHUP after the WAN lease moved to
// another address of its subnet while the WAN address read fails once
// (NetworkManager restarting): the accept rule stays in the kernel and in
// the file.
TEST_F(SessionRestart, ASighupWhileTheWanAddressCannotBeReadKeepsTheWanAdminRule) {
  const std::vector<std::string> WAN_ADDRESS = {"-g", "IP4.ADDRESS", "device", "show", "eth0"};
  const std::string RULE = "iifname \"eth0\" ip saddr 192.168.1.0/24 tcp dport 8080 accept";
  const auto file_has_rule = [&] { return read_file(fw_conf::MANAGED_PATH).find(RULE) != std::string::npos; };
  // One SIGHUP's rebuild, to its end.
  const auto sighup = [&] {
    const std::size_t done = testkit::occurrences(portal_->output(), "active grants");
    portal_->signal(SIGHUP);
    return wait_until([&] { return testkit::occurrences(portal_->output(), "active grants") > done; });
  };
  testkit::add_veth("eth0", "eth0-p");
  settings_store::set_value("wan_admin_enabled", true);
  testkit::wan_address("192.168.1.20/24");
  ASSERT_TRUE(sighup()) << portal_->output();
  ASSERT_TRUE(fw_rules::wan_admin_rule_present().present) << portal_->output();
  ASSERT_TRUE(file_has_rule());

  testkit::fake_reset();
  testkit::fake_reply("nmcli", WAN_ADDRESS, {10, "", "Error: NetworkManager is not running.\n"}, 1);
  testkit::wan_address("192.168.1.21/24");
  ASSERT_TRUE(sighup()) << portal_->output();
  ASSERT_FALSE(testkit::fake_calls("nmcli").empty());
  EXPECT_TRUE(fw_rules::wan_admin_rule_present().present) << portal_->output();
  EXPECT_TRUE(file_has_rule());
}

// A box updated in place from the release before last, on a board without
// a clock chip: that release placed this boot's span clock at 1970 in its
// file of two fields, when the board's clock started there, and the clock
// was stepped to today since. The phone's minute began 10 s before the
// update on that span clock. The updated portal and session service go on
// on the same clock: the minute is billed once served, where it ends, and
// not at their start.
TEST_F(SessionRestart, AnOlderReleasesSpanClockPlacedAt1970BillsNoMinuteEarly) {
  constexpr std::int64_t AT_1970_MS = 1797;
  portal_->stop();
  testkit::write_older_span_file(testkit::this_boot(), AT_1970_MS,
                                 AT_1970_MS + std::max<std::int64_t>(testkit::since_boot_ms() - 60'000, 0));
  const std::int64_t began_uptime_ms = testkit::since_boot_ms() - 10'000;
  const std::int64_t began_ms = AT_1970_MS + began_uptime_ms;
  const std::int64_t now = clock::now();
  sql("INSERT INTO vouchers (code, mac, client_ip, minutes_total, validity_minutes, created_at, first_used_at, "
      "last_seen_at, minute_began_ms, present_at_ms, expires_at, status, source, paid_pesos, paid_coins) "
      "VALUES ('SPAN1970', ?, '10.0.10.25', ?, 1440, ?, ?, ?, ?, ?, ?, 'active', 'vend', 5, 5)",
      {mac_, MINUTES, now - 60, now - 60, began_ms / 1000, began_ms, began_ms + 5'000, now + 3600});
  fw_rules::add_authorized_mac(mac_, LEASE_S);

  start_portal(portal_);
  auto session = start_session();
  ASSERT_TRUE(wait_until([] { return column("SPAN1970", "minutes_used").as_int() != std::optional<std::int64_t>(0); },
                         std::chrono::seconds(RESTART_MINUTE_S + 30)))
      << status("SPAN1970") << session->output();
  const std::int64_t billed_uptime_ms = testkit::since_boot_ms();
  EXPECT_EQ(column("SPAN1970", "minutes_used").as_int(), 1);
  EXPECT_EQ(status("SPAN1970"), "active");
  EXPECT_GE(billed_uptime_ms - began_uptime_ms, RESTART_MINUTE_S * 1000) << session->output();
  // The next minute begins where the first ended, on the same clock.
  EXPECT_EQ(column("SPAN1970", "minute_began_ms").as_int(), began_ms + RESTART_MINUTE_S * 1000);
  EXPECT_EQ(read_file(clock::SPAN_CLOCK_PATH), testkit::this_boot() + ' ' + std::to_string(AT_1970_MS) + '\n');
}

// The ruleset flushed 1 s into a 20 s hold of the database by another
// process: the rule file comes back, but the phone's loss cannot be put on
// record until the hold ends, so it stays out meanwhile. The passes during
// the hold saw its entry gone well before its lease could have run out:
// its loss counts from its last renewal, and none of the time out is
// billed.
TEST_F(SessionRestart, AFlushDuringAnotherProcesssHoldBillsNoSecondWithoutAccess) {
  auto session = start_session();
  OnlineMeter meter(mac_);
  connected("FLUSHHELD");
  {
    const auto released_at = std::chrono::steady_clock::now() + 20s;
    testkit::WriteLockElsewhere held;
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(command::run({"/usr/sbin/nft", "flush", "ruleset"}, 10s).ok());
    EXPECT_TRUE(wait_until([&] { return portal_->output().find("not on record") != std::string::npos; }, 19s))
        << portal_->output();
    EXPECT_FALSE(in_set(mac_));
    std::this_thread::sleep_until(released_at);
  }
  EXPECT_TRUE(wait_until([&] { return in_set(mac_); }, 30s)) << portal_->output() << session->output();
  EXPECT_EQ(status("FLUSHHELD"), "active");
  expect_paid_time_online("ruleset flushed during a 20 s hold", served("FLUSHHELD", meter, *session), PAID_S);
}

// The phone's set entry lost (deleted by hand, as any lost entry) just
// after each of three renewals: each time the next pass finds it gone
// long before its lease could run out and lets it back in, and none of the
// gaps is billed.
TEST_F(SessionRestart, ALostSetEntryFoundByTheNextPassBillsNoSecondOfTheGap) {
  auto session = start_session();
  OnlineMeter meter(mac_);
  connected("LOSTENTRY");
  for (int lost = 0; lost < 3; ++lost) {
    const db::Value renewed = column("LOSTENTRY", "present_at_ms");
    ASSERT_TRUE(wait_until([&] { return column("LOSTENTRY", "present_at_ms") != renewed && in_set(mac_); }))
        << session->output();
    fw_rules::remove_authorized_mac(mac_);
    EXPECT_TRUE(wait_until([&] { return in_set(mac_); })) << session->output();
  }
  expect_paid_time_online("entry lost three times", served("LOSTENTRY", meter, *session), PAID_S);
}

// The ruleset flushed, and the portal killed while it loads the rule file
// again, after it put the phone's loss on record; started again, it finds
// the phone still out and records that loss a second time. Each second
// out is moved once: neither billed nor given a second time.
TEST_F(SessionRestart, APortalKilledInALoadAfterItsLossRecordsMovesEachMinuteOnce) {
  auto session = start_session();
  OnlineMeter meter(mac_);
  connected("KILLEDLOAD");
  // Well into the running minute, so that a second move of it shows.
  std::this_thread::sleep_for(std::chrono::seconds(RESTART_MINUTE_S / 2));
  const std::string dir = testkit::scratch_dir() + "/killed-load";
  std::filesystem::create_directories(dir);
  box_fixture::wrap_tool("/usr/sbin/nft", "[ \"$*\" = '-f -' ] || return 0\n"
                                          "cat > " + dir + "/script.$$ && exec < " + dir + "/script.$$\n"
                                          "grep -q '^table inet quillet' " + dir + "/script.$$ || return 0\n"
                                          "[ -e " + dir + "/go ] && return 0\n"
                                          "echo $$ > " + dir + "/pid\n"
                                          "while [ ! -e " + dir + "/go ]; do sleep 0.05; done");
  const db::Value renewed = column("KILLEDLOAD", "present_at_ms");
  ASSERT_TRUE(command::run({"/usr/sbin/nft", "flush", "ruleset"}, 10s).ok());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir + "/pid"); }, 30s)) << portal_->output();
  EXPECT_NE(column("KILLEDLOAD", "present_at_ms"), renewed) << "the load's loss record";
  portal_->signal(SIGKILL);
  portal_->wait();
  int pid = 0;
  std::ifstream(dir + "/pid") >> pid;
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  std::ofstream(dir + "/go").put('\n');
  EXPECT_FALSE(in_set(mac_));
  std::this_thread::sleep_for(5s);

  start_portal(portal_);
  EXPECT_TRUE(wait_until([&] { return in_set(mac_); })) << portal_->output() << session->output();
  EXPECT_EQ(status("KILLEDLOAD"), "active");
  expect_paid_time_online("portal killed in a load after its loss records", served("KILLEDLOAD", meter, *session),
                          PAID_S);
}

// ---- Grants ------------------------------------------------------------------

// A LAN grant of the phone's with an hour of use, connected through the
// portal.
void grant_connected(const std::string& name) {
  sql("INSERT INTO client_grants (vlan, ros_id, name, status, limit_uptime_s, created_at, updated_at) "
      "VALUES (10, ?, ?, 'idle', 3600, ?, ?)",
      {"*" + name, name, clock::now(), clock::now()});
  const Http answer = connect(name);
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
}

std::int64_t grant_used_s(const std::string& name) {
  const auto row = db::open_db(true)->execute("SELECT used_s FROM client_grants WHERE name = ?", {name}).fetchone();
  return row ? row->get_int("used_s").value_or(0) : 0;
}

// The seconds left on the MAC's set entry; none without one.
std::optional<std::int64_t> entry_left_s(const std::string& mac) {
  const auto elements = fw_rules::read_authorized_macs();
  if (!elements) return std::nullopt;
  for (const auto& element : *elements)
    if (element.mac == mac) return element.expires_s;
  return std::nullopt;
}

// Waits for a renewal of the MAC's entry: the time left on it grows.
bool entry_renewed(const std::string& mac) {
  std::optional<std::int64_t> before = entry_left_s(mac);
  return wait_until([&] {
    const auto left = entry_left_s(mac);
    const bool grew = left && before && *left > *before;
    before = left;
    return grew;
  });
}

// The customer logs out, which bills the grant up to then and takes the
// phone out; the grant's seconds billed are held against its seconds in
// the set: none beyond them but a few per loss, and none given away
// beyond what the passes could not see (the time since the last renewal
// before each loss).
void expect_billed_within_the_set(const std::string& what, const std::string& name, const std::string& mac,
                                  OnlineMeter& meter, int losses, const RunningProgram& session) {
  EXPECT_EQ(logout().status, 200);
  EXPECT_TRUE(wait_until([&] { return !in_set(mac); }, 10s));
  meter.stop();
  const std::int64_t billed = grant_used_s(name);
  std::cout << what << ": in the set " << meter.lower_s() << " to " << meter.upper_s() << " s, billed " << billed
            << " s\n";
  EXPECT_LE(billed, meter.upper_s() + 3 * losses) << session.output();
  EXPECT_GE(billed, meter.lower_s() - losses * (PASS_S + PASS_RUN_S)) << session.output();
}

// The phone's entry deleted just after each of six renewals of its
// grant's lease, every service running: each time the next pass finds it
// gone and lets it back in, and the grant is billed only the seconds the
// phone had its entry.
TEST_F(SessionRestart, AGrantsLostSetEntryIsNotBilledForTheGap) {
  constexpr int LOSSES = 6;
  auto session = start_session();
  OnlineMeter meter(mac_);
  grant_connected("GLOST");
  for (int lost = 0; lost < LOSSES; ++lost) {
    ASSERT_TRUE(entry_renewed(mac_)) << session->output();
    fw_rules::remove_authorized_mac(mac_);
    EXPECT_TRUE(wait_until([&] { return in_set(mac_); })) << session->output();
  }
  expect_billed_within_the_set("grant's entry lost six times", "GLOST", mac_, meter, LOSSES, *session);
}

// The session service killed just after a renewal of the grant's lease,
// the set emptied at once, the portal rebuilt well before that lease could
// have run out (it lets the phone back in), and the service back once it
// had: the grant is billed as a voucher would be, for the seconds the
// phone had its entry, and not for the time out.
TEST_F(SessionRestart, AGrantOutWhileTheServiceIsDownIsNotBilledForTheTimeOut) {
  auto session = start_session();
  OnlineMeter meter(mac_);
  grant_connected("GDOWN");
  ASSERT_TRUE(entry_renewed(mac_)) << session->output();
  kill_now(session);
  const auto killed = Steady::now();
  ASSERT_TRUE(command::run({"/usr/sbin/nft", "flush", "set", "inet", "quillet", "authorized_macs"}, 10s).ok());
  std::this_thread::sleep_until(killed + std::chrono::seconds(LEASE_S / 2));
  const std::size_t rebuilds = testkit::occurrences(portal_->output(), "active grants");
  portal_->signal(SIGHUP);
  ASSERT_TRUE(wait_until([&] { return testkit::occurrences(portal_->output(), "active grants") > rebuilds; }))
      << portal_->output();
  EXPECT_TRUE(in_set(mac_)) << portal_->output();
  std::this_thread::sleep_until(killed + std::chrono::seconds(LEASE_S + 2));
  session = start_session();
  ASSERT_TRUE(entry_renewed(mac_)) << session->output();
  expect_billed_within_the_set("grant out while the service was down", "GDOWN", mac_, meter, 1, *session);
}

// The forward chain, then the table, emptied inside twice each while the
// phone uses its grant, its set entry staying: the grant is billed only
// the seconds the phone had its entry with the rules running, though the
// session service's passes renewed the entry and billed the grant
// meanwhile.
TEST_F(SessionRestart, AGrantIsNotBilledWhileAChainOrTheTableIsEmptiedInside) {
  constexpr int REPAIRS = 2;
  auto session = start_session();
  ASSERT_TRUE(wait_until(rules_running, 30s)) << portal_->output();
  const LoadedChains chains;
  OnlineMeter meter(mac_, [&] { return chains.running(); });
  grant_connected("GEMPTIED");
  ASSERT_TRUE(entry_renewed(mac_)) << session->output();
  for (const auto& flush : {std::vector<std::string>{"flush", "chain", "inet", "quillet", "forward"},
                            std::vector<std::string>{"flush", "table", "inet", "quillet"}}) {
    emptied_and_repaired(flush, REPAIRS, chains, mac_, *portal_, *session);
    if (HasFatalFailure()) return;
  }
  expect_billed_within_the_set("grant's rules emptied inside four times", "GEMPTIED", mac_, meter, 2 * REPAIRS,
                               *session);
}

// The forward chain emptied inside while every load of the rule file is
// refused for 30 s (a busy nft), the phone keeping its set entry: the
// portal's watch asks for a load every 10 s, each refused after its loss
// records, and the session service's passes renew the entry and bill the
// grant in between. Each second out is given back once: the grant loses
// no more than the time the rules did not run, and the time before the
// flush since the watch last found them running (its period less the time
// it took to find them changed).
TEST_F(SessionRestart, ALoadRefusedForAWhileGivesAGrantBackOnlyTheTimeOut) {
  constexpr auto REFUSED = 30s;
  constexpr double WATCH_S = 10;
  constexpr const char* FOUND_CHANGED = "the kernel does not run the rule file as loaded";
  const std::string dir = testkit::scratch_dir() + "/refused-load";
  std::filesystem::create_directories(dir);
  box_fixture::wrap_tool("/usr/sbin/nft", "[ \"$*\" = '-f -' ] && [ -e " + dir + "/armed ] || return 0\n"
                                          "cat > " + dir + "/script.$$ && exec < " + dir + "/script.$$\n"
                                          "grep -q '^flush ruleset' " + dir + "/script.$$ || return 0\n"
                                          "echo refused >> " + dir + "/refusals\n"
                                          "echo 'Error: Could not process rule: Device or resource busy' >&2\n"
                                          "exit 1");
  auto session = start_session();
  ASSERT_TRUE(wait_until(rules_running, 30s)) << portal_->output();
  const LoadedChains chains;
  // Ten minutes used before: what is given back beyond this stretch's
  // seconds shows.
  constexpr std::int64_t USED_BEFORE_S = 600;
  sql("INSERT INTO client_grants (vlan, ros_id, name, status, limit_uptime_s, used_s, created_at, updated_at) "
      "VALUES (10, '*GREFUSED', 'GREFUSED', 'paused', 3600, ?, ?, ?)",
      {USED_BEFORE_S, clock::now(), clock::now()});
  OnlineMeter meter(mac_, [&] { return chains.running(); });
  ASSERT_EQ(connect("GREFUSED").status, 200);
  ASSERT_TRUE(entry_renewed(mac_)) << session->output();

  std::ofstream(dir + "/armed").put('\n');
  const std::size_t looks = testkit::occurrences(portal_->output(), FOUND_CHANGED);
  const auto flushed = Steady::now();
  ASSERT_TRUE(command::run({"/usr/sbin/nft", "flush", "chain", "inet", "quillet", "forward"}, 10s).ok());
  ASSERT_TRUE(wait_until([&] { return testkit::occurrences(portal_->output(), FOUND_CHANGED) > looks; }))
      << portal_->output();
  const double found_after_s = std::chrono::duration<double>(Steady::now() - flushed).count();
  std::this_thread::sleep_until(flushed + REFUSED);
  std::filesystem::remove(dir + "/armed");
  EXPECT_TRUE(wait_until([&] { return chains.running() && in_set(mac_); }, 30s))
      << portal_->output() << session->output();
  EXPECT_EQ(rendered_chains(), chains.listed);
  std::ifstream refusals(dir + "/refusals");
  const auto refused = std::count(std::istreambuf_iterator<char>(refusals), {}, '\n');
  EXPECT_GE(refused, 2) << portal_->output();
  EXPECT_EQ(logout().status, 200);
  EXPECT_TRUE(wait_until([&] { return !in_set(mac_); }, 10s));
  meter.stop();
  const std::int64_t billed = grant_used_s("GREFUSED") - USED_BEFORE_S;
  std::cout << "loads refused for 30 s, " << refused << " times: online with the rules running " << meter.lower_s()
            << " to " << meter.upper_s() << " s, billed " << billed << " s; the flush found after " << found_after_s
            << " s\n";
  EXPECT_LE(billed, meter.upper_s() + 3) << portal_->output() << session->output();
  const double before_flush_s = std::max(0.0, WATCH_S + 1 - found_after_s);
  EXPECT_GE(billed, meter.lower_s() - before_flush_s - PASS_S) << portal_->output() << session->output();
}

// A box updated from the previous release: its database has the older
// schema, and the portal and the session program start on it at the same
// moment, before the coin service ever runs. Both bring the schema up to
// date (one of them waits for the other), a phone connects, and its
// minutes are billed until its voucher ends.
class PreviousReleaseBox : public SessionRestart {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    std::filesystem::remove(db::STATE_DB_PATH);
    auto conn = db::open_db(false);
    conn->executescript("PRAGMA journal_mode=WAL");
    conn->executescript(testkit::PREVIOUS_RELEASE_SCHEMA_SQL);
    conn->execute("INSERT INTO schema_version(version) VALUES (2)");
    conn->commit();
    conn->close();
    prepare_box(minute_s_);
  }
};

// A box updated from the last release (every table of the rule file
// already in the kernel) whose new portal's first load of this release's
// rules fails, as a busy or timed-out nft does: its next start, or a
// SIGHUP, loads them, the customer networks' IPv6 dropped and the output
// chain in place.
TEST_F(PreviousReleaseBox, AFailedFirstLoadOfThisReleasesRulesIsTriedAgain) {
  const std::string dir = testkit::scratch_dir() + "/first-load";
  std::filesystem::create_directories(dir);
  box_fixture::wrap_tool("/usr/sbin/nft", "[ \"$*\" = '-f -' ] && [ -e " + dir + "/armed ] || return 0\n"
                                          "cat > " + dir + "/script.$$ && exec < " + dir + "/script.$$\n"
                                          "grep -q '^flush ruleset' " + dir + "/script.$$ || return 0\n"
                                          "rm -f " + dir + "/armed\n"
                                          "echo 'Error: Could not process rule: Device or resource busy' >&2\n"
                                          "exit 1");
  const auto new_rules_running = [] {
    const std::string live = box_fixture::nft({"list", "ruleset"});
    return live.find("meta nfproto ipv6 drop") != std::string::npos &&
           live.find("chain output") != std::string::npos;
  };
  for (const bool sighup : {false, true}) {
    SCOPED_TRACE(sighup ? "then a SIGHUP" : "then a second start");
    std::ofstream(fw_conf::MANAGED_PATH) << testkit::rules_before_output_chain();
    ASSERT_TRUE(command::run({"/usr/sbin/nft", "-f", fw_conf::MANAGED_PATH}, 10s).ok());
    std::ofstream(dir + "/armed").put('\n');
    start_portal(portal_);
    ASSERT_FALSE(std::filesystem::exists(dir + "/armed")) << portal_->output();
    EXPECT_FALSE(new_rules_running());
    if (sighup) {
      portal_->signal(SIGHUP);
    } else {
      portal_->stop();
      start_portal(portal_);
    }
    EXPECT_TRUE(wait_until(new_rules_running, 30s)) << portal_->output();
    portal_->stop();
  }
}

TEST_F(PreviousReleaseBox, PortalAndSessionWorkBeforeTheCoinServiceStarts) {
  sold("UPDATED", MINUTES);
  auto session = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_SESSION_PROGRAM));
  start_portal(portal_);
  ASSERT_TRUE(session->wait_for("presence/pause pass every 5s; billing every 30s")) << session->output();
  mac_ = phone_mac();

  OnlineMeter meter(mac_);
  const Http answer = connect("UPDATED");
  EXPECT_EQ(answer.status, 200) << answer.body.dump() << portal_->output();
  expect_paid_time_online("previous release's database", served("UPDATED", meter, *session), PAID_S);
  for (const auto* program : {portal_.get(), session.get()}) {
    const std::string out = program->output();
    for (const char* failure : {"upgrade failed", "no such column", "tick failure", "ADD present_at_ms failed"})
      EXPECT_EQ(out.find(failure), std::string::npos) << failure << "\n" << out;
  }
  for (const char* upgrade : {"schema migration: ALTER TABLE vouchers ADD COLUMN present_at_ms",
                              "schema migration: ALTER TABLE client_grants ADD COLUMN present_at_ms"})
    EXPECT_EQ(testkit::occurrences(portal_->output() + session->output(), upgrade), 1u) << upgrade;
}

// A box updated with a customer online: the previous release's database
// and its rule file on disk and in the kernel, the phone's code running
// and its MAC in the set. The new portal and session program start as the
// package's restart starts them, or after a reboot has loaded that rule
// file again (the set empty). Afterwards the box runs this release's rule
// file, the phone is in the set, and an ARP payload of the phone's that
// names another customer's MAC does not make the box take its address for
// that MAC.
TEST_F(PreviousReleaseBox, TheServicesLoadThisReleasesRuleFileAndKeepTheCustomersAccess) {
  const std::string ABSENT_MAC = "02:00:00:00:07:31", PHONE_IP = "10.0.10.25";
  for (const bool rebooted : {false, true}) {
    SCOPED_TRACE(rebooted ? "after a reboot" : "restarted in place");
    const std::string code = rebooted ? "UPDBOOT" : "UPDPLACE";
    mac_ = phone_mac();
    std::ofstream("/etc/nftables.conf") << testkit::PREVIOUS_RELEASE_RULES;
    ASSERT_TRUE(command::run({"/usr/sbin/nft", "-f", "/etc/nftables.conf"}, 10s).ok());
    // The phone's code, and the code of a customer who has left.
    sql("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, first_used_at, last_seen_at, "
        "expires_at, status, source, paid_pesos, paid_coins, client_ip) "
        "VALUES (?, ?, 30, 1440, ?, ?, ?, ?, 'active', 'vend', 5, 5, ?), "
        "       (?, ?, 30, 1440, ?, ?, ?, ?, 'active', 'vend', 5, 5, '10.0.10.31')",
        {code, mac_, clock::now(), clock::now(), clock::now(), clock::now() + 3600, PHONE_IP, code + "X", ABSENT_MAC,
         clock::now(), clock::now(), clock::now(), clock::now() + 3600});
    if (!rebooted) fw_rules::add_authorized_mac(mac_, 300);
    ASSERT_NE(box_fixture::nft({"list", "table", "inet", "quillet"}), "");
    ASSERT_EQ(box_fixture::nft({"list", "table", "arp", "quillet"}), "");

    auto session = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_SESSION_PROGRAM));
    start_portal(portal_);
    ASSERT_TRUE(session->wait_for("presence/pause pass every 5s; billing every 30s")) << session->output();
    EXPECT_TRUE(wait_until([] { return box_fixture::nft({"list", "table", "arp", "quillet"}) != ""; }, 60s))
        << portal_->output();
    EXPECT_TRUE(wait_until([&] { return in_set(mac_); })) << portal_->output() << session->output();
    EXPECT_EQ(status(code), "active");

    // The box's entry for the phone's address made from the payload alone.
    ASSERT_TRUE(command::run({"/usr/sbin/ip", "neigh", "del", PHONE_IP, "dev", "eth1"}, 10s).ok());
    testkit::send_arp_request("phone", "phone0", mac_, ABSENT_MAC, PHONE_IP, "10.0.10.1");
    EXPECT_TRUE(wait_until([&] { return fw_rules::lookup_mac_for_ip(PHONE_IP, "eth1").has_value(); }));
    EXPECT_EQ(fw_rules::lookup_mac_for_ip(PHONE_IP, "eth1").value_or(""), mac_);

    session->stop();
    portal_->stop();
    sql("UPDATE vouchers SET status = 'expired'");
  }
}

}  // namespace
}  // namespace quillet
