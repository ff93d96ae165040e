// The relay to remote units against a unit that is a real listener on port
// 80 of its own address in its own network namespace, behind the box's
// segment interface eth0.11.
#include "portal/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "netns.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"
#include "sandbox.h"

namespace quillet::quillet_portal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The addresses lie in 10.0.11.x, which the relay maps to VLAN 11, the row that SetUp registers.
const std::string UNIT_NS = "unit11";
const std::string UNIT_IP = "10.0.11.50";
const std::string CUSTOMER_IP = "10.0.11.120";

// The unit's answers, as bytes on the wire.
std::string http_reply(const std::string& status_line, const std::vector<std::string>& headers,
                       const std::string& body) {
  std::string out = "HTTP/1.1 " + status_line + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  // The length is counted from the body itself. "Connection: close" matches FakeUnit, which closes
  // each connection after one reply.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

const std::string UNIT_OK = R"({"ok":true,"coins":0})";
// Has to stay below UNIT_OK: objects at namespace scope in one file are initialised in the order
// they are defined.
const std::string UNIT_OK_REPLY = http_reply("200 OK", {"Content-Type: application/json"}, UNIT_OK);

// What the unit received: the request line, headers by lower-case name,
// and the body as sent.
struct Received {
  std::string request_line;
  std::map<std::string, std::string> headers;
  std::string body;

  // An absent header gives nullopt rather than an empty string, so a test can demand that a header
  // was not sent at all. The name must be given in lower case.
  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// Reads one request from fd; gives up after two seconds of silence.
std::optional<Received> read_request(int fd) {
  std::string data;
  char buf[4096];
  // Appends whatever one recv delivers. False means two seconds of silence, an error, or that the
  // peer closed the connection.
  auto more = [&] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return false;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  // Searches all the data again after each chunk, because the blank line that ends the headers may
  // be split between two reads.
  while ((end = data.find("\r\n\r\n")) == std::string::npos)
    if (!more()) return std::nullopt;
  Received r;
  std::size_t pos = data.find("\r\n");
  r.request_line = data.substr(0, pos);
  // pos sits on the line break before the next header, and end on the one that closes the last
  // header, so the loop stops when they meet. For "GET / HTTP/1.1", "A: b" and a blank line, pos
  // starts at 14, the header fills 16 to 19, and next becomes 20, which equals end. A request
  // without headers never enters the loop.
  while (pos < end) {
    const std::size_t next = data.find("\r\n", pos + 2);
    const std::string line = data.substr(pos + 2, next - pos - 2);
    const auto colon = line.find(':');
    r.headers[text::to_lower(line.substr(0, colon))] = text::strip(line.substr(colon + 1));
    pos = next;
  }
  // No Content-Length counts as an empty body, as a GET may leave it out.
  const std::size_t length = r.header("content-length") ? std::stoul(*r.header("content-length")) : 0;
  // The body starts four bytes past end, after the two line breaks, and part of it may already
  // have come in with the headers. A body that stays short makes the whole request count as
  // unread.
  while (data.size() < end + 4 + length)
    if (!more()) return std::nullopt;
  r.body = data.substr(end + 4, length);
  return r;
}

// A remote unit's API: answers every request with the scripted bytes
// after an optional delay, and records what it received.
class FakeUnit {
 public:
  explicit FakeUnit(std::string reply, std::chrono::milliseconds delay = 0ms, const std::string& ip = UNIT_IP)
      : reply_(std::move(reply)),
        delay_(delay),
        fd_(testkit::listen_in_netns(UNIT_NS, ip, ESP_API_PORT)),
        thread_([this] { serve(); }) {}
  ~FakeUnit() {
    {
      // The flag is set under the mutex so that serve() cannot miss it between testing the flag
      // and going to sleep. The notification cuts a running reply delay short, and the socket is
      // closed only after the join, since the thread polls it until then.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    close(fd_);
  }

  // Returns a copy taken under the lock, because the serving thread may append while the test
  // looks at the list.
  std::vector<Received> requests() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool wait_for_request(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before any waiting, so a request that arrived before this call
    // counts as well. False means the timeout passed without one.
    return changed_.wait_for(lock, timeout, [this] { return !received_.empty(); });
  }

 private:
  void serve() {
    while (!stopping()) {
      pollfd p{fd_, POLLIN, 0};
      // Polling in steps of 50 ms lets an idle unit notice stop_ soon; a blocking accept would
      // keep the destructor's join waiting.
      if (poll(&p, 1, 50) <= 0) continue;
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (auto request = read_request(conn)) {
        std::unique_lock lock(mutex_);
        // Recorded before the reply is sent, so once a relayed call has returned its answer,
        // requests() already contains it.
        received_.push_back(std::move(*request));
        changed_.notify_all();
        // The wait releases the mutex, so requests() and wait_for_request() work during the delay.
        // Only stop_ ends it early; with a delay of 0 ms it returns at once.
        changed_.wait_for(lock, delay_, [this] { return stop_; });
      }
      // MSG_NOSIGNAL keeps a client that has already gone from killing the test process with
      // SIGPIPE. An empty reply sends nothing, so the client just sees the connection close.
      send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      close(conn);
    }
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  const std::string reply_;
  const std::chrono::milliseconds delay_;
  const int fd_;
  // Guards received_ and stop_, which the test and the serving thread share; mutable so that the
  // const requests() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  bool stop_ = false;
  // Declared last because members are initialised in declaration order: serve() starts running at
  // once and uses the socket, the mutex and the flag above.
  std::thread thread_;
};

web::Request customer_request(const std::string& method, const std::string& target, const std::string& body = "",
                              const std::string& client_ip = CUSTOMER_IP) {
  web::Request request;
  request.method = method;
  request.target = target;
  // Without a "?" find returns npos, and substr then takes the whole target.
  request.path = target.substr(0, target.find('?'));
  // This address alone places the caller on a segment, so tests change it to play customers
  // elsewhere.
  request.remote_addr = client_ip;
  request.body = body;
  // Nothing of the customer's own request may reach the unit.
  request.set_header("Cookie", "session=secret");
  request.set_header("User-Agent", "PhoneBrowser/1.0");
  request.set_header("X-Forwarded-For", "10.0.11.99");
  // Deliberately not JSON, so that application/json at the unit proves the relay set the type
  // itself instead of copying the customer's.
  if (method == "POST") request.set_header("Content-Type", "text/plain");
  return request;
}

// Runs the handler directly on the test's thread, without a server or any handler lock.
web::Response call(const web::Handler& handler, const web::Request& request) {
  web::Response response;
  handler(request, response);
  return response;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so without the sandbox no interface is touched and the test
    // body does not run.
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    remote_units::init();
    testkit::make_peer_netns(UNIT_NS);
    testkit::add_veth("eth0.11", "unit0", UNIT_NS);
    testkit::set_address("eth0.11", "10.0.11.1/24");
    in_unit({"ip", "addr", "add", UNIT_IP + "/24", "dev", "unit0"});
    in_unit({"ip", "link", "set", "unit0", "up"});
    remote_units::_insert_row(11);
    remote_units::set_esp_ip(11, UNIT_IP);
  }

  // Has to return void, because ASSERT_EQ leaves the function with a plain return when it fails.
  static void in_unit(const std::vector<std::string>& argv) {
    ASSERT_EQ(testkit::run_in_netns(UNIT_NS, argv), 0);
  }
};

struct Route {
  web::Handler handler;
  std::string method;
  std::string unit_path;
};

// All six routes with the path each must reach on the unit, for tests whose outcome may not depend
// on the route.
const std::vector<Route> ROUTES = {
    {api_sub_status, "GET", "/api/status"},
    {api_sub_rates, "GET", "/api/rates"},
    {api_sub_insert_start, "POST", "/api/insert-coin/start"},
    {api_sub_insert_stop, "POST", "/api/insert-coin/stop"},
    {api_sub_done, "POST", "/api/done"},
    {api_sub_extend_start, "POST", "/api/extend/start"},
};

TEST_F(RelayTest, EachRouteCarriesItsCallToTheUnitAndTheAnswerBack) {
  struct Case {
    web::Handler handler;
    std::string method;
    std::string target;
    std::string body;
    std::string unit_request_line;
  };
  // The status cases follow the sid through decoding and encoding again: both spellings of a space
  // end as "+", an encoded plus stays %2B, and the other parameter x is dropped. An empty sid and
  // a missing one both leave no "?" behind. The rates and insert-coin cases show that other routes
  // drop the sid, and the last body, which is not JSON, shows that bytes are carried without being
  // parsed.
  const std::vector<Case> cases = {
      {api_sub_status, "GET", "/api/sub/status?x=1&sid=ab%20c", "", "GET /api/status?sid=ab+c HTTP/1.1"},
      {api_sub_status, "GET", "/api/sub/status?sid=ab+c", "", "GET /api/status?sid=ab+c HTTP/1.1"},
      {api_sub_status, "GET", "/api/sub/status?sid=a%2Bb%26%C3%A9~_.-%2F", "",
       "GET /api/status?sid=a%2Bb%26%C3%A9~_.-%2F HTTP/1.1"},
      {api_sub_status, "GET", "/api/sub/status?sid=", "", "GET /api/status HTTP/1.1"},
      {api_sub_status, "GET", "/api/sub/status", "", "GET /api/status HTTP/1.1"},
      {api_sub_rates, "GET", "/api/sub/rates?sid=abc", "", "GET /api/rates HTTP/1.1"},
      {api_sub_insert_start, "POST", "/api/sub/insert-coin/start?sid=abc", R"({"mac":"aa"})",
       "POST /api/insert-coin/start HTTP/1.1"},
      {api_sub_insert_stop, "POST", "/api/sub/insert-coin/stop", "", "POST /api/insert-coin/stop HTTP/1.1"},
      {api_sub_done, "POST", "/api/sub/done", "", "POST /api/done HTTP/1.1"},
      {api_sub_extend_start, "POST", "/api/sub/extend/start", "not json \xc3\xbc\r\n{",
       "POST /api/extend/start HTTP/1.1"},
  };
  // The Set-Cookie header is there to prove that it does not reach the customer.
  FakeUnit unit(http_reply("200 OK", {"Content-Type: application/json", "Set-Cookie: unit=1"}, UNIT_OK));
  testkit::LogCapture log;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target);
    const web::Response response = call(c.handler, customer_request(c.method, c.target, c.body));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, UNIT_OK);
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(response.has_header("Set-Cookie"));

    const auto received = unit.requests();
    // Exactly one request per case so far, so none was lost or sent twice. The assertion also
    // guards back() below against an empty list.
    ASSERT_EQ(received.size(), i + 1);
    const Received& r = received.back();
    EXPECT_EQ(r.request_line, c.unit_request_line);
    EXPECT_EQ(r.body, c.body);
    // A body, even an empty one, goes as JSON; a GET carries neither.
    if (c.method == "POST") {
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size()));
    } else {
      EXPECT_EQ(r.header("content-type"), std::nullopt);
      // A GET may say "Content-Length: 0" or leave the header out; both mean no body.
      EXPECT_EQ(r.header("content-length").value_or("0"), "0");
    }
    EXPECT_EQ(r.header("cookie"), std::nullopt);
    EXPECT_EQ(r.header("x-forwarded-for"), std::nullopt);
    // The relay's HTTP client may send a name of its own, so only the customer's is ruled out.
    EXPECT_NE(r.header("user-agent"), "PhoneBrowser/1.0");
  }
  // Successful exchanges leave no trace in the log.
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(RelayTest, TheUnitsAnswerIsPassedThroughWhateverItsStatus) {
  struct Case {
    std::string unit_reply;
    int status;
    std::string content_type;
    std::string body;
  };
  const std::string refusal = R"({"ok":false,"error":"slot busy"})";
  // Error statuses and the redirect count as answers too: the 302 must come back as 302 with its
  // own body, not be followed.
  const std::vector<Case> cases = {
      {http_reply("409 Conflict", {"Content-Type: application/json"}, refusal), 409, "application/json", refusal},
      {http_reply("503 Busy", {"Content-Type: text/plain; charset=utf-8"}, "busy"), 503,
       "text/plain; charset=utf-8", "busy"},
      {http_reply("500 Internal Server Error", {"Content-Type: text/html"}, ""), 500, "text/html", ""},
      {http_reply("201 Created", {"Content-Type: application/json"}, "{}"), 201, "application/json", "{}"},
      {http_reply("302 Found", {"Location: /elsewhere", "Content-Type: text/html"}, "moved"), 302, "text/html",
       "moved"},
      // No content type, or an empty one: labelled as JSON.
      {http_reply("200 OK", {}, R"({"rates":[]})"), 200, "application/json", R"({"rates":[]})"},
      {http_reply("404 Not Found", {"Content-Type:"}, "nope"), 404, "application/json", "nope"},
      // A body without a length ends with the connection.
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nuntil close", 200, "text/plain",
       "until close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit_reply);
    // Lives for one case only; its destructor frees port 80 on the unit's address before the next
    // case listens there.
    FakeUnit unit(c.unit_reply);
    for (const Route& route : ROUTES) {
      SCOPED_TRACE(route.unit_path);
      testkit::LogCapture log;
      // The target "/x" is arbitrary, since each handler has its unit path built in.
      const web::Response response = call(route.handler, customer_request(route.method, "/x", "{}"));
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.get_header_value("Content-Type"), c.content_type);
      EXPECT_EQ(response.body, c.body);
      // Only status, content type and body are copied, so the redirect arrives without its target.
      EXPECT_FALSE(response.has_header("Location"));
      EXPECT_EQ(log.lines(), std::vector<std::string>{});
    }
  }
}

TEST_F(RelayTest, CallersWithoutAReadyUnitAreRefusedWithoutCallingOne) {
  remote_units::_insert_row(12);  // registered, its unit never checked in
  struct Case {
    std::string client_ip;
    int status;
    std::string body;
  };
  const std::string not_on_segment = R"({"ok":false,"error":"not on a sub-vendo"})";
  const std::string not_ready = R"({"ok":false,"error":"vendo not ready — the ESP hasn't checked in yet"})";
  const std::vector<Case> cases = {
      {"", 400, not_on_segment},
      {"unknown", 400, not_on_segment},
      {"10.0.10.25", 400, not_on_segment},
      {"192.168.1.20", 400, not_on_segment},
      {"10.0.255.7", 400, not_on_segment},
      {"10.1.11.7", 400, not_on_segment},
      {"fe80::1", 400, not_on_segment},
      {"10.0.12.7", 503, not_ready},
      {"10.0.13.7", 503, not_ready},  // no segment registered for VLAN 13
  };
  // A working unit listens throughout, so a call relayed by mistake would show up in its requests
  // instead of failing unseen.
  FakeUnit unit(UNIT_OK_REPLY);
  testkit::LogCapture log;
  for (const Case& c : cases) {
    for (const Route& route : ROUTES) {
      SCOPED_TRACE(c.client_ip + " " + route.unit_path);
      const web::Response response = call(route.handler, customer_request(route.method, "/x?sid=1", "{}", c.client_ip));
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.body, c.body);
      EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
    }
  }
  EXPECT_TRUE(unit.requests().empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// The exact bytes refuse_relay produces for a failed exchange; the cause goes to the log and not
// to the customer.
const std::string UNREACHABLE = R"({"ok":false,"error":"vendo unreachable"})";

TEST_F(RelayTest, AUnitThatGivesNoHttpAnswerIsUnreachable) {
  struct Case {
    std::string name;
    std::optional<std::string> unit_reply;  // none: nothing listens
    std::string failure;
  };
  // Each case fails at a different point: no listener, a connection closed without a byte, text
  // that is no status line, and a body that promises 100 bytes but ends after 5. The last must not
  // be passed on as a 200 with half its content.
  const std::vector<Case> cases = {
      {"refused", std::nullopt, "connection failed"},
      {"closed at once", "", "no complete HTTP answer"},
      {"not http", "hello there\r\n\r\n", "no complete HTTP answer"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"ok\"",
       "no complete HTTP answer"},
  };
  for (const Case& c : cases) {
    std::optional<FakeUnit> unit;
    // Without a reply no unit is created, nothing listens on the port, and the connection is
    // refused.
    if (c.unit_reply) unit.emplace(*c.unit_reply);
    for (const Route& route : ROUTES) {
      SCOPED_TRACE(c.name + " " + route.unit_path);
      testkit::LogCapture log;
      const web::Response response = call(route.handler, customer_request(route.method, "/x", "{}"));
      EXPECT_EQ(response.status, 502);
      EXPECT_EQ(response.body, UNREACHABLE);
      EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
      // Comparing the whole list also proves that each failed call logs exactly one warning.
      EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING sub proxy " + route.unit_path +
                                                      " vlan=11 esp=10.0.11.50 failed: " + c.failure});
    }
  }
}

TEST_F(RelayTest, AUnitThatNeverAnswersIsGivenUpAfterTheTimeOut) {
  // The unit's kernel takes the connection and the request; nothing answers.
  const int silent = testkit::listen_in_netns(UNIT_NS, UNIT_IP, ESP_API_PORT);
  testkit::LogCapture log;
  const auto started = Clock::now();
  const web::Response response = call(api_sub_done, customer_request("POST", "/api/sub/done", "{}"));
  const auto waited = Clock::now() - started;
  close(silent);
  EXPECT_EQ(response.status, 502);
  EXPECT_EQ(response.body, UNREACHABLE);
  // Waited the whole time-out, and no longer.
  EXPECT_GE(waited, std::chrono::seconds(ESP_PROXY_TIMEOUT_S) - 500ms);
  // With a time-out of 6 s the accepted window runs from 5.5 s to just under 12 s, so a second
  // full wait, such as a retry, would fail here.
  EXPECT_LT(waited, std::chrono::seconds(2 * ESP_PROXY_TIMEOUT_S));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"WARNING sub proxy /api/done vlan=11 esp=10.0.11.50 failed: no complete HTTP answer"});
}

TEST_F(RelayTest, EveryCallLooksTheUnitAddressUpAfresh) {
  // A second address on the same interface lets two units listen on port 80 side by side, and the
  // body tells which one answered.
  in_unit({"ip", "addr", "add", "10.0.11.51/24", "dev", "unit0"});
  FakeUnit first(http_reply("200 OK", {"Content-Type: application/json"}, R"({"unit":"first"})"));
  FakeUnit second(http_reply("200 OK", {"Content-Type: application/json"}, R"({"unit":"second"})"), 0ms,
                  "10.0.11.51");
  EXPECT_EQ(call(api_sub_rates, customer_request("GET", "/api/sub/rates")).body, R"({"unit":"first"})");
  // The unit reconnected with a new address.
  remote_units::set_esp_ip(11, "10.0.11.51");
  EXPECT_EQ(call(api_sub_rates, customer_request("GET", "/api/sub/rates")).body, R"({"unit":"second"})");
  // One request each: the first unit hears nothing more once the new address is recorded.
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(second.requests().size(), 1u);
}

// A web::App served on the test's own addresses until the end of scope.
class ServedApp {
 public:
  ServedApp() : port_(app.bind("0.0.0.0", 0)) {
    // Thrown before the thread starts, because destroying a std::thread that is still joinable
    // would end the process.
    if (port_ <= 0) throw std::runtime_error("no port to serve on");
    // The constructor returns only once the server reports that it is running, so a test can
    // connect straight away.
    thread_ = std::thread([this] { app.serve(); });
    while (!app.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ServedApp() {
    // Stopping comes first, as the join waits for serve() to return.
    app.stop();
    thread_.join();
  }
  int port() const { return port_; }

  // Declared before port_, whose initialiser already calls bind on it.
  web::App app;

 private:
  int port_;
  std::thread thread_;
};

TEST_F(RelayTest, ASlowUnitDoesNotHoldUpOtherCustomers) {
  // The 5 s delay stays below the relay's 6 s time-out, so the slow call still succeeds in the
  // end.
  FakeUnit slow(UNIT_OK_REPLY, 5000ms);
  // Locals are destroyed in reverse order: the future from std::async waits for its call, then the
  // server stops, and the unit goes last. This also holds when an assertion leaves the test early.
  ServedApp served;
  served.app.post("/api/sub/done", api_sub_done, web::Locking::Unlocked);
  served.app.get("/ping", [](const web::Request&, web::Response& response) {
    web::send_json(response, {{"ok", true}});
  });

  // Connecting to the box's own segment address makes the caller a
  // customer of that segment.
  auto relay = std::async(std::launch::async, [&] {
    httplib::Client client("10.0.11.1", served.port());
    // Longer than the unit's delay, so this client does not give up before the relay has its
    // answer.
    client.set_read_timeout(15);
    return client.Post("/api/sub/done", "{}", "application/json");
  });
  // Makes sure the relay is already waiting on the unit before the second customer calls;
  // otherwise a quick ping would prove nothing.
  ASSERT_TRUE(slow.wait_for_request(3000ms));

  httplib::Client other("127.0.0.1", served.port());
  other.set_read_timeout(15);
  const auto started = Clock::now();
  const auto answer = other.Get("/ping");
  const auto waited = Clock::now() - started;
  // A wait of 0 ms only asks for the state: still pending means the ping was answered while the
  // relay was under way.
  EXPECT_EQ(relay.wait_for(0ms), std::future_status::timeout) << "the other customer waited for the relay";
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_LT(waited, 500ms);

  // Blocks until the slow unit has replied, to show that the delayed customer is served properly
  // too.
  const auto relayed = relay.get();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->status, 200);
  EXPECT_EQ(relayed->body, UNIT_OK);
}

}  // namespace
}  // namespace quillet::quillet_portal
