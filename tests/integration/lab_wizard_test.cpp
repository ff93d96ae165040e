// A new operator's first boot over the lab: the setup wizard from the
// welcome page to the dashboard over HTTP, through the address scripts/lab
// gives the host's browser. The lab's stand-ins do what a working box does:
// the host name is kept in the box's own /etc, the WAN profile is applied to
// the uplink and read back, the clock answers, and the lab's internet
// answers the connectivity ping.
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "lab_fixture.h"
#include "platform/text.h"

namespace quillet {
namespace {

using lab_test::in_box;
using lab_test::phone;
using lab_test::PORTAL;
using lab_test::sql;
using lab_test::WAN_PAGE;

const std::string ADMIN = "http://127.0.0.1:8001";

struct Http {
  int status = 0;
  std::string location;
  std::string body;
  bool shows(const std::string& fragment) const { return body.find(fragment) != std::string::npos; }
};

class LabWizard : public lab_test::Lab {
 protected:
  void SetUp() override { up(""); }

  // One request of the operator's browser, which keeps its cookies; a POST
  // when form has fields.
  Http request(const std::string& path, const std::vector<std::pair<std::string, std::string>>& form = {}) {
    command::Argv argv{"curl", "-s", "-i", "-m", "60", "-b", jar_, "-c", jar_};
    for (const auto& [name, value] : form) argv.insert(argv.end(), {"--data-urlencode", name + "=" + value});
    argv.push_back(ADMIN + path);
    const auto r = command::run(argv, std::chrono::seconds(90));
    Http http;
    const auto split = r.out.find("\r\n\r\n");
    if (split == std::string::npos) {
      ADD_FAILURE() << path << ": no answer " << r.err << r.error;
      return http;
    }
    const std::string head = r.out.substr(0, split);
    http.body = r.out.substr(split + 4);
    http.status = std::stoi(head.substr(head.find(' ') + 1, 3));
    std::smatch m;
    if (std::regex_search(head, m, std::regex("\r\nLocation: ([^\r]*)", std::regex::icase))) http.location = m[1];
    return http;
  }

  const std::string jar_ = testkit::scratch_dir() + "/cookies";
};

TEST_F(LabWizard, ANewOperatorGoesFromTheWelcomePageToTheDashboard) {
  EXPECT_EQ(request("/").location, "/wizard");

  // Welcome: the device code the admin made before it served.
  const std::string code = text::strip(in_box({"cat", "/etc/quillet/qlt_id"}));
  ASSERT_TRUE(std::regex_match(code, std::regex("QLT-[0-9A-F]{6}-[0-9A-F]{6}"))) << code;
  const Http welcome = request("/wizard/welcome");
  EXPECT_TRUE(welcome.shows("<strong id=\"qlt-id\">" + code + "</strong>")) << welcome.body;
  EXPECT_EQ(request("/wizard/welcome/setup", {{"password", "lab-owner-1"}, {"password_confirm", "lab-owner-1"}})
                .location,
            "/wizard/hostname");

  // Name: suggested from the code, kept in the box's own /etc and kernel.
  const Http name = request("/wizard/hostname");
  EXPECT_TRUE(name.shows("<strong id=\"current-hostname\">quillet-lab</strong>")) << name.body;
  EXPECT_TRUE(name.shows("value=\"quillet-" + text::to_lower(code.substr(4, 6)) + "\"")) << name.body;
  EXPECT_EQ(request("/wizard/hostname", {{"hostname", "lab-box"}}).location, "/wizard/wan");
  EXPECT_EQ(in_box({"hostname"}), "lab-box\n");
  EXPECT_EQ(in_box({"cat", "/etc/hostname"}), "lab-box\n");
  EXPECT_NE(in_box({"cat", "/etc/hosts"}).find("\n127.0.1.1\tlab-box\n"), std::string::npos);

  // WAN: a static address goes onto the uplink and is read back; DHCP then
  // takes the lab's lease again.
  EXPECT_EQ(request("/wizard/wan",
                    {{"mode", "static"}, {"address", "192.0.2.7/24"}, {"gateway", "192.0.2.1"}, {"dns", "192.0.2.1"}})
                .location,
            "/wizard/test");
  EXPECT_NE(in_box({"ip", "-4", "-o", "addr", "show", "dev", "eth0"}).find(" 192.0.2.7/24 "), std::string::npos);
  const Http fixed = request("/wizard/wan");
  EXPECT_TRUE(fixed.shows("<dd id=\"wan-now-state\">Static address · connected</dd>")) << fixed.body;
  EXPECT_TRUE(fixed.shows("<dt>Address</dt><dd>192.0.2.7/24</dd>")) << fixed.body;
  EXPECT_TRUE(fixed.shows("name=\"address\" value=\"192.0.2.7/24\"")) << fixed.body;
  EXPECT_EQ(request("/wizard/wan", {{"mode", "dhcp"}}).location, "/wizard/test");
  const Http leased = request("/wizard/wan");
  EXPECT_TRUE(leased.shows("<dd id=\"wan-now-state\">DHCP · connected</dd>")) << leased.body;
  EXPECT_TRUE(leased.shows("<dt>Address</dt><dd>192.0.2.2/24</dd>")) << leased.body;
  EXPECT_TRUE(leased.shows("<dt>Gateway</dt><dd>192.0.2.1</dd>")) << leased.body;

  // Test: the lab's internet answers the ping, so the step leads on.
  const Http test = request("/wizard/test");
  EXPECT_TRUE(test.shows("id=\"ping-result\">Reachable</dd>")) << test.body;
  EXPECT_TRUE(test.shows("href=\"/wizard/done\" id=\"next\">Next</a>")) << test.body;

  // Finish: the lab is a board with a coin slot, so the vendo role is the
  // one offered and checked, and finishing keeps what the page says.
  const Http done = request("/wizard/done");
  EXPECT_TRUE(done.shows("lab-box")) << done.body;
  EXPECT_TRUE(done.shows(code)) << done.body;
  EXPECT_TRUE(done.shows("<dt>Board</dt><dd>Quillet lab board (coin feeder)</dd>")) << done.body;
  EXPECT_TRUE(done.shows(R"(<input type="radio" name="device_role" value="vendo" checked > Vendo)")) << done.body;
  EXPECT_FALSE(done.shows("can only serve as a hub")) << done.body;
  std::smatch checked;
  ASSERT_TRUE(std::regex_search(done.body, checked, std::regex(R"re(name="device_role" value="(\w+)" checked)re")));
  EXPECT_EQ(request("/wizard/done", {{"device_role", checked[1]}}).location, "/dashboard?flash=wizard_done");

  // The dashboard, whose clock answers as NTP-synchronised.
  EXPECT_EQ(request("/dashboard?flash=wizard_done").status, 200);
  EXPECT_EQ(request("/").location, "/dashboard");
  EXPECT_EQ(sql("SELECT value FROM config WHERE key IN ('wizard_completed', 'device_role') ORDER BY key"),
            "vendo\n1\n");
  const Http status = request("/api/network-status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(nlohmann::json::parse(status.body)["clock"],
            (nlohmann::json{{"synchronized", true}, {"source", "ntp"}}));

  // The box sells: the phone pays with coins at the portal and browses.
  EXPECT_EQ(phone(WAN_PAGE).status, 302);
  const auto login = phone(PORTAL + "/login");
  EXPECT_NE(login.body.find("Pay with coins"), std::string::npos) << login.body;
  const auto start = phone(PORTAL + "/api/insert-coin/start", nlohmann::json::object());
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string token = start.json()["token"];
  const auto fed = lab_test::lab({"coins", "5"});
  ASSERT_EQ(fed.out, "ok 5\n") << fed.err;
  ASSERT_TRUE(testkit::wait_until(
      [&] { return phone(PORTAL + "/api/status", std::nullopt, token).json()["coins_in_session"] == 5; },
      std::chrono::seconds(30), lab_test::LOOK_PERIOD));
  const auto paid = phone(PORTAL + "/api/insert-coin/done", nlohmann::json::object(), token);
  ASSERT_EQ(paid.status, 200) << paid.body;
  const std::string voucher = paid.json()["voucher"]["code"];
  const auto connected = phone(PORTAL + "/api/voucher/connect", nlohmann::json{{"code", voucher}});
  ASSERT_EQ(connected.status, 200) << connected.body;
  const auto page = phone(WAN_PAGE);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "hello from the lab internet\n");
}

}  // namespace
}  // namespace quillet
