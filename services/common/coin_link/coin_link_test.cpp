/*
 * Runs the coin link client against real Unix sockets bound at COIN_SOCKET, with threads of the
 * test process playing the daemon. FakeDaemon serves the normal exchanges, bound_socket alone sets
 * up the broken ones, and error_of turns a thrown CoinLinkError into text to compare. The socket
 * path is shared by the tests, so they cannot run side by side on one file system. The last test
 * covers the UTF-8 decoder without a socket.
 */
#include "coin_link/coin_link.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>

#include <filesystem>
#include <thread>

#include "coin_link/utf8.h"

using namespace quillet::coin_link;
namespace fs = std::filesystem;

namespace {

// Binds without listening, so that a caller can choose a stale, a silent or an answering socket.
// The old file goes first because bind fails on a path that exists. The caller owns the
// descriptor.
int bound_socket() {
  fs::create_directories(fs::path(COIN_SOCKET).parent_path());
  fs::remove(COIN_SOCKET);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, COIN_SOCKET, sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// A daemon that answers every connection with reply (or closes without one
// when reply is empty) and records what it was sent.
class FakeDaemon {
 public:
  // Listening starts before the thread does, so a client that connects right after construction
  // waits in the backlog instead of being refused. The thread starts in the body, once all the
  // members it uses are built.
  explicit FakeDaemon(std::string reply) : reply_(std::move(reply)), fd_(bound_socket()) {
    ::listen(fd_, 5);
    thread_ = std::thread([this] {
      while (true) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        char buffer[1024];
        const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
        if (n > 0) {
          // Stored before the reply is sent or the connection closed, so a client call that has
          // returned with its reply can rely on received() showing that command.
          std::lock_guard lock(mutex_);
          received_.assign(buffer, static_cast<std::size_t>(n));
        }
        if (!reply_.empty()) ::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(conn);
      }
    });
  }
  // The shutdown makes the blocked accept fail, which ends the thread's loop. The descriptor is
  // closed only after the join, so the thread never calls accept on a number that was given out
  // again.
  ~FakeDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::string reply_;
  int fd_;
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// Only CoinLinkError is caught; any other exception type escapes and fails the test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const CoinLinkError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(CoinLink, SlotCommandsAcceptOnlyOk) {
  struct Case {
    std::string reply;
    std::string on_error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"ok\n", ""},
      {"  ok \r\n", ""},
      {"ok", ""},
      {"OK\n", "unexpected response to 'slot on': 'OK'"},
      {"", "unexpected response to 'slot on': ''"},
      {"err unknown command\n", "unexpected response to 'slot on': 'err unknown command'"},
      {"it's\n", "unexpected response to 'slot on': \"it's\""},
      {"o\xffk\n", "unexpected response to 'slot on': 'o\xef\xbf\xbdk'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reply));
    FakeDaemon daemon(c.reply);
    EXPECT_EQ(error_of(slot_on), c.on_error.empty() ? "<no error>" : c.on_error);
    EXPECT_EQ(daemon.received(), "slot on\n");
    // The same reply is tried with both commands, so the expected text differs only in the quoted
    // command; 9 is the length of 'slot on' with its quotes.
    std::string off_error = c.on_error;
    if (!off_error.empty()) off_error.replace(off_error.find("'slot on'"), 9, "'slot off'");
    EXPECT_EQ(error_of(slot_off), off_error.empty() ? "<no error>" : off_error);
    EXPECT_EQ(daemon.received(), "slot off\n");
  }
}

TEST(CoinLink, StatusParsesTheObjectOrNamesTheReply) {
  {
    FakeDaemon daemon("{\"slot_on\": true, \"accepted\": 7, \"rejected\": 2}\n");
    const auto s = status();
    EXPECT_EQ(daemon.received(), "status\n");
    EXPECT_TRUE(s.slot_on);
    EXPECT_EQ(s.accepted, 7);
    EXPECT_EQ(s.rejected, 2);
  }
  {
    FakeDaemon daemon("{\"rejected\": 0, \"slot_on\": false, \"accepted\": 12}");
    const auto s = status();
    EXPECT_FALSE(s.slot_on);
    EXPECT_EQ(s.accepted, 12);
    EXPECT_EQ(s.rejected, 0);
  }
  // Valid JSON as a whole, but longer than one receive: the cut at 4096 bytes falls inside the pad
  // string, so parsing fails.
  const std::string long_reply = "{\"slot_on\": false, \"accepted\": 1, \"rejected\": 0, \"pad\": \"" +
                                 std::string(5000, 'x') + "\"}";
  struct Case {
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "could not parse status JSON: ''"},
      {"err unknown command\n", "could not parse status JSON: 'err unknown command'"},
      {"[1, 2]", "could not parse status JSON: '[1, 2]'"},
      {"{\"slot_on\": \"yes\", \"accepted\": 1, \"rejected\": 0}",
       "could not parse status JSON: '{\"slot_on\": \"yes\", \"accepted\": 1, \"rejected\": 0}'"},
      // Only the first 4096 bytes are read.
      {long_reply, "could not parse status JSON: '" + long_reply.substr(0, 4096) + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reply.substr(0, 40)));
    FakeDaemon daemon(c.reply);
    EXPECT_EQ(error_of([] { status(); }), c.error);
  }
}

TEST(CoinLink, UnreachableDaemonErrors) {
  // Without the file, connect fails with ENOENT, which has a message of its own.
  fs::remove(COIN_SOCKET);
  const std::string missing = "coin socket not found at /run/quillet/coin.sock: No such file or directory";
  EXPECT_EQ(error_of(slot_on), missing);
  EXPECT_EQ(error_of(slot_off), missing);
  EXPECT_EQ(error_of([] { status(); }), missing);

  // A socket file whose daemon is gone.
  const int stale = bound_socket();
  ::close(stale);
  EXPECT_EQ(error_of(slot_on), "coin daemon refused connection: Connection refused");

  // A daemon that takes the connection and never answers.
  const int silent = bound_socket();
  ::listen(silent, 5);
  // The kernel completes the connect through the backlog without an accept, and the short command
  // fits the socket buffer, so it is the receive that runs out after 0.2 s.
  EXPECT_EQ(error_of([] { _send("status", 0.2); }), "coin daemon timed out: timed out");
  ::close(silent);
}

TEST(CoinLink, SocketThatCannotBeMadeIsACoinLinkError) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own while the limit is 0";
#endif
  FakeDaemon daemon("ok\n");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  rlimit none = saved;
  none.rlim_cur = 0;  // no new descriptor at all
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const std::string error = error_of(slot_on);
  // Restored before the result is checked, so that reporting a failure can open files again.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(error, "coin link error: Too many open files");
}

TEST(CoinLink, DaemonClosingEarlyIsAnErrorNotASignal) {
  // Closes every connection at once: the send either lands before the close
  // (empty reply) or meets the closed peer (broken pipe), never a SIGPIPE.
  const int fd = bound_socket();
  ::listen(fd, 5);
  std::thread closer([fd] {
    while (true) {
      const int conn = ::accept(fd, nullptr, nullptr);
      if (conn < 0) return;
      ::close(conn);
    }
  });
  // Which side wins the race varies from run to run, so many rounds give both outcomes a chance.
  for (int i = 0; i < 50; ++i) {
    const std::string error = error_of(slot_on);
    // The prefix also covers a connection reset, which the receive can meet when the peer closes
    // with the command still unread.
    EXPECT_TRUE(error == "unexpected response to 'slot on': ''" || error.starts_with("coin link error: ")) << error;
  }
  ::shutdown(fd, SHUT_RDWR);
  closer.join();
  ::close(fd);
}

TEST(CoinLink, Utf8DecodingReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xef\xbf\xbd";
  // In the four-byte case above U+10FFFF, F4 does not allow 90 as its second byte, so F4 is
  // replaced alone; 90, 80 and 80 cannot start a sequence and add one replacement each.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", R},
      {"a\xc3", "a" + R},
      {"\xe2\x82", R},                  // truncated three-byte sequence: one replacement
      {"\xe2\x82x", R + "x"},
      {"\xed\xa0\x80", R + R + R},      // surrogate: every byte on its own
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xc0\xaf", R + R},               // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
}
