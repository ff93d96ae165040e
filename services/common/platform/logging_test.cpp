#include "platform/logging.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "stdout_capture.h"

using namespace quillet::logging;

TEST(Logging, LineShapeWithAndWithoutName) {
  std::ostringstream out;
  configure(Level::Info, &out);
  info("coin accepted ({} total)", 3);
  warning("careful: {}", "x");
  debug("not shown");
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING) .*)");
  std::istringstream lines(out.str());
  std::string l;
  std::vector<std::string> seen;
  while (std::getline(lines, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    seen.push_back(l.substr(24));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"INFO coin accepted (3 total)", "WARNING careful: x"}));

  std::ostringstream named;
  configure(Level::Debug, &named, "quillet_api");
  debug("api: hello");
  const Logger library("common.client_grants");
  library.warning("grant {} failed", 7);
  std::istringstream named_lines(named.str());
  std::vector<std::string> messages;
  for (std::string l; std::getline(named_lines, l);) messages.push_back(l.substr(24));
  EXPECT_EQ(messages, (std::vector<std::string>{"DEBUG quillet_api: api: hello",
                                                "WARNING common.client_grants: grant 7 failed"}));

  // Without names shown, a library's lines look like the service's own.
  std::ostringstream plain;
  configure(Level::Info, &plain);
  library.info("plain");
  library.debug("hidden");
  EXPECT_EQ(plain.str().substr(24), "INFO plain\n");
  configure(Level::Info);
}

// A library's warnings (a tool's complaint among them) are lines of the
// service's log, with time and level; its lower levels are not written.
TEST(Logging, LibraryWarningsOnlyAsServiceLines) {
  std::ostringstream out;
  configure(Level::Debug, &out, {}, LibraryLines::WarningsOnly);
  const Logger library("common.fw_rules");
  library.info("authorized MAC aa:bb:cc:dd:ee:ff for 30 seconds");
  library.debug("ip: /usr/sbin/ip -j neigh");
  library.warning("nft mark add failed");
  library.error("broken");
  debug("service line");
  std::vector<std::string> lines;
  std::istringstream text(out.str());
  for (std::string line; std::getline(text, line);) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} .*)"))) << line;
    lines.push_back(line.substr(24));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"WARNING nft mark add failed", "ERROR broken", "DEBUG service line"}));
  EXPECT_FALSE(enabled(Level::Info, library.name()));
  EXPECT_TRUE(enabled(Level::Debug));
  configure(Level::Info);
}

TEST(Logging, LevelFromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<Level> expected;
  } cases[] = {
      {nullptr, Level::Info},      {"debug", Level::Debug},       {"INFO", Level::Info},
      {"Warning", Level::Warning}, {"error", Level::Error},       {"CRITICAL", Level::Critical},
      {"WARN", Level::Warning},    {"fatal", Level::Critical},    {"NOTSET", Level::Debug},
      {"", std::nullopt},          {"verbose", std::nullopt},     {"WARNINGS", std::nullopt},
      {" INFO", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv("QUILLET_LOG_LEVEL", c.value, 1);
    else
      unsetenv("QUILLET_LOG_LEVEL");
    if (c.expected) {
      EXPECT_EQ(level_from_env(), *c.expected) << (c.value ? c.value : "unset");
    } else {
      try {
        level_from_env();
        ADD_FAILURE() << "accepted " << c.value;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown level: '" + quillet::text::to_upper(c.value) + "'");
      }
    }
  }
  unsetenv("QUILLET_LOG_LEVEL");
}

// Lines for the process's stdout (where a service's lines go) are written
// whole, one at a time, however many threads write at once: none is cut
// into or lost, and each thread's come in its order.
// A stream that notes each write, and a write once its owner has let it go.
struct WatchedStream {
  struct Buffer : std::stringbuf {
    std::atomic<int> writes = 0;
    std::atomic<bool> let_go = false, written_after = false;
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      if (let_go) written_after = true;
      ++writes;
      return std::stringbuf::xsputn(s, n);
    }
  } buffer;
  std::ostream out{&buffer};
};

// A test's log capture replaces the stream and frees the one before while
// a service's threads go on logging: once configure() returns, no line
// reaches the stream replaced.
TEST(Logging, AReplacedStreamGetsNoLineOnceConfigureReturns) {
  std::atomic<bool> done = false;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&done, t] {
      while (!done) info("writer {}", t);
    });
  std::vector<std::unique_ptr<WatchedStream>> streams;
  for (int i = 0; i < 2000; ++i) {
    auto& stream = *streams.emplace_back(std::make_unique<WatchedStream>());
    configure(Level::Info, &stream.out);
    if (streams.size() > 1) streams[streams.size() - 2]->buffer.let_go = true;
    while (stream.buffer.writes == 0) std::this_thread::yield();
  }
  done = true;
  for (auto& writer : writers) writer.join();
  configure(Level::Info);
  for (std::size_t i = 0; i < streams.size(); ++i) EXPECT_FALSE(streams[i]->buffer.written_after) << "stream " << i;
}

TEST(Logging, LinesForStdoutStayWholeWhenManyThreadsWrite) {
  constexpr int THREADS = 8, LINES = 500;
  char path[] = "/tmp/logging-stdout-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_EQ(dup2(file, STDOUT_FILENO), STDOUT_FILENO);
  configure(Level::Info, nullptr, "quillet_portal");
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < LINES; ++i) info("writer {} line {} {}", t, i, std::string(100, 'x'));
    });
  for (auto& writer : writers) writer.join();
  configure(Level::Info);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(file);

  std::ifstream in(path);
  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO quillet_portal: writer (\d) line (\d+) x{100})");
  std::vector<int> next(THREADS, 0);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    const int writer = std::stoi(match[1]);
    EXPECT_EQ(std::stoi(match[2]), next[writer]++) << line;
  }
  EXPECT_EQ(lines, THREADS * LINES);
  std::remove(path);
}

// What the service's lines written by THREADS threads at once (each
// running write(thread)) become on a pipe, where a supervisor reads them.
static std::string written_on_a_pipe(int threads, const std::function<void(int)>& write) {
  int ends[2];
  if (pipe(ends) != 0) return "pipe failed";
  std::string received;
  std::thread reader([&] {
    char chunk[65536];
    for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) received.append(chunk, static_cast<std::size_t>(n));
  });
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(ends[1], STDOUT_FILENO);
  close(ends[1]);
  configure(Level::Info, nullptr, "quillet_portal");
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) writers.emplace_back(write, t);
  for (auto& writer : writers) writer.join();
  configure(Level::Info);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  reader.join();
  close(ends[0]);
  return received;
}

// On a pipe (where a supervisor reads a service's lines) a write longer
// than PIPE_BUF may be split by another thread's: a line that long is cut,
// with a mark, and arrives whole, its last character never split.
TEST(Logging, LongLinesStayWholeOnAPipe) {
  constexpr int THREADS = 8, LINES = 100;
  // Half the writers fill their lines with a two-byte character, so some
  // cuts fall in the middle of one.
  const auto filler = [](int writer) { return writer % 2 ? std::string("\xc3\xa9") : std::string("x"); };
  const std::string received = written_on_a_pipe(THREADS, [&filler](int t) {
    std::string body;
    while (body.size() < 6000) body += filler(t);
    for (int i = 0; i < LINES; ++i) info("writer {} line {} {}", t, i, body);
    info("writer {} short line", t);
  });

  // The long lines' bodies are checked by hand: std::regex recurses per
  // character and would run out of stack on 4 KiB.
  const std::regex head_shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO quillet_portal: writer (\d) (line (\d+) |short line$))");
  const std::string mark = " [line cut]";
  std::vector<int> next(THREADS, 0);
  std::istringstream lines(received);
  int shorts = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    const auto number_end = line.find(' ', line.find("line") + 5);
    const std::string head = number_end == std::string::npos ? line : line.substr(0, number_end + 1);
    ASSERT_TRUE(std::regex_match(head, match, head_shape)) << line.substr(0, 200);
    const int writer = std::stoi(match[1]);
    if (match[3].length() == 0) {
      EXPECT_EQ(next[writer], LINES) << "a writer's short line came before its long ones";
      ++shorts;
      continue;
    }
    EXPECT_EQ(std::stoi(match[3]), next[writer]++);
    EXPECT_LE(line.size() + 1, static_cast<std::size_t>(PIPE_BUF));
    EXPECT_GT(line.size() + 1, static_cast<std::size_t>(PIPE_BUF) - 2) << "cut more than one character short";
    ASSERT_EQ(line.compare(line.size() - mark.size(), mark.size(), mark), 0) << "no cut mark";
    const std::string body = line.substr(head.size(), line.size() - head.size() - mark.size()), unit = filler(writer);
    ASSERT_EQ(body.size() % unit.size(), 0u) << "a character was split";
    for (std::size_t at = 0; at < body.size(); at += unit.size()) ASSERT_EQ(body.compare(at, unit.size(), unit), 0);
  }
  EXPECT_EQ(shorts, THREADS);
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(next[t], LINES);
}


// A regular file keeps every write whole, whatever its length: a long line
// is written there uncut, held or not.
TEST(Logging, LongLinesStayWholeInAFile) {
  std::string body;
  while (body.size() < 6000) body += "\xc3\xa9x";
  quillet::testkit::StdoutCapture out("quillet_portal");
  info("long {}", body);
  hold_lines();
  info("held long {}", body);
  info("held short");
  release_lines();
  EXPECT_EQ(out.messages(), (std::vector<std::string>{"long " + body, "held long " + body, "held short"}));
}

// A thread holding its lines writes nothing until it releases them, then
// all of them in order; another thread's lines go out meanwhile as ever,
// and so do a holding thread's once it ends.
TEST(Logging, HeldLinesWaitForTheirRelease) {
  quillet::testkit::StdoutCapture out("quillet_portal");
  hold_lines();
  info("first held");
  warning("second held");
  std::thread([] { info("another thread's"); }).join();
  EXPECT_EQ(out.messages(), std::vector<std::string>{"another thread's"});
  release_lines();
  EXPECT_EQ(out.messages(), (std::vector<std::string>{"another thread's", "first held", "second held"}));
  info("after the release");
  EXPECT_EQ(out.messages().back(), "after the release");

  std::thread([] {
    hold_lines();
    info("held by a thread that ends");
  }).join();
  EXPECT_EQ(out.messages().back(), "held by a thread that ends");
}

// On a pipe, held lines go out whole and in their order however many
// threads write at once, even when more are held than one write keeps
// whole there (PIPE_BUF).
TEST(Logging, HeldLinesStayWholeOnAPipe) {
  constexpr int THREADS = 8, LINES = 400, HELD_AT_ONCE = 50;
  const std::string received = written_on_a_pipe(THREADS, [](int t) {
    // Odd writers hold theirs in turns; the last ends still holding.
    for (int i = 0; i < LINES; ++i) {
      if (t % 2 && i % HELD_AT_ONCE == 0) hold_lines();
      info("writer {} line {} {}", t, i, std::string(100, 'x'));
      if (t % 2 && i % HELD_AT_ONCE == HELD_AT_ONCE - 1 && i < LINES - 1) release_lines();
    }
  });

  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO quillet_portal: writer (\d) line (\d+) x{100})");
  std::vector<int> next(THREADS, 0);
  std::istringstream lines(received);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    const int writer = std::stoi(match[1]);
    EXPECT_EQ(std::stoi(match[2]), next[writer]++) << line;
  }
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(next[t], LINES) << "writer " << t;
}
