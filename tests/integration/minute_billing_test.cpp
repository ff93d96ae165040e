// A phone's minutes as the real portal program serves them: paused,
// resumed and connected again, billed by the real session program, and
// session passes that meet the portal's connects and logouts.
#include <gtest/gtest.h>

#include <iostream>

#include "phone_box.h"
#include "session/leases.h"
#include "session/voucher_pass.h"

namespace quillet {
namespace {

using namespace phone_box;

class MinuteBilling : public PhoneOnTheBox {
 protected:
  void TearDown() override {
    quillet_session::_between_read_and_write = nullptr;
    quillet_session::_after_commit = nullptr;
  }
};

// A phone uses its three paid minutes in short stretches: paused and
// resumed every few seconds, or its code typed again while connected. Every
// second it is let through counts towards its minutes: it is online no
// longer than it paid for plus one pass (the pass that notices the last
// minute's end may come that late, and runs for a while), and no shorter
// than it paid for less a second.
TEST_F(MinuteBilling, EverySecondOnlineCountsAcrossPausesAndConnects) {
  enum class Loop { PauseAndResume, ConnectAgain };
  struct Case {
    const char* what;
    Loop loop;
    std::string code;
    std::chrono::seconds online;
  };
  const Case cases[] = {
      {"paused after 4 s, resumed 1 s later", Loop::PauseAndResume, "LOOPPAUSE", 4s},
      {"code typed again every 2 s", Loop::ConnectAgain, "LOOPAGAIN", 2s},
  };
  constexpr std::int64_t MINUTES = 3;
  constexpr double PAID_S = MINUTES * MINUTE_S;
  RunningProgram session(testkit::build_path(QUILLET_SESSION_PROGRAM));
  ASSERT_TRUE(session.wait_for("presence/pause pass every 5s; billing every 10s")) << session.output();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sold(c.code, MINUTES);
    OnlineMeter meter(mac_);
    // Free time would keep the loop going: it stops well past the paid time.
    const auto give_up = Steady::now() + std::chrono::seconds(static_cast<int>(PAID_S) + 40);
    int connects = 0;
    while (Steady::now() < give_up) {
      const Http answer = connect(c.code);
      if (answer.status != 200) break;
      ++connects;
      wait_until([&] { return status(c.code) == "expired"; }, c.online);
      if (c.loop == Loop::PauseAndResume) {
        logout();
        std::this_thread::sleep_for(1s);
      }
    }
    const bool ended = wait_until([&] { return status(c.code) == "expired" && !in_set(mac_); }, 30s);
    meter.stop();
    std::cout << c.what << ": online " << meter.lower_s() << " to " << meter.upper_s() << " s, paid " << PAID_S
              << " s, billed " << column(c.code, "minutes_used").as_int().value_or(0) * MINUTE_S << " s, " << connects
              << " connects\n";
    EXPECT_TRUE(ended) << status(c.code) << session.output();
    EXPECT_EQ(column(c.code, "minutes_used"), db::Value(MINUTES));
    EXPECT_LE(meter.lower_s(), PAID_S + PASS_S + PASS_RUN_S);
    EXPECT_GE(meter.upper_s(), PAID_S - 1);
    EXPECT_GT(connects, static_cast<int>(MINUTES)) << "each minute was served in several stretches";
  }
}

// The wall clock steps an hour either way while a phone is online (a board
// without a real-time clock correcting its time), and at once the customer
// logs out, types a second code or types the same code again; the session
// service passes on meanwhile, then the customer leaves. The portal and
// the session service see the same stepped clock. The phone is billed the
// time it was online, no second more and none less.
TEST_F(MinuteBilling, AWallClockStepBillsOnlyTheTimeServed) {
  enum class Then { Logout, SecondCode, SameCode };
  struct Case {
    const char* what;
    std::int64_t step_s;
    Then then;
  };
  const Case cases[] = {
      {"+1 h, then a logout", 3600, Then::Logout},     {"-1 h, then a logout", -3600, Then::Logout},
      {"+1 h, then a second code", 3600, Then::SecondCode}, {"-1 h, then a second code", -3600, Then::SecondCode},
      {"+1 h, then the same code", 3600, Then::SameCode},   {"-1 h, then the same code", -3600, Then::SameCode},
  };
  testkit::WallShift wall;
  portal_.reset();
  portal_ = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_PORTAL_PROGRAM), wall.env());
  ASSERT_TRUE(wait_until([&] { return portal_->output().find("active grants") != std::string::npos; }, 120s))
      << portal_->output();
  RunningProgram session(testkit::build_path(QUILLET_SESSION_PROGRAM), wall.env());
  ASSERT_TRUE(session.wait_for("presence/pause pass every 5s; billing every 10s")) << session.output();
  const auto billed_s = [](const std::string& code) {
    return column(code, "minutes_used").as_int().value_or(0) * MINUTE_S +
           column(code, "minute_served_ms").as_int().value_or(0) / 1000.0;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string first = "STEP" + std::to_string(++n), second = first + "B";
    // On the shelf for days, whatever the services' clock says.
    for (const auto& code : {first, second})
      sql("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source, "
          "paid_pesos, paid_coins) VALUES (?, '', 60, 1440, ?, ?, 'pending', 'vend', 5, 5)",
          {code, clock::now(), clock::now() + 5 * 86400});
    OnlineMeter meter(mac_);
    ASSERT_EQ(connect(first).status, 200);
    std::this_thread::sleep_for(3s);
    wall.step(c.step_s);
    const std::string again = c.then == Then::SecondCode ? second : first;
    const Http answer = c.then == Then::Logout ? logout() : connect(again);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    // A pass or two of the session service after the step, then the
    // customer leaves.
    std::this_thread::sleep_for(std::chrono::seconds(PASS_S + 1));
    EXPECT_EQ(logout().status, 200);
    EXPECT_TRUE(wait_until([&] { return !in_set(mac_); }, 10s));
    meter.stop();
    const double billed = billed_s(first) + billed_s(second);
    std::cout << c.what << ": online " << meter.lower_s() << " to " << meter.upper_s() << " s, billed " << billed
              << " s\n";
    EXPECT_LE(billed, meter.upper_s() + 1) << session.output();
    // Nor is a second of it given away.
    EXPECT_GE(billed, meter.lower_s() - 1) << session.output();
  }
}

// The phone's set entry lost 2 s into its code (deleted by hand, as any
// lost entry), and 5 s later, before any session pass could find it, the
// customer types the code again or pauses it; a retyped code is paused 2 s
// after. The 5 s out are not billed, as a pass that found the loss would
// not bill them: the code is billed no more than the phone's seconds in
// the set, and gives away at most the seconds since its last renewal (its
// admission here) before the loss.
TEST_F(MinuteBilling, ACodeTypedAgainOrPausedAfterItsEntryWentIsNotBilledTheGap) {
  struct Case {
    const char* what;
    std::string code;
    bool grant;
    bool typed_again;
  };
  const Case cases[] = {
      {"a voucher typed again", "GAPAGAIN", false, true},
      {"a voucher paused", "GAPPAUSE", false, false},
      {"a grant typed again", "GAPGRANT", true, true},
  };
  constexpr auto BEFORE_LOSS = 2s, OUT = 5s;
  const auto billed_s = [](const Case& c) -> double {
    if (c.grant)
      return db::open_db(true)
          ->execute("SELECT used_s FROM client_grants WHERE name = ?", {c.code})
          .fetchone()
          ->get_int("used_s")
          .value_or(-1);
    return column(c.code, "minutes_used").as_int().value_or(0) * MINUTE_S +
           column(c.code, "minute_served_ms").as_int().value_or(0) / 1000.0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.grant)
      sql("INSERT INTO client_grants (vlan, ros_id, name, status, limit_uptime_s, created_at, updated_at) "
          "VALUES (10, ?, ?, 'idle', 3600, ?, ?)",
          {"*" + c.code, c.code, clock::now(), clock::now()});
    else
      sold(c.code, 60);
    // The seconds in the set before the loss: on a loaded machine the
    // connect's answer comes later than the admission.
    OnlineMeter meter(mac_), before_loss(mac_);
    ASSERT_EQ(connect(c.code).status, 200);
    std::this_thread::sleep_for(BEFORE_LOSS);
    fw_rules::remove_authorized_mac(mac_);
    before_loss.stop();
    std::this_thread::sleep_for(OUT);
    if (c.typed_again) {
      const Http again = connect(c.code);
      EXPECT_EQ(again.status, 200) << again.body.dump();
      EXPECT_TRUE(in_set(mac_));
      std::this_thread::sleep_for(2s);
    }
    const Http paused = logout();
    EXPECT_EQ(paused.status, 200) << paused.body.dump();
    EXPECT_FALSE(in_set(mac_));
    meter.stop();
    const double billed = billed_s(c);
    std::cout << c.what << " " << OUT.count() << " s after its entry went: in the set " << meter.lower_s() << " to "
              << meter.upper_s() << " s (before the loss up to " << before_loss.upper_s() << " s), billed " << billed
              << " s\n";
    EXPECT_LE(billed, meter.upper_s() + 1) << portal_->output();
    // A grant is billed in whole seconds, each stretch's rounded.
    EXPECT_GE(billed, meter.lower_s() - before_loss.upper_s() - (c.grant ? 2 : 1)) << portal_->output();
  }
}

// A phone connects while a session pass is under way: after the pass read
// its rows and presence and before it writes, or after its commit and
// before its data-plane steps, round after round. The pass never judges
// the voucher's row apart from its set entry, so the phone is never paused
// and keeps its entry.
TEST_F(MinuteBilling, AConnectDuringAPassIsNeverPaused) {
  sold("DURING", 60);
  ASSERT_EQ(connect("DURING").status, 200);
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(logout().body.value("vouchers_paused", -1), 1);
    Http answer;
    auto& moment = round % 2 ? quillet_session::_between_read_and_write : quillet_session::_after_commit;
    moment = [&] { answer = connect("DURING"); };
    quillet_session::tick(false, MINUTE_S);
    moment = nullptr;
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(status("DURING"), "active");
    EXPECT_TRUE(in_set(mac_));

    // The next pass finds the phone as the connect left it.
    quillet_session::tick(false, MINUTE_S);
    EXPECT_EQ(status("DURING"), "active");
    EXPECT_TRUE(in_set(mac_));
  }
}

// The customer logs out while a session pass is under way (after its
// readings, or after its commit): the logout pauses the voucher as the
// customer's own pause, the pass neither resumes nor re-admits it, and the
// login page does not bring it back.
TEST_F(MinuteBilling, APassDuringALogoutNeverUndoesTheCustomersPause) {
  sold("LOGOUT", 60);
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(connect("LOGOUT").status, 200);
    Http answer;
    auto& moment = round % 2 ? quillet_session::_between_read_and_write : quillet_session::_after_commit;
    moment = [&] { answer = logout(); };
    quillet_session::tick(false, MINUTE_S);
    moment = nullptr;

    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.value("vouchers_paused", -1), 1);
    EXPECT_EQ(status("LOGOUT"), "paused");
    EXPECT_EQ(column("LOGOUT", "manual_pause"), db::Value(1));
    EXPECT_FALSE(in_set(mac_));
    phone("GET", "/login");
    quillet_session::tick(false, MINUTE_S);
    EXPECT_EQ(status("LOGOUT"), "paused");
    EXPECT_FALSE(in_set(mac_));
  }
}

// While a connect's shaping waits on a slow tc, no transaction is open:
// another service writes at once, and a session pass that ends four
// vouchers of other devices runs whole. The connect answers 200 and the
// next pass finds the phone as it left it.
TEST_F(MinuteBilling, ASlowFirewallHoldsUpNoWriterAndNoPass) {
  for (int i = 1; i <= 4; ++i)
    sql("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, first_used_at, last_seen_at, "
        "expires_at, status, source, paid_pesos, paid_coins, client_ip) "
        "VALUES (?, ?, 60, 60, ?, ?, ?, ?, 'active', 'vend', 5, 5, ?)",
        {"ENDING" + std::to_string(i), "02:00:00:00:00:0" + std::to_string(i), clock::now() - 600,
         clock::now() - 600, clock::now() - 5, clock::now() - 1, "10.0.10.10" + std::to_string(i)});
  sold("SLOW", 60);
  HeldTool tc("/usr/sbin/tc", "class replace");
  Http answer;
  std::thread connecting([&] { answer = connect("SLOW"); });
  ASSERT_TRUE(tc.reached());
  EXPECT_TRUE(box_fixture::writes_at_once());
  EXPECT_NO_THROW(quillet_session::tick(true, MINUTE_S));
  tc.release();
  connecting.join();

  EXPECT_EQ(answer.status, 200) << answer.body.dump();
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(status("ENDING" + std::to_string(i)), "expired");
  quillet_session::tick(false, MINUTE_S);
  EXPECT_EQ(status("SLOW"), "active");
  EXPECT_TRUE(in_set(mac_));
}

// A second device on the phone's link, with a MAC of its own, in namespace
// "laptop" at 10.0.10.26; its MAC.
std::string laptop_on_the_lan() {
  testkit::make_peer_netns("laptop");
  for (const command::Argv& argv :
       {command::Argv{"/usr/sbin/ip", "-n", "phone", "link", "add", "link", "phone0", "name", "laptop0", "type",
                      "macvlan"},
        command::Argv{"/usr/sbin/ip", "-n", "phone", "link", "set", "laptop0", "netns", "laptop"},
        command::Argv{"/usr/sbin/ip", "-n", "laptop", "addr", "add", "10.0.10.26/24", "dev", "laptop0"},
        command::Argv{"/usr/sbin/ip", "-n", "laptop", "link", "set", "laptop0", "up"}}) {
    const auto r = command::run(argv, 10s);
    EXPECT_TRUE(r.ok()) << r.err;
  }
  const auto r = command::run({"/usr/sbin/ip", "-n", "laptop", "-j", "link", "show", "laptop0"}, 5s);
  return nlohmann::json::parse(r.out)[0]["address"].get<std::string>();
}

// What the phone's slow connect met while its set entry was held: the
// laptop's connect, the phone's probe and login page and its two logouts.
struct SlowConnect {
  bool outlasted = false;  // the held nft let itself go before all was seen
  bool other_reached_nft = false;
  Http connected, other, probe, login;
  Http logouts[2];
  int first = -1;  // the logout answered while the nft was held
  bool both_answered = false;
};

// The phone connects code with its set entry held (by nft) until the
// laptop's connect of other_code has run its own nft, the phone's probe
// and login page are answered and one of its two logouts is.
SlowConnect slow_connect(const HeldTool& nft, const std::string& code, const std::string& laptop,
                         const std::string& other_code) {
  SlowConnect seen;
  nft.hold_again();
  std::thread connecting([&] { seen.connected = connect(code); });
  EXPECT_TRUE(nft.reached());
  std::atomic<bool> answered[2] = {false, false};
  std::thread leaving[2];
  for (int i = 0; i < 2; ++i)
    leaving[i] = std::thread([&, i] {
      seen.logouts[i] = logout();
      answered[i] = true;
    });
  std::thread other([&] { seen.other = connect(other_code, "laptop"); });
  seen.probe = phone("GET", "/generate_204");
  seen.login = phone("GET", "/login");
  seen.other_reached_nft =
      wait_until([&] { return nft.ran_with("add element inet quillet authorized_macs { " + laptop); }, 10s);
  if (wait_until([&] { return answered[0] || answered[1]; }, 10s)) seen.first = answered[0] ? 0 : 1;
  seen.both_answered = answered[0] && answered[1];
  seen.outlasted = nft.outlasted();
  nft.release();
  connecting.join();
  other.join();
  for (auto& t : leaving) t.join();
  return seen;
}

// A connect whose firewall step waits on a slow tool holds up only that
// device's changes: meanwhile another device's connect gets to its own
// firewall step, and the phone's captive probe and login page are
// answered. Of the phone's two logouts one waits its turn and the other is
// answered at once, so the logout comes after the connect's steps, and the
// phone ends paused and out of the set. The held nft is let go once all
// that is seen; should it have let itself go first (before the portal's
// runner would time it out) on a busy machine, the round proves nothing
// and is played again with fresh codes.
TEST_F(MinuteBilling, ASlowConnectHoldsUpOnlyItsOwnDevicesChanges) {
  const std::string laptop = laptop_on_the_lan();
  const HeldTool nft("/usr/sbin/nft", "add element inet quillet authorized_macs { " + mac_);
  for (int round = 1; round <= 5; ++round) {
    const std::string code = "TURNS" + std::to_string(round), other_code = "LAPTOP" + std::to_string(round);
    sold(code, 60);
    sold(other_code, 60);
    const SlowConnect seen = slow_connect(nft, code, laptop, other_code);
    if (seen.outlasted) {
      std::cout << "round " << round << ": the held nft let itself go first; played again\n";
      continue;
    }
    EXPECT_TRUE(seen.other_reached_nft);
    EXPECT_EQ(seen.probe.status, 302);
    EXPECT_EQ(seen.login.status, 302);  // to /status: the row is active
    ASSERT_NE(seen.first, -1) << "neither logout was answered while the connect waited";
    EXPECT_FALSE(seen.both_answered);
    const Http& at_once = seen.logouts[seen.first];
    const Http& waited = seen.logouts[1 - seen.first];
    EXPECT_EQ(at_once.status, 409) << at_once.body.dump();
    EXPECT_EQ(at_once.body.value("error", ""), "Still working on your last request. Try again in a moment.");
    EXPECT_EQ(seen.connected.status, 200) << seen.connected.body.dump();
    EXPECT_EQ(waited.status, 200) << waited.body.dump();
    EXPECT_EQ(waited.body.value("vouchers_paused", -1), 1);
    EXPECT_EQ(status(code), "paused");
    EXPECT_FALSE(in_set(mac_));
    EXPECT_EQ(seen.other.status, 200) << seen.other.body.dump();
    EXPECT_EQ(status(other_code), "active");
    EXPECT_TRUE(in_set(laptop));
    return;
  }
  FAIL() << "in every round the held nft let itself go before all of it was seen";
}

// The portal is killed at each step of a connect and of a logout (its held
// tool run killed with it). One pass later the phone is in the set exactly
// when an active row holds it: nothing free beyond that pass, and the
// customer's pause is never undone.
TEST_F(MinuteBilling, AKilledPortalLeavesTheSetToTheNextPass) {
  struct Step {
    const char* what;
    std::string tool;
    std::string match;
    bool logout;
  };
  const Step steps[] = {
      {"connect, letting the phone through", "/usr/sbin/nft", "add element", false},
      {"connect, shaping", "/usr/sbin/tc", "class replace", false},
      {"logout, taking the phone out", "/usr/sbin/nft", "delete element", true},
      {"logout, unshaping", "/usr/sbin/tc", "class del", true},
  };
  sold("KILLED", 60);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.logout) {
      ASSERT_EQ(connect("KILLED").status, 200);
    }
    {
      HeldTool held(step.tool, step.match);
      std::thread request([&] { step.logout ? logout() : connect("KILLED"); });
      ASSERT_TRUE(held.reached());
      portal_->signal(SIGKILL);
      request.join();
      held.kill_held();
    }
    quillet_session::tick(false, MINUTE_S);
    EXPECT_EQ(in_set(mac_), status("KILLED") == "active") << status("KILLED");
    if (step.logout) {
      EXPECT_EQ(status("KILLED"), "paused");
      EXPECT_EQ(column("KILLED", "manual_pause"), db::Value(1));
    }
    start_portal(portal_);
    if (step.logout) {
      phone("GET", "/login");
      EXPECT_EQ(status("KILLED"), "paused");
    } else if (status("KILLED") == "active") {
      ASSERT_EQ(logout().status, 200);
    }
  }
}

// The session service is killed once its pass has ended a voucher and while
// it takes the device out (the removal killed with it): the ending stands,
// nothing is billed again, and the next pass takes out the entry no row
// holds.
TEST_F(MinuteBilling, AKilledPassNeverBringsAnEndedVoucherBack) {
  sold("ENDS", 60);
  ASSERT_EQ(connect("ENDS").status, 200);
  sql("UPDATE vouchers SET expires_at = ? WHERE code = 'ENDS'", {clock::now()});
  const db::Value used = column("ENDS", "minutes_used");
  {
    HeldTool held("/usr/sbin/nft", "delete element");
    RunningProgram session(testkit::build_path(QUILLET_SESSION_PROGRAM));
    ASSERT_TRUE(held.reached()) << session.output();
    session.signal(SIGKILL);
    session.wait();
    held.kill_held();
  }
  EXPECT_EQ(status("ENDS"), "expired");
  EXPECT_TRUE(in_set(mac_));
  quillet_session::tick(true, MINUTE_S);
  EXPECT_EQ(status("ENDS"), "expired");
  EXPECT_EQ(column("ENDS", "minutes_used"), used);
  EXPECT_FALSE(in_set(mac_));
}

// ---- One code per device ----------------------------------------------------

class OneCodePerDevice : public MinuteBilling {
 protected:
  // The codes active on the phone, vouchers and grants.
  std::vector<std::string> running() const {
    std::vector<std::string> out;
    for (const auto& row : db::open_db(true)
                               ->execute("SELECT code FROM vouchers WHERE mac = ? AND status = 'active' UNION ALL "
                                         "SELECT name FROM client_grants WHERE lower(mac) = ? AND status = 'active'",
                                         {mac_, mac_})
                               .fetchall())
      out.push_back(row.get_text("code").value_or(""));
    return out;
  }
  // A code of the phone's that the session service paused for absence.
  void paused_for_absence(const std::string& code) {
    sql("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, first_used_at, last_seen_at, "
        "expires_at, status, source, paid_pesos, paid_coins, manual_pause) "
        "VALUES (?, ?, 60, 1440, ?, ?, ?, ?, 'paused', 'vend', 5, 5, 0)",
        {code, mac_, clock::now() - 600, clock::now() - 600, clock::now() - 60, clock::now() + 3600});
  }
  // Whether the phone has a connection to the portal open.
  static bool phone_connected() {
    const auto r = command::run({"ip", "netns", "exec", "phone", "ss", "-Htn", "state", "established", "dst",
                                 "10.0.10.1"},
                                5s);
    return r.ok() && !r.out.empty();
  }
};

// The phone connects a new code while another writer holds the database's
// write lock, and opens the login page meanwhile: the page does not bring
// back the code paused for absence beside the one being connected. Which
// of the two gets the lock first, one code runs.
TEST_F(OneCodePerDevice, TheLoginPageDuringAConnectLeavesOneCodeRunning) {
  paused_for_absence("AWAY");
  sold("NEW", 60);
  Http connected, login;
  std::atomic<bool> login_answered = false;
  {
    auto held = db::open_db(false);
    held->executescript("BEGIN IMMEDIATE");
    std::thread connecting([&] { connected = connect("NEW"); });
    ASSERT_TRUE(wait_until(phone_connected, 10s));
    std::thread page([&] {
      login = phone("GET", "/login");
      login_answered = true;
    });
    // The page does not wait behind the connect; should it have come first,
    // it is the connect that waits, and the end is the same.
    wait_until([&] { return login_answered.load(); }, 10s);
    held->commit();
    connecting.join();
    page.join();
  }
  EXPECT_EQ(connected.status, 200) << connected.body.dump();
  EXPECT_EQ(running(), std::vector<std::string>{"NEW"});
  EXPECT_EQ(status("AWAY"), "paused");
  quillet_session::tick(false, MINUTE_S);
  EXPECT_EQ(running(), std::vector<std::string>{"NEW"});
  EXPECT_TRUE(in_set(mac_));
}

// A second code whose set entry the firewall refuses: every row the connect
// changed is put back, the running code with them, so the phone keeps the
// time it had and the next pass keeps it in the set.
TEST_F(OneCodePerDevice, ARefusedSecondCodeLeavesTheRunningOneRunning) {
  const std::string refusing = testkit::scratch_dir() + "/refuse-nft";
  box_fixture::wrap_tool("/usr/sbin/nft", "[ -e " + refusing +
                                              " ] && [ \"$1 $2\" = 'add element' ] && "
                                              "{ echo 'Error: refused' >&2; exit 1; }");
  for (const bool grant : {false, true}) {
    SCOPED_TRACE(grant ? "a grant" : "a voucher");
    sql("DELETE FROM vouchers");
    sql("DELETE FROM client_grants");
    sold("FIRST", 60);
    ASSERT_EQ(connect("FIRST").status, 200);
    sold("SECOND", 60);
    sql("INSERT INTO client_grants (vlan, ros_id, name, status, limit_uptime_s, created_at, updated_at) "
        "VALUES (10, '*1', 'GRANT2', 'idle', 3600, ?, ?)",
        {clock::now(), clock::now()});
    const auto first_before = db::open_db(true)->execute("SELECT * FROM vouchers WHERE code='FIRST'").fetchone();
    std::ofstream(refusing).put('\n');

    const Http refused = connect(grant ? "GRANT2" : "SECOND");
    std::filesystem::remove(refusing);

    EXPECT_EQ(refused.status, 500) << refused.body.dump();
    EXPECT_EQ(refused.body.value("error", ""), "could not authorize device");
    EXPECT_EQ(running(), std::vector<std::string>{"FIRST"});
    EXPECT_EQ(column("FIRST", "manual_pause"), db::Value(0));
    EXPECT_EQ(column("FIRST", "minute_began_ms"), (*first_before)["minute_began_ms"]);
    EXPECT_EQ(status("SECOND"), "pending");
    EXPECT_EQ(client_grants::get_grant_by_name(10, "GRANT2")->status, "idle");
    quillet_session::tick(false, MINUTE_S);
    EXPECT_EQ(status("FIRST"), "active");
    EXPECT_TRUE(in_set(mac_));
  }
}

// After the customer's own pause nothing starts until they tap: not the
// code they paused, and not one bought and never connected.
TEST_F(OneCodePerDevice, APauseThenTheLoginPageStartsNothing) {
  // A purchase the box finished while the phone's page was away.
  sql("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source, "
      "paid_pesos, paid_coins) VALUES ('BOUGHT', ?, 60, 1440, ?, ?, 'pending', 'vend', 5, 5)",
      {mac_, clock::now() - 60, clock::now() + 3600});
  sold("USED", 60);
  ASSERT_EQ(connect("USED").status, 200);
  ASSERT_EQ(logout().body.value("vouchers_paused", -1), 1);

  const Http login = phone("GET", "/login");

  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(running(), std::vector<std::string>{});
  EXPECT_EQ(status("BOUGHT"), "pending");
  EXPECT_EQ(status("USED"), "paused");
  EXPECT_FALSE(in_set(mac_));
}

// A code paused for absence before a reboot, whose stamp is on that boot's
// span clock: earlier than this boot's start, or later than anything of
// this boot where this boot's clock was placed lower. The customer pauses
// their own code in this boot: the login page brings neither back.
TEST_F(OneCodePerDevice, APauseOfAnEarlierBootNeverOutranksTheCustomersOwn) {
  struct Case {
    const char* what;
    std::int64_t stamp;
  };
  const std::int64_t boot_s = clock::span_boot_ms() / 1000;
  const Case cases[] = {
      {"an earlier boot whose clock ran an hour ahead of this one's", clock::span_now() + 3600},
      {"an earlier boot before this one began", boot_s - 600},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string away = "AWAY" + std::to_string(++n), own = "OWN" + std::to_string(n);
    paused_for_absence(away);
    sql("UPDATE vouchers SET last_seen_at = ? WHERE code = ?", {c.stamp, away});
    sold(own, 60);
    ASSERT_EQ(connect(own).status, 200);
    ASSERT_EQ(logout().body.value("vouchers_paused", -1), 1);

    const Http login = phone("GET", "/login");

    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(running(), std::vector<std::string>{});
    EXPECT_EQ(status(away), "paused");
    EXPECT_EQ(status(own), "paused");
    EXPECT_FALSE(in_set(mac_));
    sql("DELETE FROM vouchers WHERE code = ?", {away});
  }
}

// While one change of the phone waits on a slow firewall, one more may wait
// its turn; any further change is answered at once. (The same change again
// joins the running one: the further changes here are other changes.)
TEST_F(OneCodePerDevice, AFurtherChangeOfABusyDeviceIsAnsweredAtOnce) {
  sold("BUSY", 60);
  sold("OTHER", 60);
  HeldTool nft("/usr/sbin/nft", "add element");
  Http first, second, third;
  // Which of the two was answered first: 2 or 3.
  std::atomic<int> answered = 0;
  const auto first_answered = [&](int which) {
    int none = 0;
    answered.compare_exchange_strong(none, which);
  };
  std::thread connecting([&] { first = connect("BUSY"); });
  ASSERT_TRUE(nft.reached());
  std::thread again([&] {
    second = connect("OTHER");
    first_answered(2);
  });
  std::thread leaving([&] {
    third = logout();
    first_answered(3);
  });
  // One of the two waits for its turn, the other is answered at once.
  ASSERT_TRUE(wait_until([&] { return answered != 0; }, 20s));
  const Http& at_once = answered == 2 ? second : third;
  EXPECT_EQ(at_once.status, 409) << at_once.body.dump();
  EXPECT_EQ(at_once.body.value("error", ""), "Still working on your last request. Try again in a moment.");
  nft.release();
  connecting.join();
  again.join();
  leaving.join();

  EXPECT_EQ(first.status, 200) << first.body.dump();
  // The one that waited ran in its turn: the logout paused the code, or the
  // other code took its place.
  const Http& waited = answered == 2 ? third : second;
  EXPECT_EQ(waited.status, 200) << waited.body.dump();
}

}  // namespace
}  // namespace quillet
