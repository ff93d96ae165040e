#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "api/test_client.h"
#include "api/test_fixture.h"
#include "netns.h"
#include "previous_release_schema.h"
#include "remote_units/remote_units.h"
#include "remote_units/unit_logins.h"
#include "running_program.h"
#include "sandbox.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::quillet_api::testing {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The built program with these variables on top of the test's environment.
std::unique_ptr<testkit::RunningProgram> start(const Env& env = {}) {
  for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
  auto program = std::make_unique<testkit::RunningProgram>(testkit::build_path(QUILLET_API_PROGRAM));
  for (const auto& [key, value] : env) unsetenv(key.c_str());
  return program;
}

// The exit status of a program that ended by itself.
int exit_status(testkit::RunningProgram& program) {
  const int status = program.wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether port 8728 takes connections within 5 s.
bool listening() {
  return testkit::wait_until(
      [] {
        try {
          Client::loopback();
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(5));
}

class ApiProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db();
    set_test_password();
  }
};

// The stored router-API password; no value without a row.
std::optional<std::string> stored_password() {
  const auto row = db::open_db(true)->execute("SELECT value FROM config WHERE key = 'rosapi_pass'").fetchone();
  return row ? (*row)[0].as_text() : std::nullopt;
}

void store_password(const std::optional<std::string>& password) {
  auto conn = db::open_db(false);
  conn->execute("DELETE FROM config WHERE key = 'rosapi_pass'");
  if (password) conn->execute("INSERT INTO config(key, value, updated_at) VALUES ('rosapi_pass', ?, 1)", {*password});
  conn->commit();
}

bool logs_in(const std::string& password) {
  return Client::loopback().call({"/login", std::string("=name=") + USER, "=password=" + password}) ==
         Sentences{{"!done"}};
}

const std::string MADE_OWN =
    "INFO quillet_api: api: the router API password was the factory default; made the box's own "
    "(shown with the API credentials on the admin's Network page)\n";
const std::string KEPT =
    "WARNING quillet_api: api: the router API password is still the factory default, kept because remote units "
    "use the router API; change it on the admin's Network page and on each unit\n";

// The issue of a published password: a fresh box answers the factory
// credentials with a refusal and serves a password of its own, which a
// restart keeps.
TEST_F(ApiProgram, AFreshBoxRefusesTheFactoryPasswordAndServesItsOwn) {
  store_password(std::nullopt);
  auto api = start();
  ASSERT_TRUE(api->wait_for("listening")) << api->output();
  const std::string own = stored_password().value_or("");
  EXPECT_EQ(own.size(), 16u);
  EXPECT_EQ(own.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos) << own;
  EXPECT_FALSE(logs_in(FACTORY_PASSWORD));
  EXPECT_TRUE(logs_in(own));
  api->signal(SIGTERM);
  EXPECT_EQ(exit_status(*api), 0);
  EXPECT_EQ(testkit::occurrences(api->output(), MADE_OWN), 1u) << api->output();
  EXPECT_EQ(api->output().find(own), std::string::npos) << "the password reached the log";

  auto again = start();
  ASSERT_TRUE(again->wait_for("listening")) << again->output();
  EXPECT_EQ(stored_password(), own);
  EXPECT_TRUE(logs_in(own));
  again->signal(SIGTERM);
  EXPECT_EQ(exit_status(*again), 0);
  EXPECT_EQ(again->output().find("factory"), std::string::npos) << again->output();
}

// Only the factory value is replaced, and not once a remote unit has logged
// in with it (the router API records a unit's address at its login).
TEST_F(ApiProgram, OnlyAFactoryPasswordNoUnitUsesIsReplaced) {
  struct Case {
    std::string stored;
    bool unit_logged_in;
    bool replaced;
    std::string line;
  };
  const Case cases[] = {
      {FACTORY_PASSWORD, false, true, MADE_OWN},
      {"operator-pass", false, false, ""},
      {"operator-pass", true, false, ""},
      {FACTORY_PASSWORD, true, false, KEPT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + (c.unit_logged_in ? " with a unit" : ""));
    store_password(c.stored);
    db::open_db(false)->executescript("DELETE FROM remote_units");
    if (c.unit_logged_in) {
      remote_units::_insert_row(11);
      remote_units::set_esp_ip(11, "10.0.11.50");
    }
    auto api = start();
    ASSERT_TRUE(api->wait_for("listening")) << api->output();
    EXPECT_EQ(stored_password() != c.stored, c.replaced);
    EXPECT_EQ(logs_in(c.stored), !c.replaced);
    EXPECT_TRUE(logs_in(stored_password().value_or("")));
    api->signal(SIGTERM);
    EXPECT_EQ(exit_status(*api), 0);
    if (c.line.empty()) {
      EXPECT_EQ(api->output().find("factory"), std::string::npos) << api->output();
    } else {
      EXPECT_EQ(testkit::occurrences(api->output(), c.line), 1u) << api->output();
    }
  }
}

// The database of a box updated from the previous release, on which a unit
// on the box's own LAN has sold: its grants are there, no segment and no
// recorded unit address. No rosapi_pass row: the box served the factory
// password as the setting's default.
void make_previous_release_box_with_lan_unit_grants() {
  std::filesystem::remove("/var/lib/quillet/state.db");
  auto conn = db::open_db(false);
  conn->executescript("PRAGMA journal_mode=WAL");
  conn->executescript(testkit::PREVIOUS_RELEASE_SCHEMA_SQL);
  conn->execute("INSERT INTO schema_version(version) VALUES (2)");
  conn->execute(
      "INSERT INTO client_grants(vlan, ros_id, name, limit_uptime_s, comment, created_at, updated_at) "
      "VALUES (10, '*1', 'ab-12', 3600, '60m|5|lobby|1440m', 1, 1), "
      "(10, '*2', 'cd-34', 1800, '30m|3|lobby|1440m', 2, 2)");
  conn->commit();
}

constexpr const char* LAN_UNIT_MAC = "02:00:00:0a:00:19";

// The issue of the update: a unit on the box's LAN sold through the router
// API with the factory password; after the update it still logs in with it,
// its login is recorded with its MAC, and the service warns. A box without
// such a past is the fresh box above: it refuses the factory password.
TEST_F(ApiProgram, AnUpdatedBoxWhoseLanUnitSoldKeepsTheFactoryPassword) {
  make_previous_release_box_with_lan_unit_grants();
  testkit::add_lan_client("lanunit", "10.0.10.25/24");
  testkit::run_in_netns("lanunit", {"ip", "link", "set", "lanunit0", "address", LAN_UNIT_MAC});
  auto api = start({{"QUILLET_API_HOST", ""}});
  ASSERT_TRUE(api->wait_for("listening")) << api->output();
  EXPECT_EQ(testkit::occurrences(api->output(), KEPT), 1u) << api->output();
  Client unit = Client::from_netns("lanunit", "10.0.10.1");
  EXPECT_EQ(unit.call({"/login", std::string("=name=") + USER, std::string("=password=") + FACTORY_PASSWORD}),
            Sentences{{"!done"}});
  EXPECT_EQ(stored_password().value_or(FACTORY_PASSWORD), FACTORY_PASSWORD);
  const auto logins = remote_units::read_logins();
  ASSERT_TRUE(logins);
  ASSERT_EQ(logins->size(), 1u);
  EXPECT_EQ(logins->front().ip, "10.0.10.25");
  EXPECT_EQ(logins->front().mac, LAN_UNIT_MAC);
  EXPECT_EQ(logins->front().vlan, 10);
  EXPECT_TRUE(logins->front().factory_password);
  api->signal(SIGTERM);
  EXPECT_EQ(exit_status(*api), 0);
}

// What counts as a unit's use of the router API, each alone on an updated
// box that still has the factory password.
TEST_F(ApiProgram, EachTraceOfAUnitKeepsTheFactoryPassword) {
  const std::vector<std::pair<std::string, std::string>> traces = {
      {"a segment", "INSERT INTO remote_units(vlan, subnet, created_at) VALUES (11, '10.0.11.0/24', 1)"},
      {"a user profile", "INSERT INTO rosapi_profiles(vlan, ros_id, name, created_at, updated_at) "
                         "VALUES (10, '*1', 'default', 1, 1)"},
      {"a grant", "INSERT INTO client_grants(vlan, ros_id, name, created_at, updated_at) VALUES (10, '*1', 'x', 1, 1)"},
      {"a unit's voucher", "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, expires_at, created_at, status, "
                           "source, paid_pesos, paid_coins, source_vlan) "
                           "VALUES ('CD 34', '', 30, 60, 9999999999, 1, 'pending', 'esp', 0, 0, 11)"},
      {"a customer's voucher only", "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, "
                                    "expires_at, created_at, status, source, paid_pesos, paid_coins) "
                                    "VALUES ('ABCD2345', '', 30, 60, 9999999999, 1, 'pending', 'vend', 5, 5)"},
  };
  for (const auto& [trace, sql] : traces) {
    SCOPED_TRACE(trace);
    std::filesystem::remove("/var/lib/quillet/state.db");
    state_db::init_db();
    db::open_db(false)->executescript(sql);
    auto api = start();
    ASSERT_TRUE(api->wait_for("listening")) << api->output();
    const bool kept = trace != "a customer's voucher only";
    EXPECT_EQ(logs_in(FACTORY_PASSWORD), kept);
    api->signal(SIGTERM);
    EXPECT_EQ(exit_status(*api), 0);
    EXPECT_EQ(testkit::occurrences(api->output(), kept ? KEPT : MADE_OWN), 1u) << api->output();
  }
}

// A unit that has logged in finds its reserved waiting place after the
// service restarts, while customer addresses hold every shared place.
TEST_F(ApiProgram, AKnownUnitFindsItsPlaceAfterARestart) {
  const std::string unit = "127.0.5.1";
  auto api = start({{"QUILLET_API_HOST", ""}});
  ASSERT_TRUE(api->wait_for("listening")) << api->output();
  ASSERT_TRUE(Client::loopback_from(unit).login());
  api->signal(SIGTERM);
  ASSERT_EQ(exit_status(*api), 0);

  auto again = start({{"QUILLET_API_HOST", ""}});
  ASSERT_TRUE(again->wait_for("listening")) << again->output();
  std::vector<Client> held;
  for (int customer = 1; customer <= 16; ++customer)
    for (int i = 0; i < 4; ++i) {
      try {
        Client c = Client::loopback_from("127.0.4." + std::to_string(customer));
        c.call({"/system/routerboard/print"});
        held.push_back(std::move(c));
      } catch (const std::runtime_error&) {
        // closed at accept: the waiting share is full
      }
    }
  ASSERT_EQ(held.size(), MAX_WAITING_FOR_LOGIN);
  EXPECT_TRUE(Client::loopback_from("127.0.5.2").closed_by_service()) << "an address no unit has used";
  EXPECT_TRUE(Client::loopback_from(unit).login());
  again->signal(SIGTERM);
  EXPECT_EQ(exit_status(*again), 0);
}

// Started where it cannot create the database itself (a file system that
// refuses writes), so that no settings exist, the service serves but lets
// no one in, the factory credentials included; once the settings exist,
// the next login gives the box its own password.
TEST_F(ApiProgram, BeforeTheSettingsExistNoLoginSucceeds) {
  std::filesystem::remove("/var/lib/quillet/state.db");
  ASSERT_EQ(::mount("tmpfs", "/var/lib/quillet", "tmpfs", MS_RDONLY, nullptr), 0);
  auto api = start();
  ASSERT_TRUE(api->wait_for("listening")) << api->output();
  EXPECT_NE(api->output().find("WARNING quillet_api: api: cannot check the router API password yet ("),
            std::string::npos)
      << api->output();
  EXPECT_FALSE(logs_in(FACTORY_PASSWORD));

  // What the start could not do: the schema and the units' tables.
  ASSERT_EQ(::umount2("/var/lib/quillet", MNT_DETACH), 0);
  state_db::init_db();
  remote_units::init();
  EXPECT_FALSE(logs_in(FACTORY_PASSWORD));
  ASSERT_TRUE(stored_password());
  EXPECT_TRUE(logs_in(*stored_password()));
  api->signal(SIGTERM);
  EXPECT_EQ(exit_status(*api), 0);
  EXPECT_EQ(testkit::occurrences(api->output(), MADE_OWN), 1u) << api->output();
}

TEST_F(ApiProgram, ServesUntilEitherStopSignalAndExitsZero) {
  for (const int signo : {SIGTERM, SIGINT}) {
    auto api = start({{"QUILLET_API_HOST", ""}});
    ASSERT_TRUE(api->wait_for("listening")) << api->output();
    Client unit = Client::loopback();
    ASSERT_TRUE(unit.login()) << "served while a connection is open";
    api->signal(signo);
    EXPECT_EQ(exit_status(*api), 0) << api->output();
    const std::string out = api->output();
    const std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO quillet_api: quillet-api listening on 0\.0\.0\.0:8728 )"
        R"(\(RouterOS-API emulator, P2/ROZ-0014\)\n)");
    EXPECT_TRUE(std::regex_search(out, line)) << out;
    EXPECT_NE(out.find("INFO quillet_api: api: signal " + std::to_string(signo) + " -> shutdown\n"), std::string::npos);
    EXPECT_NE(out.find("INFO quillet_api: quillet-api shutting down\n"), std::string::npos) << out;
  }
}

// A unit on a centralized segment adds a voucher without validity: it gets
// the use-by deadline the admin gives a single voucher (7 days), so that the
// session's sweep of stale pending vouchers leaves it for sale.
TEST_F(ApiProgram, CentralizedVoucherWithoutValidityStaysSellable) {
  add_unit(11, true, true);
  auto api = start({{"QUILLET_API_HOST", ""}});
  ASSERT_TRUE(api->wait_for("listening")) << api->output();
  Client unit = unit_client(11);
  ASSERT_TRUE(unit.login());
  EXPECT_EQ(unit.call({"/ip/hotspot/user/add", "=name=sell2345", "=limit-uptime=60m", "=comment=60m|5|unit-a|0m"}),
            (Sentences{{"!done", "=ret=*V1"}}));
  auto conn = db::open_db(true);
  const auto row = conn->execute("SELECT status, minutes_total, validity_minutes, shelf_life_minutes, created_at, "
                                 "expires_at FROM vouchers WHERE code='SELL2345'")
                       .fetchone();
  ASSERT_TRUE(row) << api->output();
  EXPECT_EQ(row->get_text("status"), "pending");
  EXPECT_EQ(row->get_int("minutes_total"), 60);
  EXPECT_EQ(row->get_int("validity_minutes"), 0);
  EXPECT_TRUE((*row)["shelf_life_minutes"].is_null());
  EXPECT_EQ(row->get_int("expires_at"), *row->get_int("created_at") + 7 * 86400);
}

TEST_F(ApiProgram, APortInUseEndsStartUpWithStatusOne) {
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8728);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  auto api = start();
  EXPECT_EQ(exit_status(*api), 1);
  EXPECT_NE(api->output().find("ERROR quillet_api: api: cannot bind 0.0.0.0:8728: Address already in use\n"),
            std::string::npos)
      << api->output();
  close(taken);
}

TEST_F(ApiProgram, TheLogLevelNameIsReadInAnyCaseAndUnknownNamesAreInfo) {
  // Without a rule set the WAN drop fails with a warning: a line to see or
  // not at each level.
  const std::tuple<const char*, bool, bool> cases[] = {
      {"debug", true, true}, {"verbose", true, true}, {"WARN", false, true}, {"error", false, false}};
  for (const auto& [level, info_shown, warning_shown] : cases) {
    auto api = start({{"QUILLET_LOG_LEVEL", level}});
    ASSERT_TRUE(listening()) << level << api->output();
    api->signal(SIGTERM);
    EXPECT_EQ(exit_status(*api), 0);
    const std::string out = api->output();
    EXPECT_EQ(out.find("INFO quillet_api: quillet-api listening") != std::string::npos, info_shown) << level << out;
    EXPECT_EQ(out.find("WARNING quillet_api: api: could not insert WAN drop for 8728: ") != std::string::npos,
              warning_shown)
        << level << out;
  }
}

TEST_F(ApiProgram, LibraryLinesCarryTheLibraryNameAndAFailedSchemaDoesNotStopIt) {
  std::filesystem::remove("/var/lib/quillet/state.db");
  std::filesystem::create_directory("/var/lib/quillet/state.db");
  auto api = start();
  ASSERT_TRUE(api->wait_for("listening")) << api->output();
  EXPECT_NE(api->output().find("WARNING common.client_grants: client_grants.init failed: "), std::string::npos)
      << api->output();
  EXPECT_EQ(WEXITSTATUS(api->stop()), 0);
}

// A customer on the LAN opens 64 connections and feeds each an empty
// sentence now and then, as if to hold every place of the service; a unit on
// its segment still logs in, and the customer's connections end at the
// login deadline.
TEST_F(ApiProgram, ACustomerHoldingConnectionsCannotKeepAUnitOut) {
  testkit::add_lan_client("holder", "10.0.10.20/24");
  testkit::make_peer_netns("unit11");
  testkit::add_veth("eth0.11", "u11", "unit11");
  testkit::set_address("eth0.11", "10.0.11.1/24");
  testkit::run_in_netns("unit11", {"ip", "addr", "add", "10.0.11.50/24", "dev", "u11"});
  testkit::run_in_netns("unit11", {"ip", "link", "set", "u11", "up"});
  auto api = start();
  ASSERT_TRUE(api->wait_for("listening")) << api->output();

  std::vector<Client> held;
  for (int i = 0; i < 64; ++i) {
    Client c = Client::from_netns("holder", "10.0.10.1");
    try {
      EXPECT_EQ(c.call({"/system/routerboard/print"}).front(), (Words{"!trap", "=message=not logged in"}));
      held.push_back(std::move(c));
    } catch (const std::runtime_error&) {
      // closed at accept
    }
  }
  EXPECT_EQ(held.size(), 4u);

  Client unit = Client::from_netns("unit11", "10.0.11.1");
  ASSERT_TRUE(unit.login()) << api->output();

  const bool all_closed = testkit::wait_until([&] {
    return std::all_of(held.begin(), held.end(), [](Client& c) {
      try {
        c.send_raw(std::string(1, '\0'));
      } catch (const std::exception&) {
        return true;
      }
      return c.closed_by_service(std::chrono::milliseconds(200));
    });
  });
  EXPECT_TRUE(all_closed);
  EXPECT_EQ(unit.call({"/system/routerboard/print"}).back(), Words{"!done"}) << "the unit stays logged in";
  api->signal(SIGTERM);
  EXPECT_EQ(exit_status(*api), 0);
  const std::string out = api->output();
  EXPECT_EQ(testkit::occurrences(out, "INFO quillet_api: api: login ok [plain] vlan=11 user=quillet\n"), 1u) << out;
  EXPECT_EQ(testkit::occurrences(out, "WARNING quillet_api: api: 10.0.10.20 has 4 connections open, closing another\n"),
            1u)
      << out;
  EXPECT_EQ(testkit::occurrences(out, "INFO quillet_api: api: no login within 10s, closing 10.0.10.20 (vlan=10)\n"), 4u)
      << out;
}

}  // namespace
}  // namespace quillet::quillet_api::testing
