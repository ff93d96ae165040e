#include "web/web.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "log_capture.h"
#include "netns.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "web/connection_limits.h"
#include "running_program.h"
#include "sandbox.h"
#include "served_app.h"
#include "stdout_capture.h"
#include "web/same_site.h"
#include "web/templates.h"
#include "web/worker_pool.h"

namespace quillet::web {
namespace {

namespace fs = std::filesystem;

using Served = testkit::ServedApp;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

Handler answer(std::string body) {
  return [body](const Request&, Response& res) { res.set_content(body, "text/plain"); };
}

// One TCP connection from a loopback source address of its own choosing
// (every 127.x.y.z is this host), written to and read from by hand; with a
// receive buffer of its own size when given, to the server's address to.
class RawClient {
 public:
  RawClient(int port, const std::string& from = "127.0.0.1", int receive_buffer = 0,
            const std::string& to = "127.0.0.1")
      : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, to.c_str(), &server.sin_addr);
    connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
                 connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // False once the server has closed its side.
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What arrives within the wait: until the server closes, or until
  // enough (when given) has come.
  std::string receive(std::chrono::milliseconds wait, const std::string& enough = "") {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!closed_ && (enough.empty() || received_.find(enough) == std::string::npos)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // At least one look, even when the wait is over.
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
        if (left.count() <= 0) break;
        continue;
      }
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
  }
  bool closed() const { return closed_; }
  // Reads at most max bytes of what has arrived, without waiting; how many.
  std::size_t read_some(std::size_t max) {
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, std::min(max, sizeof buffer), MSG_DONTWAIT);
    if (n == 0) closed_ = true;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

constexpr auto GENEROUS = std::chrono::seconds(30);

// Room for a thousand connections at both ends in this one process.
void allow_many_open_files() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The route table every case below runs against.
void routes(App& app) {
  app.get("/", answer("root"));
  app.get("/login", answer("login"));
  app.get("/login", answer("second login"));  // never reached
  app.post("/api/connect", answer("connect"));
  app.catch_all_get([](const Request&, Response& res, const std::string& probe) {
    res.set_content("probe:" + probe, "text/plain");
  });
}

TEST(WebRoutes, ExactMatchesMethodsAndTheCatchAll) {
  App app;
  routes(app);
  Served served(app);
  auto client = served.client();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "root"},
      {"GET", "/login", 200, "login"},
      {"GET", "/login?x=1", 200, "login"},
      {"GET", "/login/extra", 200, "probe:login/extra"},
      {"GET", "/generate_204", 200, "probe:generate_204"},
      {"GET", "/docs", 200, "probe:docs"},
      {"GET", "/a/b/c?q=1", 200, "probe:a/b/c"},
      {"GET", "/api/connect", 200, "probe:api/connect"},
      {"POST", "/api/connect", 200, "connect"},
      {"POST", "/login", 405, R"({"detail":"Method Not Allowed"})"},
      {"POST", "/nowhere", 404, R"({"detail":"Not Found"})"},
      {"DELETE", "/", 405, R"({"detail":"Method Not Allowed"})"},
  };
  for (const auto& c : cases) {
    auto res = c.method == "GET" ? client.Get(c.path.c_str())
               : c.method == "POST" ? client.Post(c.path.c_str(), "", "text/plain")
                                    : client.Delete(c.path.c_str());
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
  }
  auto refused = client.Post("/login", "", "text/plain");
  EXPECT_EQ(refused->get_header_value("Allow"), "GET");
}

TEST(WebRoutes, PathParametersMatchOneSegmentEach) {
  App app;
  const auto echo = [](std::string name) {
    return [name](const Request&, const PathParams& params, Response& res) {
      std::string body = name;
      for (const auto& [key, value] : params) body += " " + key + "=" + value;
      res.set_content(body, "text/plain");
    };
  };
  app.route("POST", "/rates/{rate_id}/toggle", echo("toggle"));
  app.route("POST", "/rates/add", echo("add"));
  app.route("POST", "/rates/{rate_id}", echo("first"));
  app.route("POST", "/rates/{id}", echo("second"));  // never reached
  app.route("GET", "/network/segment/{vlan}/{what}", echo("segment"));
  app.get("/rates/5/toggle", answer("exact"));
  Served served(app);
  auto client = served.client();
  const struct {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/rates/12/toggle", 200, "toggle rate_id=12"},
      {"POST", "/rates/add", 200, "add"},
      {"POST", "/rates/add%20x", 200, "first rate_id=add x"},
      {"POST", "/rates/a%2Fb%25%3F%23/toggle", 200, "toggle rate_id=a/b%?#"},
      {"POST", "/rates/7", 200, "first rate_id=7"},
      {"GET", "/network/segment/11/pool", 200, "segment vlan=11 what=pool"},
      {"GET", "/rates/5/toggle", 200, "exact"},
      {"POST", "/rates//toggle", 404, R"({"detail":"Not Found"})"},
      {"POST", "/rates/1/toggle/x", 404, R"({"detail":"Not Found"})"},
      {"GET", "/rates/1/toggle", 405, R"({"detail":"Method Not Allowed"})"},
      {"POST", "/rates/5/toggle", 200, "toggle rate_id=5"},
  };
  for (const auto& c : cases) {
    auto res = c.method == "GET" ? client.Get(c.path.c_str()) : client.Post(c.path.c_str(), "", "text/plain");
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
  }
  EXPECT_EQ(client.Get("/rates/9/toggle")->get_header_value("Allow"), "POST");
}

TEST(WebRoutes, StaticMountOnlyWhenTheDirectoryExistedAtRegistration) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  const fs::path dir = fs::path(testkit::scratch_dir()) / "static";
  write_text(dir / "portal.css", "body{}");
  write_text(fs::path(testkit::scratch_dir()) / "secret.txt", "secret");

  App mounted;
  EXPECT_TRUE(mounted.mount_static("/static", dir));
  routes(mounted);
  Served served(mounted);
  auto client = served.client();
  auto css = client.Get("/static/portal.css");
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->body, "body{}");
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css");
  for (const char* missing : {"/static/missing.js", "/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static"}) {
    auto res = client.Get(missing);
    ASSERT_TRUE(res) << missing;
    EXPECT_EQ(res->status, 404) << missing;
    EXPECT_EQ(res->body.find("secret"), std::string::npos) << missing;
  }
  // Only paths below the prefix belong to the mount.
  EXPECT_EQ(client.Get("/staticportal.css")->body, "probe:staticportal.css");

  App unmounted;
  const fs::path later = fs::path(testkit::scratch_dir()) / "later";
  EXPECT_FALSE(unmounted.mount_static("/static", later));
  write_text(later / "portal.css", "body{}");
  routes(unmounted);
  EXPECT_EQ(unmounted.handle([] {
                       Request r;
                       r.method = "GET";
                       r.path = "/static/portal.css";
                       return r;
                     }())
                .body,
            "probe:static/portal.css");
}

// What the server answers to request, bytes as sent, read until it closes
// the connection (or 10 s pass).
std::string raw_exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A POST with neither Content-Length nor a body (curl -X POST) has an empty
// body: it reaches its route at once.
TEST(WebRoutes, PostWithoutLengthHasAnEmptyBody) {
  App app;
  routes(app);
  app.post("/api/echo", [](const Request& req, Response& res) { res.set_content("[" + req.body + "]", "text/plain"); });
  Served served(app);
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/api/echo", "HTTP/1.1 200 OK\r\n", "\r\n\r\n[]"},
      {"/login", "HTTP/1.1 405 Method Not Allowed\r\n", R"({"detail":"Method Not Allowed"})"},
  };
  for (const auto& [path, status_line, ending] : cases) {
    const std::string answer =
        raw_exchange(served.port(), "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.find(status_line), 0u) << answer;
    EXPECT_TRUE(answer.ends_with(ending)) << answer;
  }
}

TEST(WebRoutes, HandlerFailuresBecomeAnswersNotCrashes) {
  App app;
  app.get("/refuse", [](const Request&, Response&) { throw HttpError(422, "code must be text"); });
  app.get("/boom", [](const Request&, Response& res) {
    res.set_content("half", "text/plain");
    throw std::runtime_error("database is locked");
  });
  app.post("/json", [](const Request& req, Response& res) { send_json(res, {{"code", json_body(req)["code"]}}); });
  testkit::LogCapture log;
  Served served(app);
  auto client = served.client();

  auto refused = client.Get("/refuse");
  EXPECT_EQ(refused->status, 422);
  EXPECT_EQ(refused->body, R"({"detail":"code must be text"})");

  auto boom = client.Get("/boom");
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(boom->body, "Internal Server Error");
  EXPECT_TRUE(log.contains("ERROR Exception in request handler for GET /boom: database is locked")) << log.text();

  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"code":"ABCD2345"})", 200, R"({"code":"ABCD2345"})"},
      {R"({"code":)", 422, R"({"detail":"request body is not valid JSON"})"},
      {"", 422, R"({"detail":"request body is not valid JSON"})"},
      {R"(["ABCD2345"])", 422, R"({"detail":"request body must be a JSON object"})"},
  };
  for (const auto& c : cases) {
    auto res = client.Post("/json", c.body, "application/json");
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.answer) << c.body;
  }
  // Bodies are capped.
  auto big = client.Post("/json", std::string(MAX_BODY_BYTES + 1, 'x'), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, R"x({"detail":"Request body too large (limit 65536 bytes)"})x");
}

TEST(WebRoutes, LockedHandlersRunOneAtATime) {
  std::atomic<int> inside{0}, most{0};
  auto slow = [&](const Request&, Response& res) {
    const int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    --inside;
    res.set_content("ok", "text/plain");
  };
  App app;
  app.get("/locked", slow);
  app.get("/free", slow, Locking::Unlocked);
  Served served(app);

  auto hammer = [&](const char* path) {
    inside = 0;
    most = 0;
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&] { EXPECT_EQ(served.client().Get(path)->status, 200); });
    for (auto& t : clients) t.join();
    return most.load();
  };
  EXPECT_EQ(hammer("/locked"), 1);
  EXPECT_GT(hammer("/free"), 1);
}

TEST(WebRoutes, AccessLogFollowsTheServerLevel) {
  for (const auto& [level, logged] : {std::pair{"info", true}, {"DEBUG", true}, {"warning", false}}) {
    testkit::LogCapture log;
    App app;
    app.set_server_log_level(level);
    routes(app);
    {
      Served served(app);
      served.client().Get("/login?next=a b");
      served.client().Post("/login?next=x", "password=Secret%201", "application/x-www-form-urlencoded");
    }
    EXPECT_EQ(log.contains(R"( - "GET /login?next=a%20b HTTP/1.1" 200)"), logged) << level << "\n" << log.text();
    // A form's fields never reach the log.
    EXPECT_EQ(log.contains(R"( - "POST /login?next=x HTTP/1.1" )"), logged) << level << "\n" << log.text();
    EXPECT_FALSE(log.contains("Secret")) << log.text();
    EXPECT_EQ(log.contains("INFO 127.0.0.1:"), logged) << level;
  }
}

// An answer the server cannot send (its header does not fit the
// connection's memory) never goes out: the client sees the connection
// close, and the log says so instead of naming the status it never sent.
TEST(WebRoutes, AnAnswerThatCannotBeSentIsLoggedAsNotSent) {
  testkit::LogCapture log;
  App app;
  app.set_server_log_level("info");
  app.get("/far", [](const Request&, Response& res) { redirect(res, "/x?to=" + std::string(60000, 'a'), 303); });
  app.get("/near", [](const Request&, Response& res) { redirect(res, "/x?to=a", 303); });
  {
    Served served(app);
    const std::string request = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(raw_exchange(served.port(), "GET /far" + request), "");
    EXPECT_EQ(raw_exchange(served.port(), "GET /near" + request).rfind("HTTP/1.1 303 ", 0), 0u);
  }
  std::vector<std::string> far, near;
  for (const auto& line : log.lines()) {
    if (line.find(R"( - "GET /far HTTP/1.1" )") != std::string::npos) far.push_back(line.substr(line.find(" - ")));
    if (line.find(R"( - "GET /near HTTP/1.1" )") != std::string::npos) near.push_back(line.substr(line.find(" - ")));
  }
  EXPECT_EQ(far, std::vector<std::string>{R"( - "GET /far HTTP/1.1" 303 not sent)"}) << log.text();
  EXPECT_EQ(near, std::vector<std::string>{R"( - "GET /near HTTP/1.1" 303)"}) << log.text();
  EXPECT_TRUE(log.contains("WARNING 127.0.0.1:")) << log.text();
}

// The lines an answer's handler writes and its access line go out once it
// is answered, in order, on whichever thread it was answered (the I/O
// thread writes the two of an answer that waits on nothing together, just
// after a closing connection's end).
TEST(WebRoutes, AnAnswersLinesAreWrittenOnceItIsAnswered) {
  testkit::StdoutCapture out;
  App app;
  app.set_server_log_level("info");
  app.get(
      "/health", [](const Request&, Response& res) { logging::info("health asked"); res.set_content("ok", "text/plain"); },
      Locking::Immediate);
  app.get("/page", [](const Request&, Response& res) { logging::info("page asked"); res.set_content("page", "text/plain"); });
  app.catch_all_get([](const Request&, Response& res, const std::string& probe) {
    logging::info("probe {}", probe);
    redirect(res, "/login");
  });
  Served served(app);
  // Each exchange's two lines are waited for while the server stays up
  // (lines held until it stops would not do), before the next exchange,
  // which another I/O thread may answer.
  std::size_t lines = 0;
  const auto wait_for_two_more = [&] {
    lines += 2;
    testkit::wait_until([&] { return out.messages().size() >= lines; });
  };
  for (const std::string path : {"/generate_204", "/health", "/page"}) {
    RawClient client(served.port());
    ASSERT_TRUE(client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    client.receive(GENEROUS);
    ASSERT_TRUE(client.closed()) << path;
    wait_for_two_more();
  }
  // Two on one connection.
  RawClient client(served.port());
  ASSERT_TRUE(client.send("GET /hotspot-detect.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                          "GET /ncsi.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  client.receive(GENEROUS);
  ASSERT_TRUE(client.closed());
  wait_for_two_more();
  wait_for_two_more();

  std::vector<std::string> messages;
  for (const auto& message : out.messages())
    messages.push_back(message.rfind("127.0.0.1:", 0) == 0 ? message.substr(message.find(" - ")) : message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "probe generate_204", R"( - "GET /generate_204 HTTP/1.1" 302)",
                          "health asked", R"( - "GET /health HTTP/1.1" 200)",
                          "page asked", R"( - "GET /page HTTP/1.1" 200)",
                          "probe hotspot-detect.html", R"( - "GET /hotspot-detect.html HTTP/1.1" 302)",
                          "probe ncsi.txt", R"( - "GET /ncsi.txt HTTP/1.1" 302)",
                      }))
      << out.text();
}

// A log that takes its lines only while its gate is open, as a disk or
// a reader falling behind does.
class GatedLog : public std::streambuf {
 public:
  GatedLog() : stream_(this) { logging::configure(logging::Level::Info, &stream_); }
  ~GatedLog() override {
    open();
    logging::configure(logging::Level::Info);
  }
  void shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  size_t lines_taken() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits until the log has taken this many lines in all; false if it has not in time.
  bool wait_for_lines(size_t lines) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, GENEROUS, [&] { return lines_ >= lines; });
  }

 protected:
  std::streamsize xsputn(const char* text, std::streamsize size) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
    lines_ += std::count(text, text + size, '\n');
    changed_.notify_all();
    return size;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    xsputn(&one, 1);
    return c;
  }

 private:
  std::ostream stream_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  size_t lines_ = 0;
};

// A connection that ends with its answer ends right behind it, before the
// server logs the answer: the client reading it sees the box close first
// and does not hold its port in TIME_WAIT. A connection kept alive stays.
TEST(WebRoutes, AClosingAnswersEndGoesOutBeforeItsLogLine) {
  // Time stands still, so no deadline closes a connection in the server's stead.
  struct StillClock {
    StillClock() { clock::set_monotonic_source([] { return std::chrono::nanoseconds(std::chrono::hours(1)); }); }
    ~StillClock() { clock::set_monotonic_source({}); }
  } still;
  App app;
  app.set_server_log_level("info");
  app.get("/page", answer("page"));
  app.get("/bye", [](const Request&, Response& res) {
    res.set_header("Connection", "close");
    res.set_content("bye", "text/plain");
  });
  app.catch_all_get([](const Request&, Response& res, const std::string&) { redirect(res, "/login"); });
  // The log outlives the server, so no line of the server's is written to it once gone.
  GatedLog log;
  Served served(app);

  const struct {
    std::string request;
    std::string status;
  } closing[] = {
      {"GET /generate_204 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "302"},
      {"GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive, close\r\n\r\n", "200"},
      {"GET /page HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", "200"},
      {"GET /bye HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "200"},
  };
  // Each row waits for its own line, so no line still held from it is
  // stuck behind the next row's shut gate.
  size_t lines = log.lines_taken();
  for (const auto& [request, status] : closing) {
    log.shut();
    {
      RawClient client(served.port());
      ASSERT_TRUE(client.send(request));
      const std::string answer = client.receive(GENEROUS);
      EXPECT_TRUE(client.closed()) << request;
      EXPECT_EQ(answer.rfind("HTTP/1.1 " + status, 0), 0u) << answer;
    }
    log.open();
    ASSERT_TRUE(log.wait_for_lines(++lines)) << request;
  }

  for (const std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
    log.shut();
    {
      RawClient client(served.port());
      const std::string keep = version == "HTTP/1.0" ? "Connection: keep-alive\r\n" : "";
      ASSERT_TRUE(client.send("GET /page " + version + "\r\nHost: 127.0.0.1\r\n" + keep + "\r\n"));
      client.receive(GENEROUS, "page");
      log.open();
      ASSERT_TRUE(client.send("GET /page " + version + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
      const std::string both = client.receive(GENEROUS);
      EXPECT_NE(both.find("page"), both.rfind("page")) << version << ": " << both;
    }
    lines += 2;
    ASSERT_TRUE(log.wait_for_lines(lines)) << version;
  }
}

TEST(WebFields, QueryFormAndPercentEncoding) {
  Request req;
  req.target = "/logout?code=AB%20CD&used=10&empty=";
  req.body = "code=FORM&note=a%26b";
  req.set_header("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(query_field(req, "code"), "AB CD");
  EXPECT_EQ(query_field(req, "empty"), "");
  EXPECT_EQ(query_field(req, "note"), std::nullopt);
  EXPECT_EQ(form_field(req, "code"), "FORM");
  EXPECT_EQ(form_field(req, "note"), "a&b");
  EXPECT_EQ(form_field(req, "used"), std::nullopt);

  Request json_req;
  json_req.body = "code=FORM";
  json_req.set_header("Content-Type", "application/json");
  EXPECT_EQ(form_field(json_req, "code"), std::nullopt);

  EXPECT_EQ(with_query("/login", {{"error", "bad code & more"}, {"next", "/a?b=ü"}}),
            "/login?error=bad%20code%20%26%20more&next=%2Fa%3Fb%3D%C3%BC");
  EXPECT_EQ(with_query("/status", {}), "/status");

  Request with_cookies;
  with_cookies.set_header("Cookie", "theme=dark; quillet_admin_session=abc-_1 ;quoted=\"q v\"; bare; empty=");
  EXPECT_EQ(cookie_field(with_cookies, "quillet_admin_session"), "abc-_1");
  EXPECT_EQ(cookie_field(with_cookies, "quoted"), "q v");
  EXPECT_EQ(cookie_field(with_cookies, "empty"), "");
  EXPECT_EQ(cookie_field(with_cookies, "bare"), std::nullopt);
  EXPECT_EQ(cookie_field(with_cookies, "session"), std::nullopt);
  EXPECT_EQ(cookie_field(req, "code"), std::nullopt);

  Response res;
  redirect(res, "/login");
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.get_header_value("Location"), "/login");
}

TEST(WebFields, MultipartPartsReachTheHandlerByteForByte) {
  App app;
  std::string seen;
  app.post("/upload", [&](const Request& req, Response& res) {
    const auto file = file_field(req, "banner");
    seen = file ? "[" + file->filename + "|" + file->content_type + "|" + file->content + "]" : "no file";
    seen += " note=" + form_field(req, "note").value_or("none");
    seen += file_field(req, "note") && !file_field(req, "other") ? " note-part" : "";
    res.status = 204;
  });
  Served served(app);
  auto client = served.client();
  const std::string content("\x89PNG\r\n\x1a\n\0\r\n--x\r\nend", 20);
  const struct {
    std::string body, type, seen;
  } cases[] = {
      {"--b0\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
       "--b0\r\nContent-Disposition: form-data; name=\"banner\"; filename=\"Logo.PNG\"\r\n"
       "Content-Type: image/png\r\n\r\n" + content + "\r\n--b0--\r\n",
       "multipart/form-data; boundary=b0", "[Logo.PNG|image/png|" + content + "] note=hello note-part"},
      // A browser's empty file input: a part with an empty name and no bytes.
      {"--b0\r\nContent-Disposition: form-data; name=\"banner\"; filename=\"\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n\r\n--b0--\r\n",
       "multipart/form-data; boundary=b0", "[|application/octet-stream|] note=none"},
      {"note=hello&banner=x", "application/x-www-form-urlencoded", "no file note=hello"},
  };
  for (const auto& c : cases) {
    seen.clear();
    const auto res = client.Post("/upload", c.body, c.type.c_str());
    ASSERT_TRUE(res) << c.type;
    EXPECT_EQ(res->status, 204) << c.body;
    EXPECT_EQ(seen, c.seen) << c.body;
  }
  // A multipart body that breaks off is refused by the server itself.
  const auto broken = client.Post("/upload", "--b0\r\nContent-Disposition: form-data; name=\"banner\"", 
                                  "multipart/form-data; boundary=b0");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
}

TEST(WebFields, TextThatIsNotUtf8IsRefusedBeforeAnyHandler) {
  App app;
  int handled = 0;
  const auto count = [&handled](const Request&, Response& res) {
    ++handled;
    res.status = 204;
  };
  app.post("/form", count);
  app.get("/page", count);
  app.catch_all_get([&handled](const Request&, Response& res, const std::string&) {
    ++handled;
    res.status = 204;
  });
  Served served(app);
  auto client = served.client();
  const std::string form = "application/x-www-form-urlencoded";
  const std::string multipart = "multipart/form-data; boundary=b0";
  const auto part = [](const std::string& head, const std::string& content) {
    return "--b0\r\nContent-Disposition: form-data; " + head + "\r\n\r\n" + content + "\r\n--b0--\r\n";
  };
  const struct {
    std::string method, target, body, type;
    int status;
    std::string detail;
  } cases[] = {
      {"POST", "/form", "name=Nine%FF", form, 422, "name"},
      {"POST", "/form", "ok=%C3%BC&code=%C3%28", form, 422, "code"},
      {"POST", "/form", "note=%ED%A0%80", form, 422, "note"},  // a surrogate
      {"POST", "/form?q=%C0%AF", "ok=1", form, 422, "q"},      // an overlong "/"
      {"GET", "/page?name=caf%E9", "", "", 422, "name"},
      {"GET", "/elsewhere?x=%FF", "", "", 422, "x"},
      {"POST", "/form", part("name=\"note\"", "Nine\xFF"), multipart, 422, "note"},
      // File content is bytes, not text.
      {"POST", "/form", part("name=\"banner\"; filename=\"b.png\"\r\nContent-Type: image/png", "\x89PNG\xFF"),
       multipart, 204, ""},
      {"POST", "/form", "name=Nine%C3%BC&empty=", form, 204, ""},
      {"POST", "/form", "raw=\xFF", "application/json", 204, ""},
      {"GET", "/page?name=%E2%82%B1", "", "", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    handled = 0;
    const auto res = c.method == "GET" ? client.Get(c.target) : client.Post(c.target, c.body, c.type.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 422) {
      EXPECT_EQ(res->body, R"({"detail":"form field )" + c.detail + R"( is not valid UTF-8"})");
      EXPECT_EQ(handled, 0);
    } else {
      EXPECT_EQ(handled, 1);
    }
  }
}

TEST(WebFields, ARequestWithMoreFieldsThanAnyFormIsRefusedBeforeAnyHandler) {
  App app;
  int handled = 0;
  std::string seen;
  const auto count = [&](const Request& req, Response& res) {
    ++handled;
    seen = form_field(req, "last").value_or(query_field(req, "last").value_or(""));
    res.status = 204;
  };
  app.post("/form", count);
  app.get("/page", count);
  Served served(app);
  auto client = served.client();
  const auto fields = [](int n) {
    std::string text;
    for (int i = 1; i < n; ++i) text += "a&";
    return text + "last=" + std::to_string(n);
  };
  const auto parts = [](int n) {
    std::string body;
    for (int i = 1; i <= n; ++i)
      body += "--b0\r\nContent-Disposition: form-data; name=\"" + std::string(i == n ? "last" : "a") + "\"\r\n\r\n" +
              (i == n ? std::to_string(n) : "") + "\r\n";
    return body + "--b0--\r\n";
  };
  const std::string form = "application/x-www-form-urlencoded";
  const std::string multipart = "multipart/form-data; boundary=b0";
  const std::string too_many = R"x({"detail":"Too many form fields (limit 1000)"})x";
  const struct {
    std::string method, target, body, type;
    int status;
  } cases[] = {
      {"POST", "/form", fields(1000), form, 204},
      {"POST", "/form", fields(1001), form, 413},
      {"POST", "/form", "&&&" + fields(1000) + "&&", form, 204},  // empty pairs are no fields
      {"POST", "/form", parts(1000), multipart, 204},
      {"POST", "/form", parts(1001), multipart, 413},
      {"GET", "/page?" + fields(100), "", "", 204},
      // Another body type has no form fields to count.
      {"POST", "/form", fields(5000), "text/plain", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 20) + " " + c.type + " " + std::to_string(c.body.size()));
    handled = 0;
    seen.clear();
    const auto res = c.method == "GET" ? client.Get(c.target) : client.Post(c.target, c.body, c.type.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(res->body, too_many);
      EXPECT_EQ(handled, 0);
    } else {
      EXPECT_EQ(handled, 1);
      if (c.type != "text/plain") {
        EXPECT_EQ(seen, c.method == "GET" ? "100" : "1000");
      }
    }
  }
}

TEST(WebBodies, TheCapHoldsForEveryBodyAsItArrives) {
  std::atomic<int> handled{0};
  App app;
  app.post("/json", [&](const Request& req, Response& res) {
    ++handled;
    res.set_content(std::to_string(req.body.size()), "text/plain");
  });
  Served served(app);
  const std::string head = "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::string too_large = R"x({"detail":"Request body too large (limit 65536 bytes)"})x";

  // Chunked: refused as soon as the cap is passed, while the client is
  // still sending and before the body's end.
  RawClient chunked(served.port());
  ASSERT_TRUE(chunked.send(head + "Transfer-Encoding: chunked\r\n\r\n"));
  const std::string block(16 * 1024, 'x');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(chunked.send("4000\r\n" + block + "\r\n"));
  chunked.send("1\r\nx\r\n");
  const std::string answer = chunked.receive(GENEROUS, too_large);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find(too_large), std::string::npos) << answer.substr(0, 400);

  // A length over the cap is refused before any of the body is read.
  RawClient announced(served.port());
  ASSERT_TRUE(announced.send(head + "Content-Length: 200000000\r\n\r\n"));
  const std::string early = announced.receive(GENEROUS, too_large);
  EXPECT_EQ(early.rfind("HTTP/1.1 413", 0), 0u) << early.substr(0, 200);
  EXPECT_NE(early.find(too_large), std::string::npos) << early;

  // Up to the cap, chunked or not, the handler gets the whole body.
  RawClient within(served.port());
  ASSERT_TRUE(within.send(head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n10000\r\n" +
                          std::string(MAX_BODY_BYTES, 'y') + "\r\n0\r\n\r\n"));
  const std::string whole = within.receive(GENEROUS);
  EXPECT_EQ(whole.rfind("HTTP/1.1 200", 0), 0u) << whole.substr(0, 200);
  EXPECT_TRUE(whole.ends_with("\r\n\r\n65536")) << whole;
  EXPECT_EQ(handled, 1);
}

TEST(WebBodies, AfterARefusalOnlyABoundedPartOfTheBodyIsRead) {
  App app;
  routes(app);
  Served served(app);
  RawClient client(served.port());
  // A body of unknown length, refused once it passes the cap.
  ASSERT_TRUE(client.send("POST /api/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string block = "100000\r\n" + std::string(1024 * 1024, 'x') + "\r\n";
  ASSERT_TRUE(client.send(block));
  const std::string answer = client.receive(GENEROUS, "bytes)\"}");
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  // The client goes on sending: the server stops reading and closes long
  // before it has all (what is sent fills the two sockets' buffers at most).
  int sent = 0;
  while (sent < 256 && client.send(block)) ++sent;
  EXPECT_LT(sent, 256);
  // The server itself goes on.
  EXPECT_EQ(served.client().Get("/login")->body, "login");
}

TEST(WebBodies, FramingThatCouldBeReadTwoWaysIsRefused) {
  App app;
  app.post("/echo", [](const Request& req, Response& res) { res.set_content("[" + req.body + "]", "text/plain"); });
  Served served(app);
  const struct {
    std::string headers, body;
    std::string status_line, answer;
  } cases[] = {
      {"Content-Length: 3\r\nContent-Length: 5\r\n", "abcde", "HTTP/1.1 400", R"({"detail":"Bad Request"})"},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "5\r\nabcde\r\n0\r\n\r\n", "HTTP/1.1 400",
       R"({"detail":"Bad Request"})"},
      {"Content-Length: 3\r\nContent-Length: 3\r\n", "abc", "HTTP/1.1 200", "[abc]"},
      {"Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 200", "[abc]"},
      // Neither a length nor a body: an empty body.
      {"", "", "HTTP/1.1 200", "[]"},
  };
  for (const auto& c : cases) {
    RawClient client(served.port());
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + c.headers + "\r\n" + c.body));
    const std::string answer = client.receive(GENEROUS);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.headers << "\n" << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.answer)) << c.headers << "\n" << answer;
  }
}

// Bodies capped at MAX_BODY_BYTES; one over the cap without a session
// cookie is answered with the way to the login, as the admin answers it.
void cap_bodies_sending_sessionless_to_login(App& app) {
  app.set_body_cap([](const Request&) { return MAX_BODY_BYTES; },
                   [](const Request& req) -> std::optional<Response> {
                     if (req.has_header("Cookie")) return std::nullopt;
                     Response res;
                     redirect(res, "/login");
                     return res;
                   });
}

// A request over its cap may be answered otherwise (a redirect to a login,
// say), still from its header alone and with the body unread; where the
// service declines, the 413 stays.
TEST(WebBodies, AServiceMayAnswerABodyOverItsCapOtherwise) {
  std::atomic<int> handled{0};
  App app;
  app.post("/upload", [&](const Request&, Response& res) {
    ++handled;
    res.set_content("taken", "text/plain");
  });
  cap_bodies_sending_sessionless_to_login(app);
  Served served(app);
  const struct {
    std::string headers, status_line, part;
  } cases[] = {
      {"", "HTTP/1.1 302", "\r\nLocation: /login\r\n"},
      {"Cookie: s=1\r\n", "HTTP/1.1 413", R"x({"detail":"Request body too large (limit 65536 bytes)"})x"},
  };
  for (const auto& c : cases) {
    RawClient client(served.port());
    // The header alone: the answer cannot wait for the body.
    ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000000\r\n" + c.headers + "\r\n"));
    const std::string answer = client.receive(GENEROUS);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.headers << answer;
    EXPECT_NE(answer.find(c.part), std::string::npos) << c.headers << answer;
  }
  EXPECT_EQ(handled, 0);
}

// An upload route whose every request gets an early redirect to the login
// page before its body is read, as the admin answers one without a session.
void answer_uploads_early(App& app) {
  app.post("/upload", [](const Request&, Response& res) { res.set_content("taken", "text/plain"); });
  app.set_body_cap([](const Request&) { return MAX_BODY_BYTES; },
                   [](const Request&) -> std::optional<Response> {
                     Response res;
                     redirect(res, "/login");
                     return res;
                   });
}

// A browser sends its whole upload before it reads: after an early answer
// the rest of an upload a form may send is read, so the close that follows
// never resets the connection under the answer.
TEST(WebBodies, AnEarlyAnswerReachesAClientThatSendsItsWholeBodyFirst) {
  App app;
  answer_uploads_early(app);
  Served served(app);
  // More than the two sockets' buffers hold while the server reads nothing.
  const std::string body(4 * 1024 * 1024, 'x');
  RawClient client(served.port());
  ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n"));
  EXPECT_TRUE(client.send(body));
  const std::string answer = client.receive(GENEROUS);
  EXPECT_EQ(answer.rfind("HTTP/1.1 302", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nLocation: /login\r\n"), std::string::npos) << answer;
}

// An upload over a slow link still gets the early answer: the rest of its
// body is read for as long as it keeps coming at the upload rate, not for
// a fixed second.
TEST(WebBodies, AnEarlyAnswerWaitsForAnUploadOnASlowLink) {
  App app;
  answer_uploads_early(app);
  Served served(app);
  // 4 MiB at about 1 MiB/s, as a 16 Mbit/s link would carry it at best.
  const std::size_t total = 4 * 1024 * 1024, block = 64 * 1024;
  RawClient client(served.port());
  ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(total) +
                          "\r\n\r\n"));
  for (std::size_t sent = 0; sent < total; sent += block) {
    ASSERT_TRUE(client.send(std::string(block, 'x'))) << sent << " bytes sent";
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  const std::string answer = client.receive(GENEROUS);
  EXPECT_EQ(answer.rfind("HTTP/1.1 302", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nLocation: /login\r\n"), std::string::npos) << answer;
}

// A page sent in stages: each stage handed to the socket must be read in
// time, but the service's own time to produce the next counts against no
// deadline (a check that waits on a silent name server, say).
TEST(WebLimits, AStreamedAnswerWaitingForItsNextPartIsNotCut) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  std::atomic<std::int64_t> ahead_s{0};
  clock::set_monotonic_source(
      [&] { return std::chrono::steady_clock::now().time_since_epoch() + std::chrono::seconds(ahead_s.load()); });
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  {
    App app;
    routes(app);
    app.get("/test-page", [&](const Request&, Response& res) {
      res.set_chunked_content_provider("text/plain", [&](std::size_t offset, DataSink& sink) {
        if (offset == 0) {
          sink.write("checking...", 11);
          return true;
        }
        std::unique_lock lock(mutex);
        released_cv.wait(lock, [&] { return released; });
        sink.write("done", 4);
        sink.done();
        return true;
      });
    });
    Served served(app);
    RawClient page(served.port());
    ASSERT_TRUE(page.send("GET /test-page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    ASSERT_NE(page.receive(GENEROUS, "checking...").find("checking..."), std::string::npos);
    // Time goes on past every deadline: once a request that stalled is
    // closed for its own, the server has looked at every connection.
    RawClient stalled(served.port(), "127.0.0.2");
    ASSERT_TRUE(stalled.send("GET /login HTTP/1.1\r\nHo"));
    EXPECT_TRUE(testkit::wait_until([&] {
      ahead_s += 15;
      stalled.receive(std::chrono::milliseconds(100));
      return stalled.closed();
    }));
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    released_cv.notify_all();
    const std::string answer = page.receive(GENEROUS);
    EXPECT_NE(answer.find("checking..."), std::string::npos) << answer;
    EXPECT_NE(answer.find("done"), std::string::npos) << answer;
  }
  clock::set_monotonic_source({});
}

// Reading refused bodies only to drop them is work one address must not
// fill: each address has its own allowance, which comes back with time. A
// body that starts within it is read whole, so its answer is not lost.
TEST(WebLimits, RefusedBodiesAreReadWithinEachAddresssAllowance) {
  std::chrono::nanoseconds now{std::chrono::hours(1)};
  clock::set_monotonic_source([&] { return now; });
  constexpr std::uint64_t MiB = 1024 * 1024;
  {
    ConnectionLimits limits(100);
    auto* first = limits.opened(-1, "10.0.10.25");
    auto* second = limits.opened(-1, "10.0.10.25");
    auto* other = limits.opened(-1, "10.0.10.26");
    EXPECT_EQ(limits.refused(first, 6 * MiB), 6 * MiB);
    EXPECT_EQ(limits.refused(second, 9 * MiB), 9 * MiB);
    EXPECT_EQ(limits.refused(other, 6 * MiB), 6 * MiB);
    // 7 MiB owed: used up until it has come back.
    EXPECT_EQ(limits.refused(first, 1), 0u);
    now += std::chrono::seconds(7);
    EXPECT_EQ(limits.refused(second, 1), 0u);
    now += std::chrono::seconds(1);
    EXPECT_EQ(limits.refused(second, 2 * MiB), 2 * MiB);
    // Unused, it comes back whole and no more.
    now += std::chrono::seconds(60);
    limits.enforce();
    EXPECT_EQ(limits.refused(first, 8 * MiB), 8 * MiB);
    EXPECT_EQ(limits.refused(first, 1), 0u);
  }
  clock::set_monotonic_source({});
}

// A browser sends its whole upload before it reads the answer: a refused
// body (413) and one answered early (the way to the login for an upload
// without a session) are read to their end, so the answer arrives rather
// than a reset, and again a minute later from the same address.
TEST(WebBodies, ARefusedUploadIsReadToItsEndSoItsAnswerArrives) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  // Socket buffers far smaller than the bodies: what the server does not
  // read stays with the client.
  std::ofstream("/proc/sys/net/ipv4/tcp_rmem") << "4096 65536 65536";
  std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 65536 65536";
  std::atomic<std::int64_t> ahead_s{0};
  clock::set_monotonic_source(
      [&] { return std::chrono::steady_clock::now().time_since_epoch() + std::chrono::seconds(ahead_s.load()); });
  {
    App app;
    app.post("/upload", answer("taken"));
    cap_bodies_sending_sessionless_to_login(app);
    Served served(app);
    const struct {
      std::string headers;
      std::size_t size;
      std::string status_line;
    } cases[] = {
        {"Cookie: s=1\r\n", 1000 * 1000, "HTTP/1.1 413"},
        {"", 1000 * 1000, "HTTP/1.1 302"},
        {"", 9 * 1000 * 1000, "HTTP/1.1 302"},
    };
    for (int round = 0; round < 2; ++round) {
      for (const auto& c : cases) {
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(c.size) + " bytes, " + c.status_line);
        RawClient client(served.port(), "127.0.8.1");
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(c.size) + "\r\n" + c.headers + "\r\n"));
        EXPECT_TRUE(client.send(std::string(c.size, 'x'))) << "the body was cut off";
        const std::string answer = client.receive(GENEROUS);
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
      }
      ahead_s += 60;
    }
  }
  clock::set_monotonic_source({});
}

// A handler that waits can tell whether its client is still there, so work
// for a client that left can be dropped.
TEST(WebRoutes, AHandlerSeesItsClientLeave) {
  std::atomic<bool> started{false};
  std::atomic<int> at_start{-1}, after_close{-1};
  App app;
  app.post(
      "/slow",
      [&](const Request& req, Response& res) {
        at_start = req.client_gone();
        started = true;
        after_close = testkit::wait_until([&] { return req.client_gone(); });
        res.set_content("done", "text/plain");
      },
      Locking::Unlocked);
  Served served(app);
  {
    RawClient client(served.port());
    ASSERT_TRUE(client.send("POST /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(testkit::wait_until([&] { return started.load(); }));
  }
  ASSERT_TRUE(testkit::wait_until([&] { return after_close >= 0; }));
  EXPECT_EQ(at_start, 0) << "the client was still waiting";
  EXPECT_EQ(after_close, 1) << "the client had left";
}

// A state-changing request is answered only when its Origin (or, without
// one, its Referer) names the box itself, an address of one of its
// interfaces or its host name, at the port the request was sent to. A page
// under another name that the box's address answers for sends a Host that
// matches its Origin; it is refused by every route, whoever registered it.
TEST(WebSameSite, StateChangingRequestsMustComeFromTheBoxsOwnNames) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  testkit::set_address("lo", "10.0.10.1/32");
  testkit::set_address("lo", "fd00::1/128");
  const std::string name = "quillet-box";
  ASSERT_EQ(sethostname(name.data(), name.size()), 0);
  // The box's own names follow its addresses and its host name within
  // moments.
  ASSERT_TRUE(testkit::wait_until(
      [] { return is_own_name("10.0.10.1") && is_own_name("fd00::1") && is_own_name("quillet-box"); }));
  App app;
  app.post("/api/connect", answer("connect"));
  app.route("POST", "/units/{id}/delete", [](const Request&, const PathParams&, Response& res) {
    res.set_content("deleted", "text/plain");
  });
  app.get("/export", answer("export"));
  Served served(app);
  const std::string port = ":" + std::to_string(served.port());
  const struct {
    std::string host, origin, referer;
    bool refused;
  } cases[] = {
      {"127.0.0.1" + port, "http://127.0.0.1" + port, "", false},
      {"10.0.10.1" + port, "http://10.0.10.1" + port, "", false},
      {"[fd00::1]" + port, "http://[FD00:0::1]" + port, "", false},
      {"quillet-box" + port, "http://Quillet-Box" + port, "", false},
      {"localhost" + port, "http://LOCALHOST" + port, "", false},
      {"10.0.10.1" + port, "", "http://10.0.10.1" + port + "/status?x=1", false},
      {"10.0.10.1", "http://10.0.10.1", "", false},
      // Neither header: a form of an older browser, curl.
      {"10.0.10.1" + port, "", "", false},
      // A name rebound to the box's address: Host and Origin agree.
      {"evil.example" + port, "http://evil.example" + port, "", true},
      {"evil.example" + port, "", "http://evil.example" + port + "/", true},
      {"quillet-box.evil.example" + port, "http://quillet-box.evil.example" + port, "", true},
      {"10.0.10.1" + port, "http://evil.example" + port, "", true},
      {"10.0.10.1" + port, "http://10.0.10.2" + port, "", true},
      {"10.0.10.1" + port, "http://10.0.10.1:1" + port, "", true},
      {"10.0.10.1" + port, "http://10.0.10.1", "", true},
      {"10.0.10.1" + port, "null", "", true},
      // The Host's port is its own: a Host without one is port 80, whatever
      // the Origin's scheme.
      {"10.0.10.1", "https://10.0.10.1", "", true},
  };
  const auto send = [&](const std::string& method, const std::string& path, const auto& c) {
    RawClient client(served.port());
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n";
    if (!c.origin.empty()) head += "Origin: " + c.origin + "\r\n";
    if (!c.referer.empty()) head += "Referer: " + c.referer + "\r\n";
    EXPECT_TRUE(client.send(head + "Content-Length: 0\r\n\r\n"));
    return client.receive(GENEROUS);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin + " " + c.referer);
    for (const std::string path : {"/api/connect", "/units/7/delete"}) {
      const std::string answer = send("POST", path, c);
      if (c.refused) {
        EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
        EXPECT_TRUE(answer.ends_with(R"({"detail":"Cross-site request refused"})")) << answer;
      } else {
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
      }
    }
    // A GET changes nothing: any page may link to it.
    auto linked = c;
    linked.host = "10.0.10.1" + port;
    EXPECT_TRUE(send("GET", "/export", linked).ends_with("export"));
  }
}

// Every route answers under the box's own names only: under a name that
// its owner points at the box's address, a page of that name could read
// the answer. A page moves to the box's own address, JSON and posts are
// refused, and a GET that no route serves stays the catch-all's (a
// device's check of its connection).
TEST(WebSameSite, RoutesAnswerUnderTheBoxsOwnNamesOnly) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  testkit::set_address("lo", "10.0.31.1/32");
  // The box's own names follow its addresses within moments.
  ASSERT_TRUE(testkit::wait_until([] { return is_own_name("10.0.31.1"); }));
  const fs::path dir = testkit::scratch_dir();
  write_text(dir / "static" / "app.css", "body{}");
  App app;
  app.get("/login", answer("login"));
  app.get("/api/session", answer("{\"code\":\"SECRET\"}"));
  app.post("/api/connect", answer("connect"));
  app.route("GET", "/units/{id}", [](const Request&, const PathParams&, Response& res) {
    res.set_content("unit", "text/plain");
  });
  ASSERT_TRUE(app.mount_static("/static", dir / "static"));
  app.catch_all_get([](const Request&, Response& res, const std::string& probe) {
    res.set_content("probe:" + probe, "text/plain");
  });
  Served served(app);
  const std::string port = ":" + std::to_string(served.port());
  const std::string own = "http://127.0.0.1" + port;
  const std::string refused = R"({"detail":"Cross-site request refused"})";
  const struct {
    std::string method, path, host, status_line, part;
  } cases[] = {
      {"GET", "/api/session", "127.0.0.1" + port, "HTTP/1.1 200", "SECRET"},
      {"GET", "/api/session", "10.0.31.1", "HTTP/1.1 200", "SECRET"},
      {"POST", "/api/connect", "10.0.31.1", "HTTP/1.1 200", "connect"},
      {"GET", "/login", "10.0.31.1", "HTTP/1.1 200", "login"},
      // A name rebound to the box's address.
      {"GET", "/api/session", "evil.example", "HTTP/1.1 403", refused},
      {"GET", "/api/session?x=1", "Evil.Example" + port, "HTTP/1.1 403", refused},
      {"HEAD", "/api/session", "evil.example", "HTTP/1.1 403", ""},
      {"POST", "/api/connect", "evil.example" + port, "HTTP/1.1 403", refused},
      {"GET", "/login?next=%2Fstatus", "evil.example", "HTTP/1.1 302",
       "\r\nLocation: " + own + "/login?next=%2Fstatus\r\n"},
      {"GET", "/units/7", "evil.example", "HTTP/1.1 302", "\r\nLocation: " + own + "/units/7\r\n"},
      {"GET", "/static/app.css", "evil.example", "HTTP/1.1 302", "\r\nLocation: " + own + "/static/app.css\r\n"},
      // A device's check of its connection.
      {"GET", "/generate_204", "connectivitycheck.gstatic.com", "HTTP/1.1 200", "probe:generate_204"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " Host: " + c.host);
    RawClient client(served.port());
    ASSERT_TRUE(client.send(c.method + " " + c.path + " HTTP/1.1\r\nHost: " + c.host +
                            "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"));
    const std::string answer = client.receive(GENEROUS);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
    EXPECT_NE(answer.find(c.part), std::string::npos) << answer;
    if (c.status_line != "HTTP/1.1 200") {
      EXPECT_EQ(answer.find("SECRET"), std::string::npos) << answer;
    }
  }
}

// A page asked for under another name moves to the box's own address with
// the path it asked for; nothing of the request's target can make the
// redirect name another host. A route's own redirect stays on the site it
// was asked under, whatever path it is given.
TEST(WebSameSite, ARedirectNeverLeavesTheBoxsOwnSite) {
  App app;
  app.get("/login", answer("login"));
  app.get("/hop", [](const Request& req, Response& res) { redirect(res, query_field(req, "to").value_or("")); });
  Served served(app);
  const std::string own = "http://127.0.0.1:" + std::to_string(served.port());
  const struct {
    std::string target, host, location;
  } cases[] = {
      {"/login?next=%2Fstatus", "evil.example", own + "/login?next=%2Fstatus"},
      {"@evil.example/", "evil.example", own + "/@evil.example/"},
      {"@evil.example:80/login", "evil.example", own + "/@evil.example:80/login"},
      {"//evil.example/", "evil.example", own + "/evil.example/"},
      {"\\evil.example/", "evil.example", own + "/%5Cevil.example/"},
      {"/\\evil.example/", "evil.example", own + "/%5Cevil.example/"},
      {"%2F%2Fevil.example", "evil.example", own + "/%2F%2Fevil.example"},
      {"http://evil.example/", "evil.example", own + "/http://evil.example/"},
      {"/%0D%0ALocation:%20http://evil.example", "evil.example", own + "/%0D%0ALocation:%20http://evil.example"},
      {"/a\"<b>\xff#x", "evil.example", own + "/a%22%3Cb%3E%FF%23x"},
      // Under the box's own name: the route's redirect, relative.
      {"/hop?to=/status", "127.0.0.1", "/status"},
      {"/hop?to=//evil.example/", "127.0.0.1", "/evil.example/"},
      {"/hop?to=%5Cevil.example", "127.0.0.1", "/%5Cevil.example"},
      {"/hop?to=@evil.example", "127.0.0.1", "/@evil.example"},
      {"/hop?to=http://evil.example/", "127.0.0.1", "/http://evil.example/"},
      {"/hop?to=%0D%0ASet-Cookie:%20a=1", "127.0.0.1", "/%0D%0ASet-Cookie:%20a=1"},
      {"/hop?to=", "127.0.0.1", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " Host: " + c.host);
    RawClient client(served.port());
    ASSERT_TRUE(client.send("GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n"));
    const std::string answer = client.receive(GENEROUS);
    EXPECT_EQ(answer.rfind("HTTP/1.1 302", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << answer;
  }
  // A line break in the target itself never reaches an answer's header.
  for (const std::string target : {"/a\rLocation: http://evil.example/", "/a\nLocation: http://evil.example/"}) {
    RawClient client(served.port());
    ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"));
    const std::string answer = client.receive(GENEROUS);
    EXPECT_EQ(answer.find("Location: http://evil"), std::string::npos) << answer;
  }
}

// A page asked for under another name moves to the box's address that the
// client reached, whether the server listens on that address alone or on
// every address.
TEST(WebSameSite, AMoveToTheBoxsOwnSiteNamesTheAddressTheClientReached) {
  const struct {
    std::string bound, reached;
  } cases[] = {{"0.0.0.0", "127.0.0.1"}, {"0.0.0.0", "127.0.0.2"}, {"127.0.0.2", "127.0.0.2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound + " reached at " + c.reached);
    App app;
    app.get("/login", answer("login"));
    const int port = app.bind(c.bound, 0);
    ASSERT_GT(port, 0);
    std::thread serving([&app] { app.serve(); });
    while (!app.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RawClient client(port, "127.0.0.1", 0, c.reached);
    EXPECT_TRUE(client.send("GET /login HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"));
    const std::string answer = client.receive(GENEROUS);
    EXPECT_NE(answer.find("\r\nLocation: http://" + c.reached + ":" + std::to_string(port) + "/login\r\n"),
              std::string::npos)
        << answer;
    app.stop();
    serving.join();
  }
}

// The box's own addresses and host name are kept in memory: asking costs
// no read of the interfaces or the name, and an address added or removed
// or the host name set counts as soon as the kernel has reported it.
TEST(WebSameSite, OwnNamesFollowChangesWithoutAReadPerRequest) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  const std::string first = "box-before";
  ASSERT_EQ(sethostname(first.data(), first.size()), 0);
  ASSERT_TRUE(testkit::wait_until([] { return is_own_name("box-before"); }));
  ASSERT_TRUE(is_own_name("127.0.0.1"));
  const std::uint64_t reads = own_name_reads();
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(is_own_name("127.0.0.1"));
    EXPECT_TRUE(is_own_name("Box-Before"));
    EXPECT_FALSE(is_own_name("10.0.20.1"));
    EXPECT_FALSE(is_own_name("box-after"));
  }
  // Nothing changed meanwhile: a read per request would have made 4000.
  EXPECT_LT(own_name_reads() - reads, 10u);

  testkit::set_address("lo", "10.0.20.1/32");
  testkit::set_address("lo", "fd00::20/128");
  EXPECT_TRUE(testkit::wait_until([] { return is_own_name("10.0.20.1") && is_own_name("[FD00::20]"); }));
  EXPECT_GT(own_name_reads(), reads);
  ASSERT_TRUE(command::run({"/usr/sbin/ip", "address", "del", "10.0.20.1/32", "dev", "lo"}, GENEROUS).ok());
  EXPECT_TRUE(testkit::wait_until([] { return !is_own_name("10.0.20.1"); }));
  EXPECT_TRUE(is_own_name("fd00::20"));

  // The operator renames the box.
  const std::string second = "box-after";
  ASSERT_EQ(sethostname(second.data(), second.size()), 0);
  EXPECT_TRUE(testkit::wait_until([] { return is_own_name("box-after") && !is_own_name("box-before"); }));
}

// How many of these connections the server has closed so far.
int closed_count(const std::vector<std::unique_ptr<RawClient>>& clients) {
  int closed = 0;
  for (const auto& client : clients) {
    client->receive(std::chrono::milliseconds(0));
    closed += client->closed();
  }
  return closed;
}

// Whether a request for path on the client's connection is answered, the
// answer ending so.
bool answered_on(RawClient& client, const std::string& path, const std::string& ending) {
  return client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
         client.receive(GENEROUS, ending).ends_with(ending);
}

// Whether the server has read everything sent to it on its port: none of
// its connections' receive queues holds a byte.
bool server_read_all(int port) {
  const auto listed = command::run(
      {"ss", "-Htn", "state", "established", "(", "sport", "=", ":" + std::to_string(port), ")"}, GENEROUS);
  if (!listed.ok()) return false;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string receive_queue;
    if (fields >> receive_queue && receive_queue != "0") return false;
  }
  return true;
}

TEST(WebLimits, OneAddressKeepsAtMost8WaitingConnectionsAndOthersAreStillServed) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  allow_many_open_files();
  App app;
  routes(app);
  Served served(app);
  // 300 connections from one client, each with half a header.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<RawClient>(served.port()));
    slow.back()->send("GET /login HTTP/1.1\r\nHo");
  }
  // Another client is served meanwhile.
  RawClient other(served.port(), "127.0.0.2");
  ASSERT_TRUE(other.send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::string answer = other.receive(GENEROUS);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_TRUE(answer.ends_with("login")) << answer;

  // Once their clients' moment has passed, only 8 of the 300 are left
  // waiting; they are served once their headers end.
  ASSERT_TRUE(testkit::wait_until([&] { return closed_count(slow) >= 292; }));
  EXPECT_EQ(closed_count(slow), 292);
  int served_count = 0;
  for (auto& client : slow) {
    if (client->closed()) continue;
    client->send("st: 127.0.0.1\r\n\r\n");
    if (client->receive(GENEROUS, "login").ends_with("login")) ++served_count;
  }
  EXPECT_EQ(served_count, 8);
}

TEST(WebLimits, AWholeRequestMustArriveWithinItsDeadline) {
  App app;
  routes(app);
  Served served(app);
  // A byte a second keeps each connection busy, but its request never ends:
  // a header that goes on and on, a body that comes a byte at a time.
  const std::string starts[] = {
      "GET /login HTTP/1.1\r\nX-Slow: ",
      "POST /api/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 60000\r\n\r\n",
  };
  std::vector<std::unique_ptr<RawClient>> slow;
  for (const auto& start : starts) {
    slow.push_back(std::make_unique<RawClient>(served.port(), "127.0.6." + std::to_string(slow.size() + 1)));
    ASSERT_TRUE(slow.back()->send(start));
  }
  const bool all_closed = testkit::wait_until(
      [&] {
        for (auto& client : slow)
          if (!client->closed() && client->send("a")) client->receive(std::chrono::milliseconds(500));
        return closed_count(slow) == static_cast<int>(slow.size());
      },
      std::chrono::seconds(40));
  EXPECT_TRUE(all_closed);
  for (std::size_t i = 0; i < slow.size(); ++i)
    EXPECT_EQ(slow[i]->receive(std::chrono::milliseconds(0)), "") << starts[i];
  // The server itself goes on, and a body that comes in time is taken.
  auto client = served.client();
  EXPECT_EQ(client.Get("/login")->body, "login");
  EXPECT_EQ(client.Post("/api/connect", std::string(60000, 'x'), "text/plain")->body, "connect");
}

TEST(WebLimits, ANewClientIsServedWhileTheServiceIsFullOfWaitingConnections) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  allow_many_open_files();
  App app;
  routes(app);
  Served served(app);
  // A customer whose two requests are on their way, then 128 clients with
  // 8 half-sent requests each: more than the service can hold.
  std::vector<std::unique_ptr<RawClient>> light, held;
  for (int i = 0; i < 2; ++i) {
    light.push_back(std::make_unique<RawClient>(served.port(), "127.0.3.1"));
    ASSERT_TRUE(light.back()->send("GET /login HTTP/1.1\r\nHo"));
  }
  for (int address = 1; address <= 128; ++address) {
    for (int i = 0; i < 8; ++i) {
      held.push_back(std::make_unique<RawClient>(served.port(), "127.0.1." + std::to_string(address)));
      ASSERT_TRUE(held.back()->send("GET /login HTTP/1.1\r\nHo")) << address;
    }
  }
  RawClient extra(served.port(), "127.0.2.1");
  ASSERT_TRUE(extra.send("GET /docs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::string answer = extra.receive(GENEROUS);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_TRUE(answer.ends_with("probe:docs")) << answer;
  // The room was made from the addresses holding the most: the customer's
  // older requests are still there, and are served once they end.
  EXPECT_EQ(closed_count(light), 0);
  for (auto& client : light) {
    client->send("st: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(client->receive(GENEROUS, "login").ends_with("login"));
  }
  EXPECT_GT(closed_count(held), 0);
  for (auto& client : held) {
    if (client->closed()) {
      EXPECT_EQ(client->receive(std::chrono::milliseconds(0)), "");
    }
  }
}

// Crowded, the service closes first what has never completed a request:
// a customer's keep-alive connections, each with a request answered, stay
// however many it holds beside the others.
TEST(WebLimits, CrowdingClosesWhatNeverCompletedARequestBeforeAKeepAlive) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  allow_many_open_files();
  App app;
  routes(app);
  Served served(app);
  std::vector<std::unique_ptr<RawClient>> kept, held;
  for (int i = 0; i < 6; ++i) {
    kept.push_back(std::make_unique<RawClient>(served.port(), "127.0.3.1"));
    ASSERT_TRUE(kept.back()->send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(kept.back()->receive(GENEROUS, "login").ends_with("login"));
  }
  // 240 addresses with 4 half-sent requests each: past the crowding point
  // with the customer's, each address holding fewer than the customer.
  for (int address = 1; address <= 240; ++address) {
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<RawClient>(served.port(), "127.0.1." + std::to_string(address)));
      ASSERT_TRUE(held.back()->send("GET /login HTTP/1.1\r\nHo")) << address;
    }
  }
  RawClient extra(served.port(), "127.0.2.1");
  ASSERT_TRUE(extra.send("GET /docs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(extra.receive(GENEROUS).ends_with("probe:docs"));
  EXPECT_GT(closed_count(held), 0);
  EXPECT_EQ(closed_count(kept), 0);
  for (auto& client : kept) {
    ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(client->receive(GENEROUS, "root").ends_with("root"));
  }
}

// A client whose receive buffer is large enough to leave every answer
// unread looks like a keep-alive that reads. Many addresses holding such
// connections fill the service; a customer's request on its way is not the
// first to go for being new while the crowd reconnects.
TEST(WebLimits, CrowdingNeverClosesANewcomersRequestFirst) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  allow_many_open_files();
  App app;
  routes(app);
  Served served(app);
  // 240 addresses with 4 keep-alive connections each, every answer taken:
  // the service crowded.
  std::vector<std::unique_ptr<RawClient>> crowd, reconnected;
  for (int address = 1; address <= 240; ++address) {
    for (int i = 0; i < 4; ++i) {
      crowd.push_back(std::make_unique<RawClient>(served.port(), "127.0.1." + std::to_string(address)));
      ASSERT_TRUE(answered_on(*crowd.back(), "/login", "login")) << address;
    }
  }
  RawClient newcomer(served.port(), "127.0.2.1");
  ASSERT_TRUE(newcomer.send("GET /login HTTP/1.1\r\nHo"));
  // Each connection of the crowd reopened closes another.
  for (int i = 0; i < 10; ++i) {
    reconnected.push_back(std::make_unique<RawClient>(served.port(), "127.0.1." + std::to_string(1 + i)));
    EXPECT_TRUE(answered_on(*reconnected.back(), "/login", "login")) << i;
  }
  EXPECT_FALSE(newcomer.closed());
  ASSERT_TRUE(newcomer.send("st: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(newcomer.receive(GENEROUS).ends_with("login"));
}

// A client takes a moment to send its request and to read its answer. A
// crowd whose receive buffers take every answer unread looks like
// keep-alives that read; crowded by it, the service never closes a
// customer's connection while its request or its answer is on its way.
TEST(WebLimits, CrowdingNeverClosesARequestOrAnAnswerOnItsWay) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  allow_many_open_files();
  // Send buffers far smaller than the page: it stays on its way until its
  // client reads it.
  std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 8192 8192";
  // Time stands still: every client is within its moment, and no deadline
  // passes.
  clock::set_monotonic_source([] { return std::chrono::nanoseconds(std::chrono::hours(1)); });
  constexpr int SMALL_BUFFER = 8 * 1024, LARGE_BUFFER = 4 * 1024 * 1024;
  const std::string page(256 * 1024, 'p');
  const std::string ask_page = "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const struct {
    std::string name;
    // A keep-alive connection whose earlier answer was read.
    bool answered_before;
    // What the customer has sent when the crowd comes, and the rest of it.
    std::string sent, rest;
  } cases[] = {
      {"a newcomer's first answer", false, ask_page, ""},
      {"a keep-alive's next answer", true, ask_page, ""},
      {"a keep-alive's next request", true, "GET /page HTTP/1.1\r\nHo", "st: 127.0.0.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LogCapture log;
    App app;
    app.set_server_log_level("info");
    routes(app);
    app.get("/page", answer(page));
    Served served(app);
    RawClient customer(served.port(), "127.0.3.1", SMALL_BUFFER);
    if (c.answered_before) {
      ASSERT_TRUE(customer.send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      ASSERT_TRUE(customer.receive(GENEROUS, "login").ends_with("login"));
    }
    ASSERT_TRUE(customer.send(c.sent));
    if (c.rest.empty()) {
      ASSERT_NE(customer.receive(GENEROUS, "HTTP/1.1 200").find("HTTP/1.1 200"), std::string::npos);
    }
    // 239 addresses with 4 connections each that asked once and never read,
    // every answer taken by their buffers: 4 short of crowded.
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int address = 1; address <= 239; ++address) {
      for (int i = 0; i < 4; ++i) {
        crowd.push_back(
            std::make_unique<RawClient>(served.port(), "127.0.1." + std::to_string(address), LARGE_BUFFER));
        ASSERT_TRUE(crowd.back()->send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << address;
      }
    }
    const std::size_t logins = crowd.size() + (c.answered_before ? 1 : 0);
    ASSERT_TRUE(testkit::wait_until(
        [&] { return testkit::occurrences(log.text(), " - \"GET /login HTTP/1.1\" 200\n") == logins; }));
    // The crowd reconnects: from the fourth on, each new connection closes
    // another.
    std::vector<std::unique_ptr<RawClient>> reconnected;
    for (int i = 0; i < 10; ++i) {
      reconnected.push_back(
          std::make_unique<RawClient>(served.port(), "127.0.1." + std::to_string(1 + i), LARGE_BUFFER));
      ASSERT_TRUE(reconnected.back()->send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      ASSERT_TRUE(reconnected.back()->receive(GENEROUS, "login").ends_with("login")) << i;
    }
    EXPECT_GT(closed_count(crowd), 0);
    // The customer's page comes whole, and its connection takes the next
    // request.
    ASSERT_TRUE(customer.send(c.rest + "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string answers = customer.receive(GENEROUS, "root");
    EXPECT_NE(answers.find(page), std::string::npos) << answers.size() << " bytes came";
    EXPECT_TRUE(answers.ends_with("root"));
  }
  clock::set_monotonic_source({});
}

// Holds the handlers that wait on it until it opens.
struct HandlerGate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    opened_cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    opened_cv.wait(lock, [&] { return opened; });
  }
};

// Opens its gate as it goes, so that the handlers held end before a server
// declared ahead of it stops.
struct OpenAtEnd {
  HandlerGate& gate;
  ~OpenAtEnd() { gate.open(); }
};

// A request waiting for a handler holds a place as much as any other
// connection: crowded, the addresses holding the most connections lose
// theirs first, however many of them are waiting for a handler, and a
// customer holding fewer keeps its keep-alive connections.
TEST(WebLimits, CrowdingCountsEveryConnectionOfAnAddressThoseWaitingForAHandlerIncluded) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  allow_many_open_files();
  // Time moves only when the test moves it, so that however long the setup
  // takes, every keep-alive is left idle alike.
  std::atomic<std::int64_t> at_s{3600};
  clock::set_monotonic_source([&] { return std::chrono::nanoseconds(std::chrono::seconds(at_s.load())); });
  HandlerGate gate;
  App app;
  routes(app);
  app.get("/held", [&](const Request&, Response& res) {
    gate.wait();
    res.set_content("held", "text/plain");
  });
  {
    Served served(app);
    // Declared after the server: opened before the server stops.
    OpenAtEnd open_at_end{gate};
    // A customer's 2 keep-alive connections, each with a request answered
    // and read.
    std::vector<std::unique_ptr<RawClient>> kept, crowd, waiting, reconnected;
    for (int i = 0; i < 2; ++i) {
      kept.push_back(std::make_unique<RawClient>(served.port(), "127.0.3.1"));
      ASSERT_TRUE(answered_on(*kept.back(), "/", "root"));
    }
    // 239 addresses with 3 requests each waiting for a handler and a
    // keep-alive connection answered and read: 4 short of crowded.
    for (int address = 1; address <= 239; ++address) {
      const std::string from = "127.0.1." + std::to_string(address);
      for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<RawClient>(served.port(), from));
        ASSERT_TRUE(waiting.back()->send("GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << address;
      }
      crowd.push_back(std::make_unique<RawClient>(served.port(), from));
      ASSERT_TRUE(answered_on(*crowd.back(), "/docs", "probe:docs")) << address;
    }
    // Every keep-alive idle past its use, within every deadline; then the
    // crowd reconnects: from the fifth on, each new connection closes
    // another.
    at_s += std::chrono::seconds(ConnectionLimits::IN_USE).count() + 2;
    for (int i = 0; i < 10; ++i) {
      reconnected.push_back(std::make_unique<RawClient>(served.port(), "127.0.1." + std::to_string(1 + i)));
      ASSERT_TRUE(answered_on(*reconnected.back(), "/docs", "probe:docs")) << i;
    }
    EXPECT_GT(closed_count(crowd) + closed_count(reconnected), 0);
    EXPECT_EQ(closed_count(kept), 0);
    for (auto& client : kept) EXPECT_TRUE(answered_on(*client, "/docs", "probe:docs"));
  }
  clock::set_monotonic_source({});
}

// Requests waiting for a handler hold places too. Crowded by addresses
// whose requests fill the handlers' queue, the service turns away those
// that wait behind another of their address's (their handlers never run),
// not a customer's keep-alive connections in use nor a newcomer's request.
// A request read is never reset: each one turned away is answered busy at
// once, with a time to try again, while the handlers are still held.
TEST(WebLimits, CrowdingTurnsAwayRequestsQueuedBehindOthersOfTheirAddressBeforeAKeepAliveInUse) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  allow_many_open_files();
  // Time stands still: every keep-alive is in use, and no deadline passes.
  clock::set_monotonic_source([] { return std::chrono::nanoseconds(std::chrono::hours(1)); });
  HandlerGate gate;
  std::atomic<int> held_handled{0};
  App app;
  routes(app);
  app.get("/held", [&](const Request&, Response& res) {
    ++held_handled;
    gate.wait();
    res.set_content("held", "text/plain");
  });
  {
    Served served(app);
    OpenAtEnd open_at_end{gate};
    std::vector<std::unique_ptr<RawClient>> kept, waiting, newcomers;
    for (int i = 0; i < 6; ++i) {
      kept.push_back(std::make_unique<RawClient>(served.port(), "127.0.3.1"));
      ASSERT_TRUE(answered_on(*kept.back(), "/", "root"));
    }
    // 238 addresses with 4 requests each waiting for a handler: the
    // service 2 short of crowded.
    for (int address = 1; address <= 238; ++address) {
      for (int i = 0; i < 4; ++i) {
        waiting.push_back(std::make_unique<RawClient>(served.port(), "127.0.1." + std::to_string(address)));
        ASSERT_TRUE(waiting.back()->send("GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << address;
      }
    }
    // Every request read: each one now waits for a handler.
    ASSERT_TRUE(testkit::wait_until([&] { return held_handled.load() >= 1 && server_read_all(served.port()); }));
    // Newcomers, each answered and kept open: from the third on, each one
    // takes another's place.
    for (int address = 1; address <= 10; ++address) {
      newcomers.push_back(std::make_unique<RawClient>(served.port(), "127.0.2." + std::to_string(address)));
      EXPECT_TRUE(answered_on(*newcomers.back(), "/docs", "probe:docs")) << address;
    }
    EXPECT_TRUE(testkit::wait_until([&] { return closed_count(waiting) >= 8; }));
    EXPECT_EQ(closed_count(kept), 0);
    EXPECT_EQ(closed_count(newcomers), 0);
    for (auto& client : kept) EXPECT_TRUE(answered_on(*client, "/docs", "probe:docs"));
    const int turned_away = closed_count(waiting);
    for (auto& client : waiting) {
      if (!client->closed()) continue;
      const std::string answer = client->receive(std::chrono::milliseconds(0));
      EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
      EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
    }

    // Once the handlers go on, every request left is answered, and those
    // turned away never reach one.
    gate.open();
    int answered = 0;
    for (auto& client : waiting) {
      if (client->closed()) continue;
      answered += client->receive(GENEROUS, "held").ends_with("held");
    }
    EXPECT_EQ(answered, static_cast<int>(waiting.size()) - turned_away);
    EXPECT_EQ(held_handled.load(), answered);
  }
  clock::set_monotonic_source({});
}

// A client holding places it does not use gives them up first: crowded by
// addresses whose keep-alive connections sit idle (answers left in buffers
// large enough to take them all look just like that), the service keeps a
// customer's keep-alive connections that are in use, however many more of
// them the customer holds.
TEST(WebLimits, CrowdingClosesIdleKeepAlivesBeforeThoseInUse) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  allow_many_open_files();
  std::atomic<std::int64_t> at_s{3600};
  clock::set_monotonic_source([&] { return std::chrono::nanoseconds(std::chrono::seconds(at_s.load())); });
  App app;
  routes(app);
  Served served(app);
  // 238 addresses with 4 keep-alive connections each, every answer taken.
  std::vector<std::unique_ptr<RawClient>> crowd, kept, reconnected;
  for (int address = 1; address <= 238; ++address) {
    for (int i = 0; i < 4; ++i) {
      crowd.push_back(std::make_unique<RawClient>(served.port(), "127.0.1." + std::to_string(address)));
      ASSERT_TRUE(answered_on(*crowd.back(), "/login", "login")) << address;
    }
  }
  // The crowd's connections idle past their use, within every deadline;
  // then a customer's 6 keep-alive connections, each just used: the
  // service 2 short of crowded.
  at_s += std::chrono::seconds(ConnectionLimits::IN_USE).count() + 2;
  for (int i = 0; i < 6; ++i) {
    kept.push_back(std::make_unique<RawClient>(served.port(), "127.0.3.1"));
    ASSERT_TRUE(answered_on(*kept.back(), "/login", "login")) << i;
  }
  // The crowd reconnects: from the third on, each new connection closes
  // another.
  for (int i = 0; i < 10; ++i) {
    reconnected.push_back(std::make_unique<RawClient>(served.port(), "127.0.1." + std::to_string(1 + i)));
    EXPECT_TRUE(answered_on(*reconnected.back(), "/login", "login")) << i;
  }
  EXPECT_TRUE(testkit::wait_until([&] { return closed_count(crowd) >= 8; }));
  EXPECT_EQ(closed_count(kept), 0);
  for (auto& client : kept) EXPECT_TRUE(answered_on(*client, "/login", "login"));
  clock::set_monotonic_source({});
}

// A household behind one address (a travel router, a shared laptop) keeps
// many keep-alive connections and uses them briskly: between two requests
// of a client that reads its answers a connection waits for nothing the
// service holds, so the address's share of waiting connections never cuts
// one, however many it keeps. Another address's requests left half-sent
// past their clients' moment show that the share was enforced meanwhile.
TEST(WebLimits, KeepAlivesOfOneAddressUsedBrisklyAreNeverCut) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  allow_many_open_files();
  App app;
  routes(app);
  Served served(app);
  std::vector<std::unique_ptr<RawClient>> household;
  for (int i = 0; i < 16; ++i) {
    household.push_back(std::make_unique<RawClient>(served.port(), "127.0.4.1"));
    ASSERT_TRUE(answered_on(*household.back(), "/login", "login")) << i;
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<RawClient>> half_sent;
    for (int i = 0; i < 9; ++i) {
      half_sent.push_back(std::make_unique<RawClient>(served.port(), "127.0.4." + std::to_string(10 + round)));
      ASSERT_TRUE(half_sent.back()->send("GET /login HTTP/1.1\r\nHo"));
    }
    ASSERT_TRUE(testkit::wait_until([&] { return closed_count(half_sent) == 1; })) << closed_count(half_sent);
    EXPECT_EQ(closed_count(household), 0);
    for (auto& client : household) EXPECT_TRUE(answered_on(*client, "/docs", "probe:docs"));
  }
}

// An address past its limit of connections is told so: each request on a
// connection beyond its first ones is answered 503 with a time to try
// again, never reset, and the connections within the limit are served.
TEST(WebLimits, RequestsBeyondAnAddresssConnectionLimitAreAnsweredBusy) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  allow_many_open_files();
  // Time stands still: every client is within its moment.
  clock::set_monotonic_source([] { return std::chrono::nanoseconds(std::chrono::hours(1)); });
  App app;
  routes(app);
  Served served(app);
  std::vector<std::unique_ptr<RawClient>> clients;
  constexpr int LIMIT = ConnectionLimits::CONNECTIONS_PER_ADDRESS;
  for (int i = 0; i < LIMIT + 8; ++i) {
    clients.push_back(std::make_unique<RawClient>(served.port(), "127.0.4.1"));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  for (auto& client : clients) ASSERT_TRUE(client->send("GET /docs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  int served_count = 0, busy = 0;
  for (auto& client : clients) {
    const std::string answer = client->receive(GENEROUS, "probe:docs");
    if (answer.starts_with("HTTP/1.1 200") && answer.ends_with("probe:docs")) {
      ++served_count;
    } else {
      EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
      EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
      EXPECT_TRUE(client->closed());
      ++busy;
    }
  }
  EXPECT_EQ(served_count, LIMIT);
  EXPECT_EQ(busy, 8);
  // A fresh probe from the address, its places still held, is told the same.
  RawClient probe(served.port(), "127.0.4.1");
  ASSERT_TRUE(probe.send("GET /generate_204 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(probe.receive(GENEROUS).rfind("HTTP/1.1 503", 0), 0u);
  clock::set_monotonic_source({});
}

// Clients whose buffers take every answer unread look just like keep-alives
// that read. A crowd of them on many addresses, each holding fewer
// connections than a customer's browser, fills the service and keeps
// reconnecting, each new connection taking another's place: the places go
// from the addresses that keep taking them, never from the customer's
// keep-alive connections, and a newcomer's probe is answered.
TEST(WebLimits, CrowdingTakesPlacesFromTheAddressesThatKeepTakingThem) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  allow_many_open_files();
  // Time stands still: every keep-alive is in use, and no deadline passes.
  clock::set_monotonic_source([] { return std::chrono::nanoseconds(std::chrono::hours(1)); });
  App app;
  routes(app);
  Served served(app);
  // 238 addresses with 4 keep-alive connections each, every answer taken,
  // then a customer's 6: the service 2 short of crowded.
  std::vector<std::unique_ptr<RawClient>> crowd, kept, reconnected;
  for (int address = 1; address <= 238; ++address) {
    for (int i = 0; i < 4; ++i) {
      crowd.push_back(std::make_unique<RawClient>(served.port(), "127.0.1." + std::to_string(address)));
      ASSERT_TRUE(answered_on(*crowd.back(), "/login", "login")) << address;
    }
  }
  for (int i = 0; i < 6; ++i) {
    kept.push_back(std::make_unique<RawClient>(served.port(), "127.0.3.1"));
    ASSERT_TRUE(answered_on(*kept.back(), "/login", "login")) << i;
  }
  // The crowd reconnects in turns across ten of its addresses, none ever
  // holding as many as the customer: from the third on, each new
  // connection closes another.
  for (int turn = 0; turn < 3; ++turn) {
    for (int address = 1; address <= 10; ++address) {
      reconnected.push_back(std::make_unique<RawClient>(served.port(), "127.0.1." + std::to_string(address)));
      ASSERT_TRUE(answered_on(*reconnected.back(), "/login", "login")) << address;
    }
  }
  for (int address = 1; address <= 3; ++address) {
    RawClient probe(served.port(), "127.0.2." + std::to_string(address));
    ASSERT_TRUE(probe.send("GET /docs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(probe.receive(GENEROUS).ends_with("probe:docs")) << address;
  }
  EXPECT_TRUE(testkit::wait_until([&] { return closed_count(crowd) + closed_count(reconnected) >= 28; }));
  EXPECT_EQ(closed_count(kept), 0);
  for (auto& client : kept) EXPECT_TRUE(answered_on(*client, "/login", "login"));
  clock::set_monotonic_source({});
}

// An answer the server has handed over whole but the client has not read
// yet still holds its connection: crowded, such connections go before a
// customer's keep-alive connections, however many the customer holds, and
// every newcomer is answered.
TEST(WebLimits, CrowdingClosesConnectionsWhoseAnswersAreNotReadBeforeAKeepAlive) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  allow_many_open_files();
  // Small receive windows; send buffers that take each answer whole.
  std::ofstream("/proc/sys/net/ipv4/tcp_rmem") << "4096 8192 8192";
  std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 262144 262144";
  std::atomic<std::int64_t> ahead_s{0};
  clock::set_monotonic_source(
      [&] { return std::chrono::steady_clock::now().time_since_epoch() + std::chrono::seconds(ahead_s.load()); });
  std::string pipelined;
  for (int i = 0; i < 3; ++i) pipelined += "GET /note HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const struct {
    std::string request, path;
    std::size_t answers;
  } cases[] = {
      // An answer wider than the client's window: most of it stays with
      // the server.
      {"GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "/page", 1},
      // Small answers asked for at once: the client's buffer takes them all
      // and they lie there unread.
      {pipelined, "/note", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testkit::LogCapture log;
    App app;
    app.set_server_log_level("info");
    routes(app);
    app.get("/page", answer(std::string(32 * 1024, 'x')));
    app.get("/note", answer(std::string(1024, 'x')));
    Served served(app);
    // 238 addresses with 4 connections each whose answers are never read:
    // every one answered as far as the server can tell.
    std::vector<std::unique_ptr<RawClient>> readers, kept, newcomers;
    for (int address = 1; address <= 238; ++address) {
      for (int i = 0; i < 4; ++i) {
        readers.push_back(std::make_unique<RawClient>(served.port(), "127.0.1." + std::to_string(address)));
        ASSERT_TRUE(readers.back()->send(c.request)) << address;
      }
    }
    const std::string answered = " - \"GET " + c.path + " HTTP/1.1\" 200\n";
    ASSERT_TRUE(testkit::wait_until(
        [&] { return testkit::occurrences(log.text(), answered) == c.answers * readers.size(); }))
        << log.text();
    // Past the moment a client that reads takes, within every deadline.
    ahead_s += std::chrono::seconds(ConnectionLimits::CLIENT_MOMENT).count() + 2;
    // A customer's 6 keep-alive connections, each with a request answered
    // and read: the service is 2 short of crowded.
    for (int i = 0; i < 6; ++i) {
      kept.push_back(std::make_unique<RawClient>(served.port(), "127.0.3.1"));
      ASSERT_TRUE(kept.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      ASSERT_TRUE(kept.back()->receive(GENEROUS, "root").ends_with("root"));
    }
    // Newcomers, each answered and then kept open: from the third on, each
    // one closes another.
    for (int address = 1; address <= 10; ++address) {
      newcomers.push_back(std::make_unique<RawClient>(served.port(), "127.0.2." + std::to_string(address)));
      ASSERT_TRUE(newcomers.back()->send("GET /docs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      EXPECT_TRUE(newcomers.back()->receive(GENEROUS, "probe:docs").ends_with("probe:docs")) << address;
    }
    EXPECT_EQ(closed_count(kept), 0);
    EXPECT_EQ(closed_count(newcomers), 0);
    for (auto& client : kept) {
      ASSERT_TRUE(client->send("GET /docs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      EXPECT_TRUE(client->receive(GENEROUS, "probe:docs").ends_with("probe:docs"));
    }
    EXPECT_TRUE(testkit::wait_until([&] { return closed_count(readers) >= 8; }));
  }
  clock::set_monotonic_source({});
}

// An answer read a little at a time holds its connection only until its
// deadline; then the connection closes and the answer is logged as not
// sent.
TEST(WebLimits, AnAnswerNotReadWithinItsDeadlineClosesItsConnection) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  // Small socket buffers, so that an answer the client does not read stays
  // with the server.
  std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 8192 8192";
  std::ofstream("/proc/sys/net/ipv4/tcp_rmem") << "4096 8192 8192";
  testkit::LogCapture log;
  App app;
  app.get("/big", [](const Request&, Response& res) { res.set_content(std::string(512 * 1024, 'x'), "text/plain"); });
  app.get("/login", answer("login"));
  Served served(app);
  RawClient reader(served.port(), "127.0.7.1");
  ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // 4 KiB a second: never idle, and the answer would take two minutes.
  std::size_t read = 0;
  const bool given_up = testkit::wait_until(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        read += reader.read_some(2048);
        return testkit::occurrences(log.text(), "\"GET /big HTTP/1.1\" 200 not sent") == 1;
      },
      std::chrono::seconds(90));
  EXPECT_TRUE(given_up) << read << " bytes read\n" << log.text();
  EXPECT_LT(read, 512u * 1024);
  auto client = served.client();
  EXPECT_EQ(client.Get("/login")->body, "login");
}

// Whether every client has an answer ending in ending, each reading what
// has come as a browser would, not one after the other: an address's
// answers left unread in their sockets count against its share.
bool all_answered(std::vector<std::unique_ptr<RawClient>>& clients, const std::string& ending) {
  std::size_t answered = 0;
  for (auto& client : clients) answered += client->receive(std::chrono::milliseconds(0), ending).ends_with(ending);
  return answered == clients.size();
}

TEST(WebLimits, SlowHandlersNeverHoldBackTheOthers) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  allow_many_open_files();
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> waiting{0};
  App app;
  routes(app);
  app.get("/remote-unit", [&](const Request&, Response& res) {
    ++waiting;
    std::unique_lock lock(mutex);
    released_cv.wait(lock, [&] { return released; });
    res.set_content("unit", "text/plain");
  }, Locking::Unlocked);
  Served served(app);
  // More slow requests than any pool of threads would hold, from several
  // clients.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawClient>(served.port(), "127.0.3." + std::to_string(i / 25 + 1)));
    ASSERT_TRUE(slow.back()->send("GET /remote-unit HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  ASSERT_TRUE(testkit::wait_until([&] { return waiting > 0; }));
  RawClient other(served.port(), "127.0.0.2");
  ASSERT_TRUE(other.send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::string answer = other.receive(GENEROUS);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  EXPECT_TRUE(answer.ends_with("login")) << answer;
  EXPECT_TRUE(testkit::wait_until([&] { return all_answered(slow, "unit"); }));
}

// A handler that must wait for what another request holds parks its
// request: more parked requests than the slow pool has threads leave it
// free for everyone else, each address parks at most a few (a further one
// finds no room and is answered at once), and each parked request's handler
// runs again when woken, with what its wake handed it. What a handler
// answered when it parked is never sent.
TEST(WebParking, ParkedRequestsHoldNoWorkerAndRunAgainWhenWoken) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  std::mutex mutex;
  std::vector<Request::Wake> wakes;
  App app;
  routes(app);
  app.get("/quick", answer("quick"), Locking::Unlocked);
  app.get("/park", [&](const Request& req, Response& res) {
    if (req.kept) return res.set_content("woken " + *std::static_pointer_cast<std::string>(req.kept), "text/plain");
    Request::Wake wake = req.park ? req.park() : Request::Wake{};
    if (!wake) return res.set_content("no room", "text/plain");
    std::lock_guard lock(mutex);
    wakes.push_back(std::move(wake));
    res.set_content("dropped", "text/plain");
  }, Locking::Unlocked);
  Served served(app);
  constexpr int ADDRESSES = 20, PER_ADDRESS = 2;
  std::vector<std::unique_ptr<RawClient>> parked;
  for (int i = 0; i < ADDRESSES * PER_ADDRESS; ++i) {
    parked.push_back(std::make_unique<RawClient>(served.port(), "127.0.5." + std::to_string(i / PER_ADDRESS + 1)));
    ASSERT_TRUE(parked.back()->send("GET /park HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  }
  ASSERT_TRUE(testkit::wait_until([&] {
    std::lock_guard lock(mutex);
    return wakes.size() == parked.size();
  }));
  RawClient further(served.port(), "127.0.5.1");
  ASSERT_TRUE(further.send("GET /park HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(further.receive(GENEROUS).ends_with("no room"));
  RawClient other(served.port(), "127.0.0.2");
  EXPECT_TRUE(answered_on(other, "/quick", "quick"));
  EXPECT_EQ(closed_count(parked), 0);
  for (auto& client : parked) EXPECT_EQ(client->receive(std::chrono::milliseconds(0)), "");

  std::vector<Request::Wake> woken;
  {
    std::lock_guard lock(mutex);
    woken.swap(wakes);
  }
  for (std::size_t i = 0; i < woken.size(); ++i) woken[i](std::make_shared<std::string>(std::to_string(i)));
  std::set<std::string> answers;
  for (auto& client : parked) {
    const std::string answer = client->receive(GENEROUS);
    EXPECT_EQ(answer.find("dropped"), std::string::npos) << answer;
    answers.insert(answer.substr(answer.rfind("woken ")));
  }
  EXPECT_EQ(answers.size(), parked.size());
  // Woken, an address parks again.
  RawClient again(served.port(), "127.0.5.1");
  ASSERT_TRUE(again.send("GET /park HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(testkit::wait_until([&] {
    std::lock_guard lock(mutex);
    return wakes.size() == 1;
  }));
  wakes.front()(std::make_shared<std::string>("again"));
  EXPECT_TRUE(again.receive(GENEROUS).ends_with("woken again"));
}

// Holds the handlers that wait on it until released, counting them.
class Latch {
 public:
  // Counts the caller in and waits for the release.
  void hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    released_cv_.wait(lock, [&] { return released_; });
  }
  int held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  int held_ = 0;
};

// Whatever one address (or a crowd of them waiting on other machines)
// sends, it holds at most a quarter of the slow pool's sixteen threads,
// and another customer's request gets a thread while all of its requests
// are held.
TEST(WebFairness, NoAddressAndNoCrowdOfRemoteWaitsKeepsAnotherCustomerWaiting) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  allow_many_open_files();
  const struct {
    std::string path;
    int addresses, requests_each;
  } floods[] = {
      // Every connection one address may open.
      {"/wait", 1, 32},
      // Twelve customers of a unit that never answers, four relays each.
      {"/unit", 12, 4},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.path);
    Latch latch;
    App app;
    app.get("/wait", [&](const Request&, Response& res) {
      latch.hold();
      res.set_content("held", "text/plain");
    }, Locking::Unlocked);
    app.get("/unit", [&](const Request&, Response& res) {
      latch.hold();
      res.set_content("held", "text/plain");
    }, Locking::Remote);
    app.get("/page", answer("page"), Locking::Unlocked);
    Served served(app);
    std::vector<std::unique_ptr<RawClient>> flooders;
    for (int a = 0; a < flood.addresses; ++a) {
      for (int i = 0; i < flood.requests_each; ++i) {
        flooders.push_back(std::make_unique<RawClient>(served.port(), "127.0.7." + std::to_string(a + 1)));
        ASSERT_TRUE(flooders.back()->send("GET " + flood.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      }
    }
    ASSERT_TRUE(testkit::wait_until([&] { return latch.held() >= 4; }));
    RawClient other(served.port(), "127.0.7.100");
    ASSERT_TRUE(other.send("GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const std::string page = other.receive(GENEROUS);
    const int held = latch.held();
    latch.release();
    EXPECT_TRUE(page.ends_with("page")) << page;
    EXPECT_EQ(held, 4) << "threads held by the flood";
    EXPECT_TRUE(testkit::wait_until([&] { return all_answered(flooders, "held"); }));
  }
}

// The addresses waiting take turns: with every thread busy, a job of an
// address that asks later runs after one job of each address before it,
// not after everything those posted.
TEST(WebWorkers, AddressesWaitingTakeTurns) {
  Latch latch;
  std::mutex mutex;
  std::vector<std::string> order;
  WorkerPool pool(1);
  pool.post({"127.0.0.9"}, [&] { latch.hold(); });
  ASSERT_TRUE(testkit::wait_until([&] { return latch.held() == 1; }));
  for (const std::string job : {"A1", "A2", "A3", "B1", "C1", "B2"}) {
    pool.post({job.substr(0, 1)}, [&, job] {
      std::lock_guard lock(mutex);
      order.push_back(job);
    });
  }
  latch.release();
  pool.finish();
  EXPECT_EQ(order, (std::vector<std::string>{"A1", "B1", "C1", "A2", "B2", "A3"}));
}

// A request whose client left while it waited for a thread is dropped
// unanswered: its handler never runs, whatever waited before it.
TEST(WebFairness, AQueuedRequestWhoseClientLeftNeverReachesItsHandler) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  Latch latch;
  std::mutex mutex;
  std::vector<std::string> handled;
  std::atomic<bool> gone_arrived{false};
  App app;
  app.get("/wait", [&](const Request& req, Response& res) {
    const auto who = query_field(req, "who").value_or("");
    {
      std::lock_guard lock(mutex);
      handled.push_back(who);
    }
    if (who == "busy") latch.hold();
    res.set_content("waited", "text/plain");
  }, Locking::Unlocked);
  // Seen once the server holds the request's header: the rest of it (none)
  // is taken in the same turn, so it is queued whatever its client does
  // next.
  app.set_body_cap([&](const Request& req) {
    if (req.target == "/wait?who=gone") gone_arrived = true;
    return MAX_BODY_BYTES;
  });
  {
    Served served(app);
    // Every thread of the slow pool busy, four addresses holding four each.
    std::vector<std::unique_ptr<RawClient>> busy;
    for (int i = 0; i < 16; ++i) {
      busy.push_back(std::make_unique<RawClient>(served.port(), "127.0.8." + std::to_string(i / 4 + 1)));
      ASSERT_TRUE(busy.back()->send("GET /wait?who=busy HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    ASSERT_TRUE(testkit::wait_until([&] { return latch.held() == 16; }));
    {
      RawClient gone(served.port(), "127.0.8.5");
      ASSERT_TRUE(gone.send("GET /wait?who=gone HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      ASSERT_TRUE(testkit::wait_until([&] { return gone_arrived.load(); }));
    }
    RawClient stays(served.port(), "127.0.8.6");
    ASSERT_TRUE(stays.send("GET /wait?who=stays HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    latch.release();
    EXPECT_TRUE(stays.receive(GENEROUS).ends_with("waited"));
    // The stop runs every request still queued.
  }
  EXPECT_EQ(std::count(handled.begin(), handled.end(), "gone"), 0);
  EXPECT_EQ(std::count(handled.begin(), handled.end(), "stays"), 1);
}

// Answers that wait on nothing (a device's check of its connection, a
// static file, an Immediate route, a refusal) are given on the I/O thread:
// every worker of both pools can be held meanwhile.
TEST(WebLanes, AnswersThatWaitOnNothingComeWhileEveryWorkerIsHeld) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  const fs::path dir = fs::path(testkit::scratch_dir()) / "static";
  write_text(dir / "portal.css", "body{}");
  Latch latch;
  App app;
  app.get("/locked", [&](const Request&, Response& res) {
    latch.hold();
    res.set_content("held", "text/plain");
  });
  app.get("/wait", [&](const Request&, Response& res) {
    latch.hold();
    res.set_content("held", "text/plain");
  }, Locking::Unlocked);
  app.get("/health", answer("ok"), Locking::Immediate);
  app.post("/api/connect", answer("connect"));
  ASSERT_TRUE(app.mount_static("/static", dir));
  app.catch_all_get([](const Request&, Response& res, const std::string& probe) {
    res.set_content("probe:" + probe, "text/plain");
  });
  Served served(app);
  // The handler lock held (its second thread waits for it) and every slow
  // thread held.
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 18; ++i) {
    busy.push_back(std::make_unique<RawClient>(served.port(), "127.0.9." + std::to_string(i < 16 ? i / 4 + 1 : i)));
    ASSERT_TRUE(busy.back()->send(std::string(i < 16 ? "GET /wait" : "GET /locked") +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  ASSERT_TRUE(testkit::wait_until([&] { return latch.held() == 17; }));
  const struct {
    std::string request, status_line, part;
  } cases[] = {
      {"GET /generate_204 HTTP/1.1\r\nHost: connectivitycheck.gstatic.com\r\n", "HTTP/1.1 200", "probe:generate_204"},
      {"GET /hotspot-detect.html HTTP/1.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.1 200", "probe:hotspot-detect.html"},
      {"GET /static/portal.css HTTP/1.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.1 200", "body{}"},
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.1 200", "ok"},
      {"GET /locked HTTP/1.1\r\nHost: evil.example\r\n", "HTTP/1.1 302", "Location: http://127.0.0.1:"},
      {"POST /api/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n",
       "HTTP/1.1 403", "Cross-site request refused"},
      {"DELETE /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.1 405", "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(served.port(), "127.0.9.50");
    ASSERT_TRUE(client.send(c.request + "Connection: close\r\n\r\n"));
    const std::string answer = client.receive(GENEROUS);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
    EXPECT_NE(answer.find(c.part), std::string::npos) << answer;
  }
  latch.release();
  EXPECT_TRUE(testkit::wait_until([&] { return all_answered(busy, "held"); }));
}

// Stopped while slow handlers are busy and more of them, each with a
// streamed answer, still wait their turn: every request taken before the
// stop still runs, and the server winds down without a crash.
TEST(WebStop, StreamedAnswersQueuedAtTheStopStillRun) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> waiting{0};
  App app;
  routes(app);
  app.get("/test-page", [&](const Request&, Response& res) {
    ++waiting;
    std::unique_lock lock(mutex);
    released_cv.wait(lock, [&] { return released; });
    res.set_chunked_content_provider("text/plain", [](std::size_t, DataSink& sink) {
      sink.write("streamed", 8);
      sink.done();
      return true;
    });
  }, Locking::Unlocked);
  auto served = std::make_unique<Served>(app);
  // More than the slow pool's threads: some wait in its queue.
  std::vector<std::unique_ptr<RawClient>> pages;
  for (int i = 0; i < 24; ++i) {
    pages.push_back(std::make_unique<RawClient>(served->port(), "127.0.5." + std::to_string(i / 6 + 1)));
    ASSERT_TRUE(pages.back()->send("GET /test-page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  }
  ASSERT_TRUE(testkit::wait_until([&] { return waiting >= 16; }));
  app.stop();
  // Once a new request is closed unanswered, the server has stopped taking
  // requests and is winding its pools down.
  ASSERT_TRUE(testkit::wait_until([&] {
    RawClient late(served->port(), "127.0.5.9");
    late.send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return late.receive(GENEROUS).empty() && late.closed();
  }));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  served.reset();
  EXPECT_EQ(waiting, 24);
  // What the clients got is whole as far as it goes.
  for (auto& page : pages) {
    const std::string answer = page->receive(GENEROUS);
    if (!answer.empty()) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    }
  }
}

// Heap, arenas and stacks: what a process holds besides its mapped files,
// whose pages come and go with the code a test happens to run.
long resident_anon_kib(const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  for (std::string field; status >> field;) {
    long kib = 0;
    if (field == "RssAnon:" && status >> kib) return kib;
  }
  return 0;
}

TEST(WebWorkers, AQuietPoolGivesABurstsFreedHeapBack) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator keeps a heap of its own, which the C library's trim leaves alone";
#endif
  constexpr int BLOCKS = 16384;
  constexpr std::size_t BLOCK_SIZE = 2048;
  std::vector<char*> kept;
  std::promise<void> burst_done;
  WorkerPool pool(1);
  pool.post({}, [&] {
    // 32 MiB in small blocks, one in 64 kept: the kept ones pin the pages
    // between them, which the allocator holds on to by itself.
    std::vector<char*> blocks;
    for (int i = 0; i < BLOCKS; ++i) {
      blocks.push_back(new char[BLOCK_SIZE]);
      std::memset(blocks.back(), 1, BLOCK_SIZE);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i % 64 == 0)
        kept.push_back(blocks[i]);
      else
        delete[] blocks[i];
    }
    burst_done.set_value();
  });
  burst_done.get_future().wait();
  const long after_burst = resident_anon_kib();
  // The trim comes a second after the burst; a busy machine may run the
  // quiet worker much later, so the bound only ends a test that fails.
  EXPECT_TRUE(testkit::wait_until([&] { return resident_anon_kib() < after_burst - 16 * 1024; }, std::chrono::seconds(60)))
      << "resident " << resident_anon_kib() << " KiB, " << after_burst << " KiB after the burst";
  for (char* block : kept) delete[] block;
}

// The server runs in a process of its own, so that only its memory is
// measured, not the clients' side of the connections.
class ServerProcess {
 public:
  ServerProcess() {
    int ends[2];
    if (pipe(ends) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ends[0]);
      use_one_heap();
      App app;
      routes(app);
      const int port = app.bind("127.0.0.1", 0);
      if (write(ends[1], &port, sizeof port) != sizeof port) _exit(1);
      app.serve();
      _exit(0);
    }
    close(ends[1]);
    if (pid_ > 0 && read(ends[0], &port_, sizeof port_) != sizeof port_) port_ = -1;
    close(ends[0]);
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  long resident_anon_kib() const { return web::resident_anon_kib(std::to_string(pid_)); }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
};

TEST(WebLimits, MemoryReturnsOnceManyHeldHeadersClose) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator keeps a heap of its own, which the C library's trim leaves alone";
#endif
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  allow_many_open_files();
  ServerProcess server;
  ASSERT_GT(server.port(), 0);
  {
    // A server that has served before: its threads and their arenas are
    // part of idle.
    std::vector<std::unique_ptr<RawClient>> first;
    for (int i = 0; i < 64; ++i) {
      first.push_back(std::make_unique<RawClient>(server.port(), "127.0.5." + std::to_string(1 + i / 8)));
      ASSERT_TRUE(first.back()->send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    }
    for (auto& client : first) ASSERT_TRUE(client->receive(GENEROUS).ends_with("login"));
  }
  const long idle = server.resident_anon_kib();
  {
    // 1,024 connections, each holding 30 KB of a header.
    const std::string part = "GET /login HTTP/1.1\r\nX-Pad: " + std::string(30 * 1024, 'p');
    std::vector<std::unique_ptr<RawClient>> held;
    for (int address = 1; address <= 128; ++address) {
      for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<RawClient>(server.port(), "127.0.4." + std::to_string(address)));
        ASSERT_TRUE(held.back()->send(part)) << address;
      }
    }
    ASSERT_TRUE(testkit::wait_until([&] { return server.resident_anon_kib() > idle + 16 * 1024; }))
        << "resident " << server.resident_anon_kib() << " KiB, " << idle << " KiB idle";
  }
  // The server sees the clients leave at the request deadline at the latest.
  EXPECT_TRUE(testkit::wait_until([&] { return server.resident_anon_kib() < idle + 1024; }, std::chrono::seconds(30)))
      << "resident " << server.resident_anon_kib() << " KiB, " << idle << " KiB idle";
}

// An empty text is no text: a section on it stays shut, its inverse opens.
TEST(WebTemplates, AnEmptyTextCountsAsFalse) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  const fs::path dir = fs::path(testkit::scratch_dir()) / "templates";
  write_text(dir / "version.html", "[{{version}}]{{#version}} ({{version}}){{/version}}{{^version}} none{{/version}}");
  Templates templates(dir);
  EXPECT_EQ(templates.render("version.html", {{"version", ""}}), "[] none");
  EXPECT_EQ(templates.render("version.html", {{"version", " "}}), "[ ] ( )");
  EXPECT_EQ(templates.render("version.html", {{"version", "1.0.1"}}), "[1.0.1] (1.0.1)");
}

TEST(WebTemplates, EveryValueIsEscapedAndNullsAreAbsent) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  const fs::path dir = fs::path(testkit::scratch_dir()) / "templates";
  write_text(dir / "page.html",
             "<h1>{{title}}</h1>{{#code}}<p>{{code}}</p>{{/code}}{{^code}}none{{/code}}"
             "{{#rates}}[{{coins}}:{{name}}]{{/rates}}{{#flag}}F{{/flag}}");
  write_text(dir / "broken.html", "{{#open}}never closed");
  Templates templates(dir);

  nlohmann::ordered_json context = {{"title", "<script>alert('x')</script> & \"co\""},
                                    {"code", nullptr},
                                    {"rates", {{{"coins", 5}, {"name", "<b>"}}, {{"coins", 10}, {"name", "x"}}}},
                                    {"flag", false}};
  EXPECT_EQ(templates.render("page.html", context),
            "<h1>&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt; &amp; &quot;co&quot;</h1>none"
            "[5:&lt;b&gt;][10:x]");
  context["code"] = "AB<CD";
  context["flag"] = true;
  EXPECT_EQ(templates.render("page.html", context).find("<p>AB&lt;CD</p>") != std::string::npos, true);
  EXPECT_NE(templates.render("page.html", context).find("F"), std::string::npos);

  EXPECT_THROW(templates.render("broken.html", context), std::runtime_error);
  EXPECT_THROW(templates.render("missing.html", context), std::exception);
}

// {{> name}} renders the template file name of the same directory in the
// context where it stands, escaped like the page around it.
TEST(WebTemplates, APartialRendersInPlaceAndIsEscaped) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  const fs::path dir = fs::path(testkit::scratch_dir()) / "templates";
  write_text(dir / "card.html", "<i>{{name}}</i>{{> code.html}}");
  write_text(dir / "code.html", "[{{code}}]");
  write_text(dir / "sheet.html", "<h1>{{title}}</h1>\n{{#cards}}{{> card.html}}{{/cards}}\n{{> card.html}}");
  // A partial on a line of its own stands for its lines: its file's last
  // line end is the tag line's own.
  write_text(dir / "line.html", "<p>{{title}}</p>\n");
  write_text(dir / "lines.html", "a\n{{> line.html}}\nb\n");
  write_text(dir / "uses-missing.html", "a{{> nowhere.html}}b");
  write_text(dir / "unclosed.html", "{{#open}}never closed");
  write_text(dir / "uses-broken.html", "a{{> unclosed.html}}b");
  Templates templates(dir);

  const nlohmann::ordered_json context = {
      {"title", "<T>"},
      {"name", "top & co"},
      {"code", "\"top\""},
      {"cards", {{{"name", "<b>one</b>"}, {"code", "A<1>"}}, {{"name", "two"}, {"code", nullptr}}}}};
  EXPECT_EQ(templates.render("sheet.html", context),
            "<h1>&lt;T&gt;</h1>\n"
            "<i>&lt;b&gt;one&lt;/b&gt;</i>[A&lt;1&gt;]<i>two</i>[&quot;top&quot;]\n"
            "<i>top &amp; co</i>[&quot;top&quot;]");
  EXPECT_EQ(templates.render("lines.html", context), "a\n<p>&lt;T&gt;</p>\nb\n");

  EXPECT_THROW(templates.render("uses-missing.html", context), std::exception);
  EXPECT_THROW(templates.render("uses-broken.html", context), std::runtime_error);
}

}  // namespace
}  // namespace quillet::web
