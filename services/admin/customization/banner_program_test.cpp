// The admin and portal programs together over TCP, from a PC in a namespace
// of its own: the admin takes a multipart banner upload that the portal then
// serves, the page's banner and profile sections in a real browser, and a
// manual lock on the abuse page that the portal's coin start obeys.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "admin/passwords.h"
#include "browser_script.h"
#include "client_grants/client_grants.h"
#include "fw_conf/fw_conf.h"
#include "netns.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/read_file.h"
#include "remote_units/remote_units.h"
#include "running_program.h"
#include "sandbox.h"
#include "settings_store/settings_store.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::quillet_admin {
namespace {

using namespace std::chrono_literals;

// Logs in, uploads the banner as a browser would, confirms it and fetches
// the portal's banner into argv[3]; prints one line per step.
constexpr const char* PC_SCRIPT = R"PY(
import http.client, sys
password, picture, fetched = sys.argv[1], sys.argv[2], sys.argv[3]
def ask(port, method, path, body=b"", headers={}):
    c = http.client.HTTPConnection("10.0.10.1", port, timeout=10)
    c.request(method, path, body, headers)
    r = c.getresponse()
    return r, r.read()
r, _ = ask(8080, "POST", "/login", ("password=" + password).encode(),
           {"Content-Type": "application/x-www-form-urlencoded"})
cookie = r.getheader("Set-Cookie").split(";")[0]
content = open(picture, "rb").read()
body = (b"--b7Qx\r\nContent-Disposition: form-data; name=\"banner\"; filename=\"Shop Logo.JPG\"\r\n"
        b"Content-Type: image/jpeg\r\n\r\n" + content + b"\r\n--b7Qx--\r\n")
r, answer = ask(8080, "POST", "/customization/banner/upload", body,
                {"Content-Type": "multipart/form-data; boundary=b7Qx", "Cookie": cookie})
print("upload", r.status, answer.decode())
r, _ = ask(80, "GET", "/branding/banner")
print("portal before confirm", r.status)
r, _ = ask(8080, "POST", "/customization/banner/confirm", b"", {"Cookie": cookie})
print("confirm", r.status, r.getheader("Location"))
r, served = ask(80, "GET", "/branding/banner")
print("portal", r.status, r.getheader("Content-Type"))
open(fetched, "wb").write(served)
)PY";

class AdminAndPortal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db();
    client_grants::init();
    remote_units::init();
    testkit::add_lan_client("pc");
    ASSERT_TRUE(fw_conf::write_and_reload().ok);
  }
  // A box past its first-run wizard with this owner password.
  static void set_up_box(const std::string& password) {
    auto conn = db::open_db(false);
    conn->execute("INSERT INTO config (key, value, updated_at) VALUES ('wizard_completed', '1', 1)");
    conn->execute("INSERT INTO config (key, value, updated_at) VALUES ('owner_password_hash', ?, 1)",
                  {hash_password(password)});
    conn->commit();
  }
  static bool reachable(int port) { return testkit::reachable_from_netns("pc", "10.0.10.1", port); }
};

TEST_F(AdminAndPortal, AnUploadConfirmedInTheAdminIsWhatThePortalServes) {
  set_up_box("correct horse");
  testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  testkit::RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_TRUE(reachable(8080)) << admin.output();
  ASSERT_TRUE(reachable(80)) << portal.output();

  const std::string picture = testkit::source_path(QUILLET_BANNER_FIXTURES) + "/banner-5x3.jpg";
  const std::string fetched = testkit::scratch_dir() + "/fetched-banner";
  const auto r = command::run(
      {"ip", "netns", "exec", "pc", "/usr/bin/python3", "-c", PC_SCRIPT, "correct horse", picture, fetched}, 60s);
  ASSERT_TRUE(r.ok()) << r.out << r.err << admin.output();
  EXPECT_EQ(r.out,
            "upload 200 {\"ok\":true}\n"
            "portal before confirm 404\n"
            "confirm 303 /customization?flash=banner_applied\n"
            "portal 200 image/jpeg\n");
  EXPECT_EQ(read_file(fetched), read_file(picture));
  EXPECT_NE(admin.output().find("\"POST /customization/banner/upload HTTP/1.1\" 200"), std::string::npos)
      << admin.output();
  EXPECT_EQ(admin.stop(), 0);
  EXPECT_EQ(portal.stop(), 0);
}

TEST_F(AdminAndPortal, ABrowserUploadsConfirmsExportsAndImports) {
  set_up_box("correct horse");
  // A vendo: the portal preview shows the box's own coin slot and its rate card.
  settings_store::set_value("device_role", "vendo");
  testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  ASSERT_TRUE(reachable(8080)) << admin.output();
  const auto r = testkit::run_browser_script(
      "pc", QUILLET_BROWSER_TEST,
      {"http://10.0.10.1:8080", testkit::build_path(QUILLET_SCREENSHOT_DIR), "correct horse",
       testkit::source_path(QUILLET_BANNER_FIXTURES) + "/banner-5x3.jpg"});
  EXPECT_TRUE(r.ok()) << r.out << r.err << r.error << admin.output();
  EXPECT_EQ(read_file("/var/lib/quillet/branding/banner.jpg"),
            read_file(testkit::source_path(QUILLET_BANNER_FIXTURES) + "/banner-5x3.jpg"));
  EXPECT_EQ(admin.stop(), 0);
}

// Logs in to the admin, then asks the portal for the coin slot before and
// after a manual lock of argv[2] for argv[3] minutes; prints one line each.
constexpr const char* LOCK_SCRIPT = R"PY(
import http.client, json, sys
password, identifier, minutes = sys.argv[1:4]
def ask(port, method, path, body=b"", headers={}):
    c = http.client.HTTPConnection("10.0.10.1", port, timeout=10)
    c.request(method, path, body, headers)
    r = c.getresponse()
    return r, r.read()
def coin_start():
    r, body = ask(80, "POST", "/api/insert-coin/start")
    return r.status, json.loads(body).get("error")
form = {"Content-Type": "application/x-www-form-urlencoded"}
r, _ = ask(8080, "POST", "/login", ("password=" + password).encode(), form)
cookie = r.getheader("Set-Cookie").split(";")[0]
print("before", *coin_start())
r, _ = ask(8080, "POST", "/abuse/manual-lock", ("identifier=%s&lock_minutes=%s" % (identifier, minutes)).encode(),
           dict(form, Cookie=cookie))
print("lock", r.status, r.getheader("Location"))
print("after", *coin_start())
)PY";

TEST_F(AdminAndPortal, AManualLockOnTheAbusePageStopsThePortalsCoinStart) {
  set_up_box("correct horse");
  testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  testkit::RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_TRUE(reachable(8080)) << admin.output();
  ASSERT_TRUE(reachable(80)) << portal.output();
  // The portal keys a customer by the MAC it sees, so the lock names the PC's.
  const auto link = command::run({"ip", "-n", "pc", "-j", "link", "show", "pc0"}, 5s);
  const std::string mac = nlohmann::json::parse(link.out)[0]["address"].get<std::string>();

  const auto r = command::run(
      {"ip", "netns", "exec", "pc", "/usr/bin/python3", "-c", LOCK_SCRIPT, "correct horse", mac, "5"}, 60s);
  ASSERT_TRUE(r.ok()) << r.out << r.err << admin.output() << portal.output();
  const auto lines = r.out;
  EXPECT_EQ(lines.find("before 429 abuse_locked"), std::string::npos) << lines;
  EXPECT_NE(lines.find("lock 303 /abuse?flash=manual_lock\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("after 429 abuse_locked\n"), std::string::npos) << lines << portal.output();
  EXPECT_EQ(admin.stop(), 0);
  EXPECT_EQ(portal.stop(), 0);
}

}  // namespace
}  // namespace quillet::quillet_admin
