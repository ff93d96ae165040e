// The connectivity page streamed as its checks end: what each stage adds,
// that no check runs before the page's top has gone out, that a client that
// left stops the work, and the stream over a real socket.
#include <gtest/gtest.h>
#include <httplib.h>


#include "admin_fixture.h"
#include "admin/wizard/wizard.h"
#include "fake_commands.h"
#include "served_app.h"

namespace quillet::quillet_admin {
namespace {

using testkit::fake_calls;
using testkit::fake_reply;

struct Stage {
  std::string text;
  std::size_t pings_run;  // ping calls recorded when the stage went out
};

class TestPageStreamTest : public testing::AdminRequestTest {
 protected:
  web::Response streamed() const {
    web::Request req;
    req.method = "GET";
    req.target = req.path = "/wizard/test";
    req.remote_addr = "10.0.10.25";
    web::Response res;
    stream_test_page(testing::test_admin(), req, res);
    return res;
  }
  // Runs the stream; the sink refuses every write after accept_writes.
  static std::vector<Stage> run(web::Response& res, bool& done, bool& finished_ok, std::size_t accept_writes = 99) {
    std::vector<Stage> stages;
    web::DataSink sink;
    sink.write = [&](const char* data, std::size_t size) {
      if (stages.size() == accept_writes) return false;
      stages.push_back({std::string(data, size), fake_calls("ping").size()});
      return true;
    };
    sink.done = [&] { done = true; };
    sink.is_writable = [] { return true; };
    finished_ok = res.content_provider_(0, 0, sink);
    return stages;
  }
};

TEST_F(TestPageStreamTest, EachStageAddsTheNextResultAndTheTopGoesOutBeforeAnyCheck) {
  const struct {
    int ping_exit;
    std::string ping_result, way_on, cloud_hint;
  } cases[] = {
      {0, "id=\"ping-result\">Reachable</dd>", "<a class=\"btn\" href=\"/wizard/done\" id=\"next\">Next</a>",
       "The internet works; only the vendor's cloud did not answer."},
      {1, "id=\"ping-result\">No answer</dd>", "<form method=\"post\" action=\"/wizard/test/skip\">",
       "Neither check got an answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ping_exit);
    testkit::fake_reset();
    fake_reply("ping", {"-c", "1", "-W", "2", "1.1.1.1"}, {c.ping_exit});
    auto res = streamed();
    EXPECT_EQ(res.status, 200);
    ASSERT_TRUE(res.content_provider_);
    bool done = false, ok = false;
    const auto stages = run(res, done, ok);
    EXPECT_TRUE(done);
    EXPECT_TRUE(ok);
    ASSERT_EQ(stages.size(), 3u);

    // The page's top and the ping's "Checking…" line, before the ping ran.
    EXPECT_EQ(stages[0].pings_run, 0u);
    EXPECT_TRUE(stages[0].text.starts_with("<!doctype html>")) << stages[0].text.substr(0, 40);
    EXPECT_TRUE(stages[0].text.ends_with("<dt>Internet (ping)</dt><dd class=\"check pending\">Checking…</dd>\n"))
        << stages[0].text;
    // The ping's result and the cloud's "Checking…" line, before the cloud answered.
    EXPECT_EQ(stages[1].pings_run, 1u);
    EXPECT_TRUE(stages[1].text.starts_with("<dd class=\"check " + std::string(c.ping_exit == 0 ? "ok" : "bad")));
    EXPECT_NE(stages[1].text.find(c.ping_result), std::string::npos) << stages[1].text;
    EXPECT_TRUE(stages[1].text.ends_with("<dt>Quillet cloud</dt><dd class=\"check pending\">Checking…</dd>\n"));
    // The cloud's result (no names resolve in the sandbox), the way on and the page's end.
    // In words: the client library's reason is no operator's business.
    EXPECT_TRUE(stages[2].text.starts_with("<dd class=\"check bad\" id=\"server-result\">Not reachable</dd>"))
        << stages[2].text;
    EXPECT_EQ(stages[2].text.find("network: "), std::string::npos) << stages[2].text;
    EXPECT_NE(stages[2].text.find(c.cloud_hint), std::string::npos) << stages[2].text;
    EXPECT_NE(stages[2].text.find(c.way_on), std::string::npos);
    EXPECT_TRUE(stages[2].text.ends_with("</html>\n")) << stages[2].text.substr(stages[2].text.size() - 40);

    const std::string page = stages[0].text + stages[1].text + stages[2].text;
    EXPECT_EQ(page.find(TEST_PAGE_MARK), std::string::npos);
    EXPECT_EQ(page.find("Setup — Quillet"), page.rfind("Setup — Quillet"));
    // The same page as the in-process answer, read whole.
    fake_reply("ping", {"-c", "1", "-W", "2", "1.1.1.1"}, {c.ping_exit});
    EXPECT_EQ(get("/wizard/test").body, page);
  }
}

TEST_F(TestPageStreamTest, AClientThatLeftStopsTheChecks) {
  fake_reply("ping", {}, {0});
  auto res = streamed();
  bool done = false, ok = true;
  const auto stages = run(res, done, ok, 0);
  EXPECT_TRUE(stages.empty());
  EXPECT_FALSE(ok);
  EXPECT_FALSE(done);
  EXPECT_TRUE(fake_calls("ping").empty());

  auto again = streamed();
  const auto first_only = run(again, done, ok, 1);
  EXPECT_EQ(first_only.size(), 1u);
  EXPECT_FALSE(ok);
  EXPECT_EQ(fake_calls("ping").size(), 1u);
}

TEST_F(TestPageStreamTest, TheServerSendsThePageInChunks) {
  fake_reply("ping", {}, {0, "", "", 300});
  const testkit::ServedApp served(testing::test_admin().app);
  auto client = served.client();
  std::vector<std::string> chunks;
  const auto res = client.Get(
      "/wizard/test", {{"Cookie", std::string(SESSION_COOKIE) + "=" + sid_}, {"Accept-Encoding", "gzip, deflate, br"}},
      [&chunks](const char* data, std::size_t size) {
        chunks.emplace_back(data, size);
        return true;
      });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
  // Uncompressed, whatever the browser accepts: a compressed stream is held back to its end.
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  std::string page;
  for (const auto& chunk : chunks) page += chunk;
  EXPECT_NE(page.find("id=\"ping-result\">Reachable"), std::string::npos);
  EXPECT_NE(page.find("id=\"server-result\">Not reachable"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

}  // namespace
}  // namespace quillet::quillet_admin
