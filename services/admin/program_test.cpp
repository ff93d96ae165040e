// The admin program itself in the sandbox, reached over a veth from a PC
// in a namespace of its own: its start-up, what it serves, and a login in
// a real browser.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "admin/passwords.h"
#include "admin_fixture.h"
#include "browser_script.h"
#include "netns.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/read_file.h"
#include "platform/text.h"
#include "qlt_id/qlt_id.h"
#include "running_program.h"
#include "sandbox.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::quillet_admin {
namespace {

using namespace std::chrono_literals;

using testkit::wait_until;

// The exit status of a program that ended by itself; -1 for a signal.
int exit_code(testkit::RunningProgram& program) {
  const int status = program.wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One raw HTTP exchange from the PC; the request's path goes out exactly
// as given. Answers "status location" on the first line, then the body.
// A declared length other than the body's own sends the header's claim with
// only what body is given.
std::string pc_request(const std::string& method, const std::string& path, const std::string& body = "",
                       int port = 8080, std::optional<std::size_t> declared_length = std::nullopt) {
  const std::string script =
      "import http.client,sys\n"
      "c=http.client.HTTPConnection('10.0.10.1',int(sys.argv[3]),timeout=10)\n"
      "c.putrequest(sys.argv[1],sys.argv[2],skip_accept_encoding=True)\n"
      "b=sys.stdin.buffer.read()\n"
      "c.putheader('Content-Type','application/x-www-form-urlencoded')\n"
      "c.putheader('Content-Length',sys.argv[4] if len(sys.argv)>4 else str(len(b)))\n"
      "c.endheaders(b)\n"
      "r=c.getresponse()\n"
      "print(r.status,r.getheader('Location') or '')\n"
      "sys.stdout.write(r.read().decode())\n";
  std::vector<std::string> argv = {
      "ip", "netns", "exec", "pc", "/usr/bin/python3", "-c", script, method, path, std::to_string(port)};
  if (declared_length) argv.push_back(std::to_string(*declared_length));
  const auto r = command::run(argv, 20s, body);
  EXPECT_TRUE(r.ok()) << r.err << r.error;
  return r.out;
}

// POST /login sent at once from one of the PC's addresses, on a connection
// of its own; answer() waits for "status location" of the reply.
class LoginPost {
 public:
  // device: the device cookie's value to send, if any.
  LoginPost(const std::string& source, const std::string& password, const std::string& device = "")
      : fd_(testkit::connect_from_netns("pc", "10.0.10.1", 8080, source)) {
    const std::string body = "password=" + password;
    const std::string cookie = device.empty() ? "" : "Cookie: quillet_admin_device=" + device + "\r\n";
    const std::string request = "POST /login HTTP/1.1\r\nHost: 10.0.10.1:8080\r\nConnection: close\r\n" + cookie +
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const timeval limit{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~LoginPost() { ::close(fd_); }
  LoginPost(const LoginPost&) = delete;
  LoginPost& operator=(const LoginPost&) = delete;

  std::string answer() {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) reply_.append(buffer, static_cast<std::size_t>(n));
    std::smatch status, location;
    std::regex_search(reply_, status, std::regex("^HTTP/1\\.1 (\\d+)"));
    std::regex_search(reply_, location, std::regex("\r\nLocation: ([^\r]*)", std::regex::icase));
    return status.str(1) + " " + location.str(1);
  }
  // The device cookie the answer set; empty when none. After answer().
  std::string device() const {
    std::smatch cookie;
    std::regex_search(reply_, cookie, std::regex("\r\nSet-Cookie: quillet_admin_device=([^;\r]*)", std::regex::icase));
    return cookie.str(1);
  }

 private:
  int fd_;
  std::string reply_;
};

// A browser of the owner: the device cookie its login got.
std::string owner_browser(const std::string& password) {
  LoginPost login("10.0.10.25", password);
  EXPECT_EQ(login.answer(), "303 /dashboard");
  EXPECT_FALSE(login.device().empty());
  return login.device();
}

// A figure of the process's /proc status in KiB ("VmRSS", "VmHWM").
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  ADD_FAILURE() << "no " << field << " for " << pid;
  return 0;
}

class AdminProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db();
    testkit::add_lan_client("pc");
  }
  static void set_config(const std::string& key, const std::string& value) {
    auto conn = db::open_db(false);
    conn->execute("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES (?, ?, 1)", {key, value});
    conn->commit();
  }
  static bool reachable(int port = 8080) { return testkit::reachable_from_netns("pc", "10.0.10.1", port); }
};

TEST_F(AdminProgram, StartsOnTheLanAddressAndServesItsDoors) {
  testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  ASSERT_TRUE(reachable()) << admin.output();
  const std::string out = admin.output();
  const std::vector<std::string> lines = {
      "INFO quillet-admin starting on 10.0.10.1:8080",
      "INFO templates: ",
      "INFO static:    ",
      "INFO owner password is not yet set — first-boot wizard at http://10.0.10.1:8080/wizard will handle initial "
      "setup.",
      "INFO first-boot wizard pending — / and /login redirect to /wizard",
  };
  std::size_t at = 0;
  for (const auto& line : lines) {
    const auto found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << out;
    at = found;
  }
  EXPECT_NE(out.find("/static (exists=True)"), std::string::npos) << out;
  {
    auto conn = db::open_db(true);
    for (const auto& table : {"audit_log", "static_leases", "remote_units", "cash_pickups", "owner_devices"})
      EXPECT_TRUE(conn->execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table}).fetchone())
          << table;
  }

  EXPECT_EQ(pc_request("GET", "/"), "302 /wizard\n");
  set_config("wizard_completed", "1");
  EXPECT_EQ(pc_request("GET", "/"), "302 /login\n");
  const std::string login = pc_request("GET", "/login");
  EXPECT_EQ(login.rfind("200 \n", 0), 0u) << login;
  EXPECT_EQ(pc_request("GET", "/static/favicon.svg").rfind("200 \n<svg", 0), 0u);
  // Nothing outside the static directory, however the path is written.
  for (const auto& path : {"/static/../CMakeLists.txt", "/static/%2e%2e/CMakeLists.txt",
                           "/static/..%2fCMakeLists.txt", "/static/%2E%2E%2Fmain.cpp"}) {
    const std::string answer = pc_request("GET", path);
    EXPECT_NE(answer.rfind("200 ", 0), 0u) << path << ": " << answer;
    EXPECT_EQ(answer.find("quillet_library"), std::string::npos) << path;
  }
  // Bodies are capped as soon as the header tells their length; without a
  // session the cap is 64 KiB, and the answer is the way to the login.
  const std::string big = pc_request("POST", "/login", "password=" + std::string(1024, 'x'), 8080, 9 * 1024 * 1024);
  EXPECT_EQ(big, "302 /login\n");
  EXPECT_EQ(pc_request("POST", "/login", "password=x"), "303 /login?error=unset\n");

  const std::string logged = admin.output();
  EXPECT_NE(logged.find("10.0.10.25:"), std::string::npos) << "no access log line\n" << logged;
  EXPECT_NE(logged.find("\"GET /login HTTP/1.1\" 200"), std::string::npos) << logged;
  EXPECT_EQ(admin.stop(), 0);
}

TEST_F(AdminProgram, AFreshBoxHasItsDeviceCodeBeforeTheWizardShowsIt) {
  ASSERT_FALSE(std::filesystem::exists(qlt_id::QLT_ID_PATH));
  testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  ASSERT_TRUE(reachable()) << admin.output();
  const std::string code = text::strip(read_file(qlt_id::QLT_ID_PATH));
  EXPECT_TRUE(std::regex_match(code, std::regex("QLT-[0-9A-F]{6}-[0-9A-F]{6}"))) << code;
  const std::string page = pc_request("GET", "/wizard/welcome");
  EXPECT_NE(page.find("<strong id=\"qlt-id\">" + code + "</strong>"), std::string::npos) << page;
  EXPECT_EQ(admin.stop(), 0);
}

TEST_F(AdminProgram, WanAdminBindsEveryAddressAndTheEnvironmentChoosesThePort) {
  set_config("wan_admin_enabled", "1");
  setenv("QUILLET_ADMIN_HOST", "127.0.0.1", 1);
  setenv("QUILLET_ADMIN_PORT", "8081", 1);
  testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  ASSERT_TRUE(reachable(8081)) << admin.output();
  const std::string out = admin.output();
  EXPECT_NE(out.find("WARNING quillet-admin: WAN admin may open (degraded or enabled) — binding 0.0.0.0. No WAN "
                     "address yet; nft opens it once there is one."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("INFO quillet-admin starting on 0.0.0.0:8081"), std::string::npos) << out;
  EXPECT_EQ(admin.stop(), 0);
}

TEST_F(AdminProgram, BadSettingsInTheEnvironmentStopItBeforeServing) {
  const struct {
    const char* name;
    const char* value;
    const char* message;
  } cases[] = {
      {"QUILLET_ADMIN_PORT", "", "QUILLET_ADMIN_PORT"},
      {"QUILLET_ADMIN_PORT", "80a", "QUILLET_ADMIN_PORT"},
      {"QUILLET_LOG_LEVEL", "verbose", "'VERBOSE'"},
  };
  for (const auto& c : cases) {
    setenv(c.name, c.value, 1);
    testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
    EXPECT_EQ(exit_code(admin), 1) << c.name << "=" << c.value;
    EXPECT_NE(admin.output().find(c.message), std::string::npos) << admin.output();
    EXPECT_EQ(admin.output().find("starting on"), std::string::npos) << admin.output();
    unsetenv(c.name);
  }
}

TEST_F(AdminProgram, ABrowserLogsInAndOut) {
  set_config("wizard_completed", "1");
  testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  ASSERT_TRUE(reachable()) << admin.output();
  const auto r = testkit::run_browser_script(
      "pc", QUILLET_BROWSER_TEST,
      {"http://10.0.10.1:8080", testkit::build_path(QUILLET_SCREENSHOT_DIR), db::STATE_DB_PATH});
  EXPECT_TRUE(r.ok()) << r.out << r.err << r.error << admin.output();
  const std::string out = admin.output();
  EXPECT_NE(out.find("WARNING admin login failed from 10.0.10.25"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO admin login from 10.0.10.25"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO admin logout from 10.0.10.25"), std::string::npos) << out;
  auto conn = db::open_db(true);
  std::vector<std::string> actions;
  for (const auto& row : conn->execute("SELECT action, details_json FROM audit_log ORDER BY id").fetchall())
    actions.push_back(*row.get_text("action") + " " + row.get_text("details_json").value_or("NULL"));
  EXPECT_EQ(actions, (std::vector<std::string>{"auth.login {\"success\": false}", "auth.login {\"success\": true}",
                                               "auth.logout NULL", "auth.login {\"success\": false}"}));
  EXPECT_EQ(admin.stop(), 0);
}

// Logs in at the wizard with argv[1], then sends each request of the JSON
// list on stdin ([method, target, form body]) with that session and prints
// one status per request, "none" when no answer came.
constexpr const char* CRAWL_SCRIPT = R"PY(
import http.client, json, sys
def ask(method, target, body, cookie=None):
    c = http.client.HTTPConnection("10.0.10.1", 8080, timeout=30)
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    if cookie:
        headers["Cookie"] = cookie
    c.request(method, target, body.encode(), headers)
    r = c.getresponse()
    r.read()
    return r
cookie = ask("POST", "/wizard/welcome/login", "password=" + sys.argv[1]).getheader("Set-Cookie").split(";")[0]
for method, target, body in json.load(sys.stdin):
    try:
        print(ask(method, target, body, cookie).status)
    except Exception:
        print("none")
)PY";

// One request per long value in each declared text field of every POST
// route (64 KiB in a form, 2 KiB in the path or query), the route's other
// fields "1": each gets its answer, a refusal or a success, and the admin
// stays up throughout.
TEST_F(AdminProgram, EveryTextFieldOfEveryPostRouteTakesALongValue) {
  set_config("owner_password_hash", hash_password("correct horse"));
  std::string dotted;
  while (dotted.size() < 65536) dotted += "a.";
  const std::pair<const char*, std::string> values[] = {
      {"letters", std::string(65536, 'a')}, {"labels", dotted}, {"digits", std::string(65536, '9')}};

  nlohmann::json requests = nlohmann::json::array();
  std::vector<std::string> labels;
  for (const auto& route : testing::test_admin().routes.routes()) {
    if (route.method != "POST") continue;
    for (const auto& tested : route.fields) {
      if (tested.source == FieldSource::File) continue;
      for (const auto& [kind, value] : values) {
        std::string target = route.path, query, form;
        for (const auto& field : route.fields) {
          // A value in the URL stays within the server's cap on a request's
          // header (past it the server refuses the request before any route).
          const bool in_url = field.source != FieldSource::Form;
          const std::string v = &field != &tested ? "1" : in_url ? value.substr(0, 2048) : value;
          if (field.source == FieldSource::Path) target.replace(target.find("{" + field.name + "}"), field.name.size() + 2, v);
          if (field.source == FieldSource::Query) query += (query.empty() ? "?" : "&") + field.name + "=" + v;
          if (field.source == FieldSource::Form) form += (form.empty() ? "" : "&") + field.name + "=" + v;
        }
        requests.push_back({route.method, target + query, form});
        labels.push_back(route.path + " " + tested.name + " " + kind);
      }
    }
  }
  ASSERT_GT(labels.size(), 100u);

  testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  ASSERT_TRUE(reachable()) << admin.output();
  const auto r = command::run({"ip", "netns", "exec", "pc", "/usr/bin/python3", "-c", CRAWL_SCRIPT, "correct horse"},
                              280s, requests.dump());
  ASSERT_TRUE(r.ok()) << r.err << r.error;
  std::vector<std::string> statuses;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) statuses.push_back(line);
  ASSERT_EQ(statuses.size(), labels.size()) << r.out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const int status = statuses[i] == "none" ? 0 : std::stoi(statuses[i]);
    EXPECT_TRUE(status >= 200 && status < 500) << labels[i] << ": " << statuses[i];
  }
  EXPECT_EQ(pc_request("GET", "/static/favicon.svg").substr(0, 4), "200 ");
  EXPECT_EQ(admin.stop(), 0) << admin.output().substr(0, 4000);
}

// Each password check takes 16 MiB while scrypt runs. However many wrong
// logins come at once, at most two checks run together, and every check's
// buffer goes back to the system when it ends rather than staying in the
// allocator of the thread that ran it.
TEST_F(AdminProgram, PasswordChecksTakeTwoBuffersAtMostAndGiveEachBack) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in its quarantine";
#endif
  constexpr long BUFFER_KIB = 16 * 1024;
  set_config("wizard_completed", "1");
  set_config("owner_password_hash", hash_password("the owner's"));
  // Guesses from sixteen addresses: none of them is slowed for its own.
  std::vector<std::string> guessers;
  for (int i = 100; i < 116; ++i) {
    guessers.push_back("10.0.10." + std::to_string(i));
    ASSERT_EQ(testkit::run_in_netns("pc", {"ip", "addr", "add", guessers.back() + "/24", "dev", "pc0"}), 0);
  }
  testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  ASSERT_TRUE(reachable()) << admin.output();
  // Browsers the owner logged in from before, so that none of them is held
  // to the bound on strangers' checks.
  std::vector<std::string> browsers;
  for (std::size_t i = 0; i < guessers.size(); ++i) browsers.push_back(owner_browser("the%20owner%27s"));
  // The first check sets up what stays for good (database, templates).
  EXPECT_EQ(LoginPost("10.0.10.25", "wrong").answer(), "303 /login?error=invalid");
  const long idle = status_kib(admin.pid(), "VmRSS");

  std::vector<std::unique_ptr<LoginPost>> at_once;
  for (std::size_t i = 0; i < guessers.size(); ++i)
    at_once.push_back(std::make_unique<LoginPost>(guessers[i], "guess", browsers[i]));
  for (auto& post : at_once) EXPECT_EQ(post->answer(), "303 /login?error=invalid");
  EXPECT_LT(status_kib(admin.pid(), "VmHWM"), idle + 3 * BUFFER_KIB) << "three checks ran at once";
  EXPECT_LT(status_kib(admin.pid(), "VmRSS"), idle + BUFFER_KIB / 2) << "buffers kept after the checks at once";

  for (std::size_t i = 0; i < guessers.size(); ++i)
    EXPECT_EQ(LoginPost(guessers[i], "guess", browsers[i]).answer(), "303 /login?error=invalid");
  EXPECT_LT(status_kib(admin.pid(), "VmRSS"), idle + BUFFER_KIB / 2) << "buffers kept after the checks in turn";
  EXPECT_EQ(LoginPost("10.0.10.25", "the owner's").answer(), "303 /dashboard");
  EXPECT_EQ(admin.stop(), 0);
}

// A crowd of addresses guessing, each well under its own limit, gets only
// a few checks (the others are told to wait). The owner is known by the
// device cookie its last login got, before the admin's restart, not by its
// address: the crowd guessing from that address too gets the address
// refused, not the owner. A newcomer with the right password, whose address
// has no wrong guess, is checked amid the crowd.
TEST_F(AdminProgram, ACrowdOfAddressesDoesNotKeepTheOwnerOut) {
  set_config("wizard_completed", "1");
  set_config("owner_password_hash", hash_password("the owner's"));
  std::vector<std::string> crowd;
  for (int i = 100; i < 148; ++i) {
    crowd.push_back("10.0.10." + std::to_string(i));
    ASSERT_EQ(testkit::run_in_netns("pc", {"ip", "addr", "add", crowd.back() + "/24", "dev", "pc0"}), 0);
  }
  ASSERT_EQ(testkit::run_in_netns("pc", {"ip", "addr", "add", "10.0.10.99/24", "dev", "pc0"}), 0);
  std::string browser;
  {
    testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
    ASSERT_TRUE(reachable()) << admin.output();
    browser = owner_browser("the%20owner%27s");
    EXPECT_EQ(admin.stop(), 0);
  }
  crowd.push_back("10.0.10.25");  // the owner's old address
  testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  ASSERT_TRUE(reachable()) << admin.output();
  long wrong = 0;
  // Each address of the crowd guesses once in turn, the owner's old one
  // until it is refused.
  for (const auto& guesser : crowd) EXPECT_EQ(LoginPost(guesser, "guess").answer(), "303 /login?error=invalid");
  wrong += static_cast<long>(crowd.size());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(LoginPost("10.0.10.25", "guess").answer(), "303 /login?error=invalid");
  wrong += 4;
  EXPECT_EQ(LoginPost("10.0.10.25", "the%20owner%27s").answer(), "303 /login?error=refused");

  // Then all at once, again.
  std::vector<std::unique_ptr<LoginPost>> guesses;
  for (const auto& guesser : crowd) guesses.push_back(std::make_unique<LoginPost>(guesser, "guess"));
  LoginPost owner("10.0.10.25", "the%20owner%27s", browser);
  LoginPost newcomer("10.0.10.99", "the%20owner%27s");
  EXPECT_EQ(owner.answer(), "303 /dashboard");
  EXPECT_EQ(owner.device(), browser) << "the same browser keeps its cookie";
  EXPECT_EQ(newcomer.answer(), "303 /dashboard");
  long busy = 0;
  for (auto& guess : guesses) {
    const std::string answer = guess->answer();
    if (answer == "303 /login?error=busy")
      ++busy;
    else if (answer == "303 /login?error=invalid")
      ++wrong;
    else if (answer != "303 /login?error=refused")
      ADD_FAILURE() << answer;
  }
  EXPECT_GT(busy, 0) << "every guess of the crowd was checked";
  const auto failures = db::open_db(true)
                            ->execute("SELECT COUNT(*) FROM audit_log WHERE action = 'auth.login' AND details_json "
                                      "LIKE '%false%'")
                            .fetchone();
  EXPECT_EQ((*failures)[0].as_int(), std::optional<std::int64_t>(wrong));
  EXPECT_EQ(admin.stop(), 0);
}

}  // namespace
}  // namespace quillet::quillet_admin
