#include "coin/ipc_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "gpio/memory_chip.h"
#include "log_capture.h"
#include "running_program.h"

using namespace quillet;
using namespace quillet::quillet_coin;
using namespace quillet::gpio;
namespace fs = std::filesystem;

namespace {

int connect_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, SOCKET_PATH, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes the connection.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// One exchange with raw bytes; the write side is shut so that an empty
// request reaches the server as an empty read.
std::string exchange(const std::string& request) {
  const int fd = connect_socket();
  if (fd < 0) return "<connect failed>";
  if (!request.empty()) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply = read_all(fd);
  ::close(fd);
  return reply;
}

using quillet::testkit::wait_until;

Config gpio_config() {
  return {{"gpiochip", "/dev/gpiochip0"}, {"pulse_line", "12"}, {"slot_power_line", "11"}, {"slot_power_active_high", "1"}};
}

class IpcServerTest : public ::testing::Test {
 protected:
  void start() {
    server = IpcServer::create(gpio, stats, settle);
    server->start();
    ASSERT_TRUE(wait_until([] { return fs::is_socket(SOCKET_PATH); }));
  }
  void stop() {
    server->shutdown_flag.set();
    ASSERT_TRUE(server->join(std::chrono::seconds(5)));
  }
  void TearDown() override {
    if (server) stop();
  }

  testkit::LogCapture logs{logging::Level::Debug};
  std::shared_ptr<MemoryGpio> chip = MemoryGpio::create();
  std::shared_ptr<GpioManager> gpio = std::make_shared<GpioManager>(gpio_config(), chip->opener());
  std::shared_ptr<Stats> stats = std::make_shared<Stats>();
  // What the recorder answers after a switch-off; how often it was asked.
  std::atomic<bool> recorded{true};
  std::atomic<int> settles{0};
  // While set, a switch-off waits for its coins.
  std::atomic<bool> coins_on_their_way{false};
  SettleAccepted settle = [this] {
    ++settles;
    while (coins_on_their_way) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return recorded.load();
  };
  std::shared_ptr<IpcServer> server;
};

}  // namespace

TEST_F(IpcServerTest, RepliesWithExactBytes) {
  start();
  struct Case {
    std::string request;
    std::string reply;
    LineValue slot_level_after;
  };
  const std::string long_status = "status" + std::string(1018, ' ') + "xyz";
  const std::vector<Case> cases = {
      {"status\n", "{\"slot_on\": false, \"accepted\": 0, \"rejected\": 0}\n", LineValue::Inactive},
      {"slot on\n", "ok\n", LineValue::Active},
      {"status", "{\"slot_on\": true, \"accepted\": 0, \"rejected\": 0}\n", LineValue::Active},
      {"slot on\n", "ok\n", LineValue::Active},
      {"  SLOT OFF\r\n", "ok\n", LineValue::Inactive},
      {"Slot On", "ok\n", LineValue::Active},
      {"\tslot off \n", "ok\n", LineValue::Inactive},
      {"STATUS\r\n", "{\"slot_on\": false, \"accepted\": 0, \"rejected\": 0}\n", LineValue::Inactive},
      {"slot  on\n", "err unknown command\n", LineValue::Inactive},
      {"slot on\nstatus\n", "err unknown command\n", LineValue::Inactive},
      {"slot\xff on", "err unknown command\n", LineValue::Inactive},
      {"\xc3\x28", "err unknown command\n", LineValue::Inactive},
      {"", "err unknown command\n", LineValue::Inactive},
      {"reboot\n", "err unknown command\n", LineValue::Inactive},
      // Only the first 1024 bytes are read: "status" and blanks.
      {long_status, "{\"slot_on\": false, \"accepted\": 0, \"rejected\": 0}\n", LineValue::Inactive},
      {std::string(1030, 'x'), "err unknown command\n", LineValue::Inactive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.request.substr(0, 40)));
    EXPECT_EQ(exchange(c.request), c.reply);
    EXPECT_EQ(chip->level(11), c.slot_level_after);
  }
  stats->accepted = 3;
  stats->rejected = 12;
  EXPECT_EQ(exchange("status\n"), "{\"slot_on\": false, \"accepted\": 3, \"rejected\": 12}\n");
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("ipc handler error"), std::string::npos) << line;
}

TEST_F(IpcServerTest, SlotOffAnswersOnlyOnceTheCoinsBeforeItAreRecorded) {
  start();
  EXPECT_EQ(exchange("slot on\n"), "ok\n");
  EXPECT_EQ(exchange("status\n"), "{\"slot_on\": true, \"accepted\": 0, \"rejected\": 0}\n");
  EXPECT_EQ(settles, 0);
  EXPECT_EQ(exchange("slot off\n"), "ok\n");
  EXPECT_EQ(settles, 1);
  EXPECT_FALSE(logs.contains("not all recorded"));

  recorded = false;
  EXPECT_EQ(exchange("slot on\n"), "ok\n");
  EXPECT_EQ(exchange("slot off\n"), "err coins not recorded\n");
  // The slot is off all the same; only the answer tells the coins are late.
  EXPECT_EQ(chip->level(11), LineValue::Inactive);
  EXPECT_EQ(settles, 2);
  EXPECT_TRUE(logs.contains("WARNING slot off: coins accepted before it are not all recorded yet"));
}

TEST_F(IpcServerTest, HandleFoldsAndLogsTheCommand) {
  server = IpcServer::create(gpio, stats, settle);
  EXPECT_EQ(server->handle("  Slot ON\n"), "ok");
  EXPECT_EQ(server->handle("bad\x01"), "err unknown command");
  const auto lines = logs.lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"DEBUG ipc command: 'slot on'", "INFO slot power → ON",
                                      "DEBUG ipc command: 'bad\\x01'"}));
  server.reset();
}

TEST_F(IpcServerTest, SocketFileModeStaleFileAndRemovalAtStop) {
  fs::create_directories(RUN_DIR);
  std::ofstream(SOCKET_PATH) << "stale";
  start();
  struct stat st {};
  ASSERT_EQ(::stat(SOCKET_PATH, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(exchange("slot on\n"), "ok\n");
  stop();
  server.reset();
  EXPECT_FALSE(fs::exists(SOCKET_PATH));
  EXPECT_EQ(connect_socket(), -1);
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO ipc: listening on /run/quillet/coin.sock"), lines.end());
}

TEST_F(IpcServerTest, SilentClientTimesOutAndAGoneClientsCommandIsNotActedOn) {
  start();
  // The silent client holds the server in its 2 s read; meanwhile the
  // second client sends and leaves before the server gets to it.
  const int silent = connect_socket();
  ASSERT_GE(silent, 0);
  const int leaver = connect_socket();
  ASSERT_GE(leaver, 0);
  ASSERT_EQ(::send(leaver, "Slot On\n", 8, 0), 8);
  ::close(leaver);
  EXPECT_EQ(read_all(silent), "");
  ::close(silent);
  ASSERT_TRUE(wait_until([&] { return logs.contains("client gone"); }));
  EXPECT_EQ(chip->level(11), LineValue::Inactive);
  EXPECT_TRUE(logs.contains("WARNING ipc: client gone before its command ran: 'slot on'"));

  // One that leaves while its switch-off waits for the coins meets a closed
  // peer when the answer comes: an ordinary error.
  coins_on_their_way = true;
  const int off = connect_socket();
  ASSERT_GE(off, 0);
  ASSERT_EQ(::send(off, "slot off\n", 9, 0), 9);
  ASSERT_TRUE(wait_until([&] { return settles == 1; }));
  ::close(off);
  coins_on_their_way = false;
  ASSERT_TRUE(wait_until([&] { return logs.contains("Broken pipe"); }));
  std::vector<std::string> errors;
  for (const auto& line : logs.lines())
    if (line.find("ipc handler error") != std::string::npos) errors.push_back(line);
  EXPECT_EQ(errors, (std::vector<std::string>{"WARNING ipc handler error: timed out",
                                              "WARNING ipc handler error: Broken pipe"}));
  // Still serving.
  EXPECT_EQ(exchange("slot on\n"), "ok\n");
}

// A switch-off waiting for its coins holds up no other command; its own
// answer comes once they are recorded.
TEST_F(IpcServerTest, CommandsAreServedWhileASwitchOffWaits) {
  start();
  EXPECT_EQ(exchange("slot on\n"), "ok\n");
  coins_on_their_way = true;
  const int off = connect_socket();
  ASSERT_GE(off, 0);
  ASSERT_EQ(::send(off, "slot off\n", 9, 0), 9);
  ASSERT_TRUE(wait_until([&] { return settles == 1; }));
  EXPECT_EQ(exchange("status\n"), "{\"slot_on\": false, \"accepted\": 0, \"rejected\": 0}\n");
  EXPECT_EQ(exchange("slot on\n"), "ok\n");
  EXPECT_EQ(exchange("nonsense\n"), "err unknown command\n");
  coins_on_their_way = false;
  EXPECT_EQ(read_all(off), "ok\n");
  ::close(off);
  EXPECT_EQ(chip->level(11), LineValue::Active);
}

TEST_F(IpcServerTest, FailingGpioGivesNoReplyAndLateSlotCallsDoNothing) {
  start();
  chip->fail_next_set("line gone");
  EXPECT_EQ(exchange("slot on\n"), "");
  EXPECT_TRUE(logs.contains("WARNING ipc handler error: line gone"));
  // The service released the lines while the socket thread still runs.
  gpio->close();
  const auto ops = chip->operations();
  EXPECT_EQ(exchange("slot on\n"), "ok\n");
  EXPECT_EQ(exchange("status\n"), "{\"slot_on\": false, \"accepted\": 0, \"rejected\": 0}\n");
  EXPECT_EQ(chip->operations(), ops);
}

TEST_F(IpcServerTest, PreparationFailureEndsOnlyTheThread) {
  // An entry that cannot be removed stands at the socket path.
  fs::create_directories(std::string(SOCKET_PATH) + "/busy");
  testing::internal::CaptureStderr();
  server = IpcServer::create(gpio, stats, settle);
  server->start();
  ASSERT_TRUE(server->join(std::chrono::seconds(5)));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ipc-server: remove /run/quillet/coin.sock"), std::string::npos) << err;
  EXPECT_FALSE(logs.contains("ipc: listening"));
  server.reset();
}

TEST_F(IpcServerTest, BusyThreadDoesNotHoldUpTheStopAndEndsOnItsOwn) {
  start();
  const int silent = connect_socket();
  ASSERT_GE(silent, 0);
  // Let the server take the connection into its 2 s read before the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server->shutdown_flag.set();
  EXPECT_FALSE(server->join(std::chrono::milliseconds(50)));
  server.reset();
  // Abandoned, the thread still finishes: the read times out, the loop sees
  // the flag, and the socket file goes.
  EXPECT_TRUE(wait_until([] { return !fs::exists(SOCKET_PATH); }));
  EXPECT_TRUE(logs.contains("WARNING ipc handler error: timed out"));
  ::close(silent);
}
