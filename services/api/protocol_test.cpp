/*
 * Checks the wire format of the router API from the bottom up: length prefixes, then words and
 * sentences, then parsed requests, and the uptime texts carried in them. The framing tests use
 * Pair, which feeds raw bytes through a real socket to the reading code and collects what it
 * writes in a string. The parsing and uptime tests are plain tables of input and expected result.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "api/framing.h"
#include "api/request.h"
#include "api/test_client.h"
#include "api/uptime.h"

namespace quillet::quillet_api {
namespace {

// Builds the string from numbers so that zero bytes survive; a plain literal turned into a
// std::string would end at the first one.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (const unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A socket pair: the test writes into one end, the code reads the other.
class Pair : public Stream {
 public:
  Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_); }
  ~Pair() override {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // Runs on the reading test's own thread, before any read, so the data must fit the socket's
  // buffer or the write blocks for good.
  void feed(const std::string& data) { ASSERT_EQ(::write(fds_[1], data.data(), data.size()), ssize_t(data.size())); }
  // From a second thread: false once the reading side has stopped.
  bool pour(const std::string& data) {
    // MSG_NOSIGNAL turns a send after stop_reading() into an error; otherwise SIGPIPE would end
    // the whole test program.
    return ::send(fds_[1], data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
  }
  // The shutdown also wakes a writer blocked in send on a full buffer, so that its thread can be
  // joined.
  void stop_reading() { ::shutdown(fds_[0], SHUT_RDWR); }
  void close_writer() {
    ::close(fds_[1]);
    // Keeps the destructor from closing the same descriptor number a second time.
    fds_[1] = -1;
  }
  // Bytes still unread on the code's side.
  std::string left() {
    char buffer[256];
    // Without MSG_DONTWAIT an empty socket would block the test; here it gives an empty string.
    const ssize_t n = ::recv(fds_[0], buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, n) : "";
  }
  std::size_t receive(char* buffer, std::size_t size) override {
    const ssize_t n = ::recv(fds_[0], buffer, size, 0);
    // An error is reported as 0, the same value recv gives when the writer has closed.
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
  void send_all(std::string_view data) override { sent += data; }
  std::string sent;

 private:
  // The code under test reads from the first end; the test writes to the second.
  int fds_[2] = {-1, -1};
};

TEST(ApiLengthPrefix, EncodesEachFormAtItsBoundariesAndDecodesBack) {
  // The high bits of the first byte tell how many bytes follow, and the rest is the length, high
  // byte first. So 300, which is 0x12C, becomes 0x80 | 0x01 and then 0x2C. The other values sit
  // mostly on either side of a change of form, such as 127 and 128.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, bytes({0x00})},
      {5, bytes({0x05})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x80})},
      {300, bytes({0x81, 0x2C})},
      {16383, bytes({0xBF, 0xFF})},
      {16384, bytes({0xC0, 0x40, 0x00})},
      {2097151, bytes({0xDF, 0xFF, 0xFF})},
      {2097152, bytes({0xE0, 0x20, 0x00, 0x00})},
      {268435455, bytes({0xEF, 0xFF, 0xFF, 0xFF})},
      {268435456, bytes({0xF0, 0x10, 0x00, 0x00, 0x00})},
      {4294967295, bytes({0xF0, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& [n, expected] : cases) {
    EXPECT_EQ(encode_length(n), expected) << n;
    EXPECT_EQ(testing::prefix(n), expected) << "test client, " << n;
    Pair pair;
    pair.feed(expected + "x");
    EXPECT_EQ(read_length(pair), n);
    EXPECT_EQ(pair.left(), "x") << "read past the prefix of " << n;
  }
  // This is one more than four bytes can hold, and the longest form has four after 0xF0.
  EXPECT_THROW(encode_length(4294967296), std::length_error);
}

TEST(ApiLengthPrefix, LongerFormsThanNeededStillDecode) {
  // The reader takes the form from the first byte and does not insist on the shortest: 0x80 0x05
  // is 5, though one byte would do.
  const std::pair<std::string, std::uint32_t> cases[] = {
      {bytes({0x80, 0x05}), 5}, {bytes({0xF0, 0, 0, 0, 5}), 5}, {bytes({0x80, 0x00}), 0}};
  for (const auto& [prefix, n] : cases) {
    Pair pair;
    pair.feed(prefix);
    EXPECT_EQ(read_length(pair), n);
  }
}

TEST(ApiLengthPrefix, ControlBytesAndEarlyCloseDisconnect) {
  // 0xF0 is the highest first byte that starts a length, so the bytes tried here lie above it.
  for (const unsigned first : {0xF1u, 0xF8u, 0xFFu}) {
    Pair pair;
    pair.feed(bytes({first, 0x01, 0x02}));
    EXPECT_THROW(read_length(pair), Disconnect) << first;
    EXPECT_EQ(pair.left(), bytes({0x01, 0x02})) << "only the control byte is consumed";
  }
  Pair pair;
  // 0xC0 announces two more bytes, but the stream ends after one.
  pair.feed(bytes({0xC0, 0x01}));
  pair.close_writer();
  EXPECT_THROW(read_length(pair), Disconnect);
}

TEST(ApiSentences, ReadAndWriteTheDocumentedBytes) {
  Pair pair;
  // The literals are split because a hex escape takes in every hex digit after it: "\x02a" would
  // be the single byte 0x2A. The lone 0xFF is not valid UTF-8 and is read as the three bytes of
  // U+FFFD.
  pair.feed(bytes({0x00}) + "\x06/login" + bytes({0x00}) + "\x03\xE2\x82\xB1" + "\x02" + "a\xFF" + bytes({0x00}));
  EXPECT_EQ(read_sentence(pair), Sentence{});
  EXPECT_EQ(read_sentence(pair), Sentence{"/login"});
  EXPECT_EQ(read_sentence(pair), (Sentence{"₱", "a\xEF\xBF\xBD"}));

  write_sentence(pair, {"!done"});
  // An empty sentence is just its closing zero byte, hence the two zeros in a row in the expected
  // bytes.
  write_sentence(pair, {});
  write_sentence(pair, {"₱", std::string(128, 'x')});
  EXPECT_EQ(pair.sent, "\x05!done" + bytes({0x00, 0x00, 0x03}) + "₱" + bytes({0x80, 0x80}) + std::string(128, 'x') +
                           bytes({0x00}));
}

TEST(ApiSentences, AWordCutShortDisconnectsWithoutAPartialResult) {
  Pair pair;
  // The second word promises ten bytes and gets four; the complete first word must not be returned
  // either.
  pair.feed("\x03/ip" + bytes({0x0A}) + "abcd");
  pair.close_writer();
  EXPECT_THROW(read_sentence(pair), Disconnect);
}

TEST(ApiSentences, BoundsEndTheRequestBeforeReadingIt) {
  {
    Pair pair;
    // Only the prefix is sent and the writer stays open, so a reader that waited for the word
    // itself would hang here.
    pair.feed(encode_length(MAX_WORD_BYTES + 1));
    EXPECT_THROW(read_word(pair), Oversize);
  }
  {
    Pair pair;
    pair.feed(encode_length(MAX_WORD_BYTES) + std::string(MAX_WORD_BYTES, 'w') + bytes({0x00}));
    EXPECT_EQ(read_sentence(pair), Sentence{std::string(MAX_WORD_BYTES, 'w')}) << "the bound itself is allowed";
  }
  {
    Pair pair;
    // The words may not fit the socket's buffer, so a second thread writes while this one reads.
    // It sends one word over the bound and no closing zero byte.
    std::thread writer([&] {
      for (std::size_t i = 0; i <= MAX_SENTENCE_WORDS && pair.pour("\x01w"); ++i) {
      }
    });
    EXPECT_THROW(read_sentence(pair), Oversize);
    // This must come before the join, since the writer may still be blocked on data that nobody
    // will read.
    pair.stop_reading();
    writer.join();
  }
  {
    Pair pair;
    std::thread writer([&] {
      const std::string word = encode_length(MAX_WORD_BYTES) + std::string(MAX_WORD_BYTES, 'w');
      // Sends words until their total passes the bound: if the bound were four full words, i would
      // run from 0 to 4 and send five.
      for (std::size_t i = 0; i * MAX_WORD_BYTES <= MAX_SENTENCE_BYTES && pair.pour(word); ++i) {
      }
    });
    EXPECT_THROW(read_sentence(pair), Oversize);
    pair.stop_reading();
    writer.join();
  }
}

TEST(ApiParseRequest, PlacesEachKindOfWord) {
  struct Case {
    Sentence words;
    Request expected;
  };
  // The first word is the command whatever it looks like. Names end at the first equals sign after
  // the prefix, so "=comment=a=b" keeps "a=b" as its value. A repeated name, property list or tag
  // takes the last value, empty list items are dropped, and words of no known kind are ignored.
  const Case cases[] = {
      {{}, {}},
      {{"/ip/hotspot/user/print"}, {.command = "/ip/hotspot/user/print"}},
      {{"/c", "=name=ABC"}, {.command = "/c", .attrs = {{"name", "ABC"}}}},
      {{"/c", "=password="}, {.command = "/c", .attrs = {{"password", ""}}}},
      {{"/c", "=comment=a=b"}, {.command = "/c", .attrs = {{"comment", "a=b"}}}},
      {{"/c", "=flag"}, {.command = "/c", .attrs = {{"flag", ""}}}},
      {{"/c", "==x"}, {.command = "/c", .attrs = {{"", "x"}}}},
      {{"/c", "=name=A", "=name=B"}, {.command = "/c", .attrs = {{"name", "B"}}}},
      {{"/c", "=.proplist=.id,name,,limit-uptime"}, {.command = "/c", .proplist = {".id", "name", "limit-uptime"}}},
      {{"/c", "=.proplist="}, {.command = "/c"}},
      {{"/c", "=.proplist= a"}, {.command = "/c", .proplist = {" a"}}},
      {{"/c", "=.proplist=a", "=.proplist=b"}, {.command = "/c", .proplist = {"b"}}},
      {{"/c", "?name=abc"}, {.command = "/c", .queries = {{"name", "abc"}}}},
      {{"/c", "?name"}, {.command = "/c", .queries = {{"name", ""}}}},
      {{"/c", "?>name=1"}, {.command = "/c", .queries = {{">name", "1"}}}},
      {{"/c", ".tag=7"}, {.command = "/c", .tag = "7"}},
      {{"/c", ".tag=1", ".tag=2"}, {.command = "/c", .tag = "2"}},
      {{"/c", "=.tag=7"}, {.command = "/c", .attrs = {{".tag", "7"}}}},
      {{"/c", "/ip/hotspot/user/print", "name=x", ""}, {.command = "/c"}},
      {{"=name=x"}, {.command = "=name=x"}},
  };
  for (const auto& c : cases) {
    const Request got = parse_request(c.words);
    EXPECT_EQ(got, c.expected) << (c.words.size() > 1 ? c.words[1] : "(command only)");
  }
}

TEST(ApiUptime, ParsesCompactAndColonForms) {
  // A number without a known unit counts as seconds, so "1h30" is 3600 + 30, and "1.5h" is 1
  // second plus 5 hours, 18001. A minus sign is skipped in the compact form but counts in the
  // colon form, a malformed colon form gives 0, and overflow stops at INT64_MAX.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1h30m", 5400},   {"2d", 172800},
      {"5m", 300},       {"1w2d", 777600},
      {"1d0h5m", 86700}, {"90", 90},
      {"1h30", 3630},    {"1h 30m", 5400},
      {"1 h", 3600},     {"1H", 1},
      {"10x", 10},       {"1.5h", 18001},
      {"-5m", 300},      {"1:30", 90},
      {"1:00:00", 3600}, {"01:02:03", 3723},
      {"1: 30", 90},     {"1:", 0},
      {"1h:30m", 0},     {"-1:00", -60},
      {"", 0},           {"   ", 0},
      {"abc", 0},        {" 1h0m ", 3600},
      {"0m", 0},         {"99999999999999999999999h", INT64_MAX},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_uptime(text), seconds) << '"' << text << '"';
}

TEST(ApiUptime, FormatsWholeMinutesAndReadsBack) {
  // Hours are the largest unit, so a day is "24h0m". Seconds are cut off, not rounded: 3599 gives
  // "59m", which reads back as 3540.
  const std::pair<double, const char*> cases[] = {
      {0, "0m"},      {59, "0m"},     {60, "1m"},      {300, "5m"},      {3599, "59m"},
      {3600, "1h0m"}, {3660, "1h1m"}, {5400, "1h30m"}, {86400, "24h0m"}, {25 * 3600 + 61.7, "25h1m"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(format_uptime(seconds), text) << seconds;
    EXPECT_EQ(parse_uptime(text), static_cast<std::int64_t>(seconds) / 60 * 60) << text;
  }
}

}  // namespace
}  // namespace quillet::quillet_api
