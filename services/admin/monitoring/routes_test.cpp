// The monitoring routes answered in process over the admin's application:
// login checks before any producer runs, the producers' records unchanged,
// the traffic page.
#include "admin/monitoring/routes.h"

#include <gtest/gtest.h>

#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/test_support.h"
#include "admin/sessions.h"
#include "admin_fixture.h"
#include "fake_commands.h"
#include "box_fixture.h"

namespace quillet::quillet_admin {
namespace {

using namespace testing;
using namespace box_fixture;

// Joins a state database for each test with a client that calls the admin's routes in process.
class MonitoringRoutes : public StateDbTest, protected testing::AdminClient {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    // With this session get() acts as a logged-in operator; a test passes false as the second
    // argument to go without it.
    sid_ = sessions.create();
  }
  // Throws on a body that is not JSON, so an HTML page or an empty answer fails the test. Key
  // order survives the parse, which HistoryRanges relies on.
  static json body(const web::Response& res) { return json::parse(res.body); }
};

// Subsystem 19 holds the five login routes and 20 the nine of monitoring; the filter leaves out
// the rest of the admin's table.
TEST_F(MonitoringRoutes, RegisteredInTheTablesOrderAfterTheLoginRoutes) {
  std::vector<std::string> names;
  for (const auto& route : testing::test_admin().routes.routes())
    if (route.subsystem == 19 || route.subsystem == 20) names.push_back(route.method + " " + route.path + " " + route.handler_name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "GET / root", "GET /login login_page", "POST /login/setup login_setup", "POST /login login_submit",
                       "POST /logout logout", "GET /dashboard dashboard", "GET /api/wan-throughput api_wan_throughput",
                       "GET /api/network-status api_network_status", "GET /api/traffic api_traffic",
                       "GET /api/history api_history", "GET /api/stats api_stats", "GET /traffic traffic_page",
                       "GET /api/network/devices api_device_census",
                       "GET /api/network/sub-vendos api_network_remote_units"}));
  // The filtered list proves only relative order. These two positions add that nothing else stands
  // between: five login routes fill 0 to 4, and the nine monitoring routes fill 5 to 13 exactly.
  EXPECT_EQ(testing::test_admin().routes.routes()[5].path, "/dashboard");
  EXPECT_EQ(testing::test_admin().routes.routes()[13].path, "/api/network/sub-vendos");
}

// Checks the refusal itself and then that it had no side effect, by way of the command log and the
// throughput arithmetic.
TEST_F(MonitoringRoutes, WithoutALoginNothingIsRead) {
  // Time moves only through advance(), so the rates below come out as exact numbers.
  ManualMonotonic mono;
  port("eth1", "10.0.10.1/24");
  testing::HtbClasses("eth1").add("1:17", "10.0.10.23");
  testing::HtbClasses::send("10.0.10.23", 1);
  for (const char* path : {"/api/wan-throughput", "/api/network-status", "/api/traffic", "/api/history", "/api/stats",
                           "/api/network/devices", "/api/network/sub-vendos"}) {
    const auto res = get(path, false);
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body, R"({"ok":false,"error":"unauth"})") << path;
  }
  // Pages answer with a redirect to the login form where the JSON endpoints give a 403.
  for (const char* path : {"/traffic", "/dashboard"}) {
    const auto page = get(path, false);
    EXPECT_EQ(page.status, 302) << path;
    EXPECT_EQ(page.get_header_value("Location"), "/login") << path;
  }
  // The status endpoint and the dashboard both read the clock through timedatectl, so an empty
  // call list shows that neither producer ran.
  EXPECT_TRUE(testkit::fake_calls("timedatectl").empty());

  // The refused poll moved no sample: the next one measures from the first logged-in call.
  EXPECT_EQ(body(get("/api/traffic"))["clients"][0]["down_kbps"], 0);
  // The call above set the baseline and had nothing to compare with, hence 0. From here 1000 bytes
  // pass, a refused poll comes at 2 s, then 3000 more bytes pass up to 4 s.
  mono.advance(2);
  testing::HtbClasses::send("10.0.10.23", 1);
  get("/api/traffic", false);
  mono.advance(2);
  testing::HtbClasses::send("10.0.10.23", 3);
  // 4000 bytes are 32000 bits, and over 4 s that is 8 kbps. Had the refused poll moved the sample,
  // 3000 bytes over 2 s would give 12.
  EXPECT_EQ(body(get("/api/traffic"))["clients"][0]["down_kbps"], 8);  // 4000 bytes over 4 s, not 3000 over 2 s
}

TEST_F(MonitoringRoutes, ProducersRecordsUnchanged) {
  testkit::fake_reply("timedatectl", {"show"}, {0, "NTP=yes\nNTPSynchronized=yes\n"});
  const json wan = body(get("/api/wan-throughput"));
  // Comparing with the struct's own conversion shows that the route adds or drops no key.
  EXPECT_EQ(wan, json(WanThroughput{0, 0, 50000, 20000, 0, 0}));

  const json status = body(get("/api/network-status"));
  EXPECT_EQ(status["connected_clients"], 0);
  EXPECT_EQ(status["clock"], (json{{"synchronized", true}, {"source", "ntp"}}));
  // One key fewer than the system record of the dashboard, which DashboardRecord lists with ten.
  EXPECT_EQ(status["system"].size(), 9u);

  // With nothing to report, each list is still present as an empty array inside its object.
  EXPECT_EQ(body(get("/api/traffic")), (json{{"clients", json::array()}}));
  EXPECT_EQ(body(get("/api/network/devices")), (json{{"devices", json::array()}}));
  EXPECT_EQ(body(get("/api/network/sub-vendos")), (json{{"remote_units", json::array()}}));
}

// Covers an absent, a known, an unknown and an empty range. The requested text is echoed back as
// it came, even when the data served is that of another range.
TEST_F(MonitoringRoutes, HistoryRanges) {
  traffic_samples::init();
  const std::pair<const char*, const char*> cases[] = {
      {"/api/history", "1h"}, {"/api/history?range=30d", "30d"}, {"/api/history?range=abc", "abc"},
      {"/api/history?range=", ""}};
  for (const auto& [target, range] : cases) {
    const json series = body(get(target));
    EXPECT_EQ(series["range"], range) << target;
    // Unknown ranges are served as the last hour.
    EXPECT_EQ(series["span_secs"], std::string(range) == "30d" ? 2592000 : 3600) << target;
    // Collected in the order of the response, so this also pins the key order that series_json
    // writes.
    std::vector<std::string> keys;
    for (const auto& [key, value] : series.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"range", "resolution", "bucket_secs", "span_secs", "from_ts", "to_ts",
                                              "points", "total_rx_bytes", "total_tx_bytes"}));
  }
}

// Only 24h is not grouped by day; the default of 7d and month both are.
TEST_F(MonitoringRoutes, StatsRanges) {
  for (const auto& [target, range] : std::vector<std::pair<std::string, std::string>>{
           {"/api/stats", "7d"}, {"/api/stats?range=24h", "24h"}, {"/api/stats?range=month", "month"}}) {
    const json stats = body(get(target));
    EXPECT_EQ(stats["range"], range) << target;
    EXPECT_EQ(stats["by_day"], range != "24h") << target;
    // A successful record carries no ok key; in these routes ok appears in the refusal body.
    EXPECT_EQ(stats.contains("ok"), false) << target;
  }
}

TEST_F(MonitoringRoutes, DashboardPage) {
  testkit::fake_reply("timedatectl", {"show"}, {0, "NTP=yes\nNTPSynchronized=no\n"});
  // Until the first-run setup is done the wizard comes first.
  auto res = get("/dashboard?flash=wizard_done");
  // The set-up check comes before the flash message, so even the wizard's own landing address
  // leads back to the wizard while the config row is missing.
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.get_header_value("Location"), "/wizard");

  // This row is what lets the dashboard through; the requests after it get the page.
  sql("INSERT INTO config (key, value, updated_at) VALUES ('wizard_completed', '1', 0)");
  // 1500 minutes are 25 hours, which the recent list must show as "1d 1h".
  add_voucher({.code = "NEWEST1", .mac = "aa:bb:cc:00:00:01", .minutes_total = 1500});
  for (const char* target : {"/dashboard", "/dashboard?flash=wizard_done"}) {
    res = get(target);
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_NE(res.body.find("<title>Dashboard — Quillet Admin</title>"), std::string::npos);
    EXPECT_NE(res.body.find(R"(<td class="mono">NEWEST1</td>)"), std::string::npos);
    EXPECT_NE(res.body.find(R"(<td data-label="Time">1d 1h</td>)"), std::string::npos);
    EXPECT_NE(res.body.find(R"(<svg class="chart" id="wan-chart")"), std::string::npos);
  }
  // The wizard's landing says set-up is done and what comes next; the
  // plain dashboard, or an unknown key, says nothing of it.
  for (const auto& [target, shown] : std::vector<std::pair<std::string, bool>>{
           {"/dashboard", false}, {"/dashboard?flash=wizard_done", true}, {"/dashboard?flash=other", false}}) {
    // The message and the next-steps block must appear or stay away together, as both follow from
    // the same flash key.
    res = get(target);
    EXPECT_EQ(res.body.find("Set-up is done: the box is ready for customers.") != std::string::npos, shown) << target;
    EXPECT_EQ(res.body.find(R"(id="next-steps")") != std::string::npos, shown) << target;
  }
}

// Calls the loader directly, without a request or login, to check the record itself rather than
// the page made from it.
TEST_F(MonitoringRoutes, DashboardRecord) {
  testkit::fake_reply("timedatectl", {"show"}, {0, "NTP=yes\nNTPSynchronized=yes\n"});
  // One remote unit on VLAN 12, which sub_vendo_count below must count as 1.
  remote_units::_insert_row(12);
  const json data = load_dashboard_data();
  std::vector<std::string> keys, system_keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  for (const auto& [key, value] : data["system"].items()) system_keys.push_back(key);
  // Compares the full list in order, so adding, removing or moving a key in load_dashboard_data
  // means changing this list too.
  EXPECT_EQ(keys, (std::vector<std::string>{"sales_today_count", "sales_today_pesos", "sales_lifetime_count",
                                            "sales_lifetime_pesos", "active_sessions", "paused_sessions", "recent",
                                            "system", "sub_vendo_count", "wan_collision", "factory_api_password",
                                            "clock"}));
  EXPECT_EQ(system_keys, (std::vector<std::string>{"uptime", "cpu_used_pct", "cpu_cores", "cpu_temp_c", "mem_total",
                                                   "mem_available", "mem_used_pct", "disk_total", "disk_free",
                                                   "disk_used_pct"}));
  EXPECT_EQ(data["sub_vendo_count"], 1);
  EXPECT_EQ(data["clock"], (json{{"synchronized", true}, {"source", "ntp"}}));
  EXPECT_EQ(data["wan_collision"]["collision"], false);
}

// The wizard row is not inserted here: unlike the dashboard, this page opens before set-up is
// done.
TEST_F(MonitoringRoutes, TrafficPage) {
  const auto res = get("/traffic");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("<title>Traffic — Quillet Admin</title>"), std::string::npos);
  // The menu marks the entry that matches the current_page value given by the route.
  EXPECT_NE(res.body.find(R"(<a href="/traffic" class="active" aria-current="page">Traffic</a>)"), std::string::npos);
  EXPECT_NE(res.body.find(R"(<table class="list stack" id="traffic-table">)"), std::string::npos);
}

}  // namespace
}  // namespace quillet::quillet_admin
