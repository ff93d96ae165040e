/*
 * Tests the coin service mostly as a whole: run_service runs on a second thread against a GPIO
 * chip in memory, the tests inject edges and send socket commands, then check log lines,
 * coin_events rows, line levels and the exit status. Signals go to the test process itself, which
 * the service's signal watch picks up. The fixture pins the wall clock at 1700000000, so row times
 * are exact. Two cases start the real program instead, and the closing ones call the settings,
 * role and logging functions directly.
 */
#include "coin/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include "coin/ipc_server.h"
#include "coin/pulse_journal.h"
#include "coin_link/coin_link.h"
#include "gpio/memory_chip.h"
#include "hardware/hardware.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "running_program.h"
#include "platform/read_file.h"
#include "platform/text.h"
#include "sandbox.h"
#include "write_lock.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

using namespace quillet;
using namespace quillet::quillet_coin;
using quillet::state_db::init_db;
using namespace quillet::gpio;
namespace fs = std::filesystem;

extern char** environ;

namespace {

using quillet::testkit::wait_until;

// True once the process has its own handler for SIGTERM (SigCgt in
// /proc/<pid>/status), so a SIGTERM sent then cannot kill it outright.
bool catches_sigterm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  return false;
}

// Sets config rows before the service starts.
void set_config(const std::vector<std::pair<std::string, std::string>>& rows) {
  auto conn = init_db();
  // A key may already have a row from init_db, so the insert turns into an update of its value.
  for (const auto& [k, v] : rows)
    conn->execute("INSERT INTO config(key, value, updated_at) VALUES (?, ?, 1) "
                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  {k, v});
  conn->commit();
}

// Gives each row as "id:ts_unix:ts_monotonic_ns", for example "1:1700000000:5000000000". It reads
// through a connection of its own, so a row shows up once the service has committed it.
std::vector<std::string> coin_rows() {
  auto conn = db::open_db(true);
  std::vector<std::string> out;
  const auto result = conn->execute("SELECT id, ts_unix, ts_monotonic_ns FROM coin_events ORDER BY id");
  for (const auto& r : result.fetchall())
    out.push_back(*r["id"].as_text() + ":" + *r["ts_unix"].as_text() + ":" + *r["ts_monotonic_ns"].as_text());
  return out;
}

// A raw client of the coin socket.
int connect_coin_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and the last byte is left alone, so the path stays terminated.
  std::strncpy(addr.sun_path, SOCKET_PATH, sizeof addr.sun_path - 1);
  // Succeeds as soon as the socket listens; the connection then waits in the kernel's queue until
  // the service accepts it.
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

// Nothing more fits on the file system of dir (a tmpfs of the sandbox).
void fill_disk(const std::string& dir) {
  // Shrinking the file system to 8 MB keeps the filling short.
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, "size=8m"), 0) << std::strerror(errno);
  const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // Shows that the loop stopped for lack of space and not on some other write error.
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

// run_service on a thread of this process, its log in a file.
class Service {
 public:
  explicit Service(ChipOpener opener, SyncFile sync_journal = {})
      : log_path_(testkit::scratch_dir() + "/coin.log"), out_(log_path_) {
    result_ = std::async(std::launch::async, [this, opener, sync_journal] {
      // Captured on the service's thread around the whole run, so the error line that run_service
      // prints lands in err_.
      testing::internal::CaptureStderr();
      const int rc = run_service({.open_chip = opener, .log_out = &out_, .sync_journal = sync_journal});
      err_ = testing::internal::GetCapturedStderr();
      return rc;
    });
  }
  ~Service() {
    // The thread writes to out_ and err_, so it must end before they go. After exit_status the
    // future is no longer valid and there is nothing to wait for.
    if (result_.valid()) result_.wait();
    // Sets the logger up again without out_, which is about to be destroyed.
    logging::configure(logging::Level::Info);
  }

  // Messages without time stamps, "LEVEL message".
  std::vector<std::string> lines() const {
    // The file is read anew on each call, so a test can poll it while the service is still
    // writing.
    std::ifstream in(log_path_);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line.size() > 24 ? line.substr(24) : line);
    return out;
  }
  // Matches a whole message, level included, not a part of one.
  bool logged(const std::string& message) const {
    const auto l = lines();
    return std::find(l.begin(), l.end(), message) != l.end();
  }
  bool wait_logged(const std::string& message) const {
    return wait_until([&] { return logged(message); });
  }
  int exit_status() {
    // The limit reports a stop that takes too long; get() still waits for the thread after that.
    // Call this once per Service, since get() empties the future.
    EXPECT_EQ(result_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return result_.get();
  }
  // Filled just before the thread returns, so read it after exit_status.
  const std::string& err() const { return err_; }

 private:
  std::string log_path_;
  std::ofstream out_;
  std::string err_;
  std::future<int> result_;
};

// The messages from the first that starts with prefix on.
std::vector<std::string> from(const std::vector<std::string>& lines, const std::string& prefix) {
  // Without a match this is the end, and the result is empty; callers that index into it check
  // that first.
  auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
  return std::vector<std::string>(it, lines.end());
}

class CoinService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Edge times come from the injected edges and not from this clock, so the debouncer still sees
    // time pass.
    clock::set_now_source([] { return std::int64_t{1700000000}; });
    // A level set by an earlier test would otherwise stay in the environment and change which
    // lines are logged.
    unsetenv("QUILLET_LOG_LEVEL");
  }
  void TearDown() override { clock::set_now_source({}); }
  // The test framework builds a new fixture object per test, so lines and recorded operations
  // start afresh.
  std::shared_ptr<MemoryGpio> chip = MemoryGpio::create();
};

}  // namespace

// Follows one vendo run from start to stop: edges become rows, the socket answers, the secrets
// stay out of the log, and the shutdown steps come in their order.
TEST_F(CoinService, VendoCountsEdgesServesTheSocketAndStopsInOrder) {
  // The rejected pulse is logged at debug level, which the default level would drop.
  setenv("QUILLET_LOG_LEVEL", "debug", 1);
  set_config({{"device_role", "vendo"}, {"owner_password_hash", "scrypt$secret"}, {"rosapi_pass", "hunter2"}});
  Service service(chip->opener());
  // Logged after the signal watch is in place, so the SIGTERM below finds a handler.
  ASSERT_TRUE(service.wait_logged("INFO watching for coin pulses on line 12 ..."));
  // The socket thread makes the socket in its own time, so the line above does not prove that it
  // exists.
  ASSERT_TRUE(wait_until([] { return fs::is_socket(SOCKET_PATH); }));

  const std::int64_t S = 1'000'000'000;
  // Against the accepted edge at 5.0 s, the one at 5.03 s is 30 ms away and is rejected, while 5.2
  // s is 200 ms away and is accepted.
  chip->inject_edge(12, 5 * S);
  chip->inject_edge(12, 5 * S + 30'000'000);  // inside the 80 ms gap
  chip->inject_edge(12, 5 * S + 200'000'000);
  chip->inject_edge(12, 6 * S, false);  // rising edges are no pulses
  ASSERT_TRUE(service.wait_logged("INFO coin pulse #2 (ts_unix=1700000000)"));
  // The rejected edge uses up no number: the ids are 1 and 2.
  EXPECT_EQ(coin_rows(), (std::vector<std::string>{"1:1700000000:5000000000", "2:1700000000:5200000000"}));

  coin_link::slot_on();
  EXPECT_EQ(chip->level(11), LineValue::Active);
  const auto status = coin_link::status();
  EXPECT_TRUE(status.slot_on);
  EXPECT_EQ(status.accepted, 2);
  EXPECT_EQ(status.rejected, 1);

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(service.exit_status(), 0);
  EXPECT_EQ(service.err(), "");
  // Removed by the socket thread as it ends (the service waits up to 2 s).
  EXPECT_TRUE(wait_until([] { return !fs::exists(SOCKET_PATH); }));
  EXPECT_FALSE(chip->held(11));
  EXPECT_FALSE(chip->held(12));
  EXPECT_EQ(chip->level(11), LineValue::Inactive);

  const auto lines = service.lines();
  ASSERT_FALSE(lines.empty());
  // The service runs inside the test process, so it logs the test's own PID.
  EXPECT_EQ(lines[0], "INFO quillet-coin starting (PID " + std::to_string(::getpid()) + ")");
  const auto config_line = from(lines, "INFO config: ");
  ASSERT_FALSE(config_line.empty());
  EXPECT_NE(config_line[0].find("'owner_password_hash': '***'"), std::string::npos) << config_line[0];
  EXPECT_NE(config_line[0].find("'rosapi_pass': '***'"), std::string::npos);
  EXPECT_NE(config_line[0].find("'coin_pulse_ms': '80'"), std::string::npos);
  // Looks for the values in the whole line, so a secret printed under another key would be found
  // too.
  EXPECT_EQ(config_line[0].find("hunter2"), std::string::npos);
  EXPECT_EQ(config_line[0].find("secret"), std::string::npos);
  EXPECT_EQ(config_line[1], "INFO device_role: vendo");
  EXPECT_EQ(config_line[2],
            "INFO gpio: chip=/dev/gpiochip0 pulse_line=12 slot_line=11 (active_high=True, currently OFF)");
  EXPECT_TRUE(service.logged("DEBUG rejected pulse: debounce (rejected=1)"));
  EXPECT_TRUE(service.logged("INFO coin pulse #1 (ts_unix=1700000000)"));
  // Compares the full tail of the log, so an extra or misplaced shutdown line fails the test.
  EXPECT_EQ(from(lines, "INFO received signal"),
            (std::vector<std::string>{"INFO received signal 15, shutting down",
                                      "INFO shutting down — accepted=2 rejected=1", "INFO slot power → OFF",
                                      "INFO quillet-coin stopped"}));
  const auto ops = chip->operations();
  // The slot is driven to 0 while the line is still held, and the chip is closed after both lines
  // are released.
  EXPECT_EQ(std::vector<std::string>(ops.end() - 4, ops.end()),
            (std::vector<std::string>{"set 11 0", "release 11", "release 12", "close"}));
}

TEST_F(CoinService, FailedInsertShutsDownAndExitsOne) {
  set_config({{"device_role", "vendo"}});
  Service service(chip->opener());
  ASSERT_TRUE(service.wait_logged("INFO watching for coin pulses on line 12 ..."));
  // The socket thread's own line comes before the shutdown lines.
  ASSERT_TRUE(service.wait_logged("INFO ipc: listening on /run/quillet/coin.sock"));
  {
    auto conn = db::open_db(false);
    // A missing table is an error that waiting cannot cure, unlike the busy database of the next
    // test.
    conn->execute("DROP TABLE coin_events");
    conn->commit();
  }
  chip->inject_edge(12, 5'000'000'000);
  // The failure is rethrown after the shutdown steps, which is why their lines still appear below.
  EXPECT_EQ(service.exit_status(), 1);
  EXPECT_NE(service.err().find("no such table: coin_events"), std::string::npos) << service.err();
  EXPECT_EQ(from(service.lines(), "INFO shutting down"),
            (std::vector<std::string>{"INFO shutting down — accepted=0 rejected=0", "INFO slot power → OFF",
                                      "INFO quillet-coin stopped"}));
  EXPECT_FALSE(chip->held(11));
  EXPECT_TRUE(wait_until([] { return !fs::exists(SOCKET_PATH); }));
}

TEST_F(CoinService, BusyDatabaseDelaysTheCoinInsteadOfLosingIt) {
  set_config({{"device_role", "vendo"}});
  Service service(chip->opener());
  ASSERT_TRUE(service.wait_logged("INFO watching for coin pulses on line 12 ..."));
  // Another writer holds the file past the 5 s busy wait of one attempt.
  // Another service holds the write lock.
  testkit::WriteLockElsewhere blocker;
  chip->inject_edge(12, 5'000'000'000);
  // The warning proves that at least one attempt failed under the lock, so the row can only come
  // from a later attempt.
  ASSERT_TRUE(wait_until([&] {
    const auto l = service.lines();
    return std::any_of(l.begin(), l.end(), [](const auto& x) { return x.starts_with("WARNING coin_events insert failed"); });
  }));
  blocker.release();
  ASSERT_TRUE(service.wait_logged("INFO coin pulse #1 (ts_unix=1700000000)"));
  // The row has the time stamp of the edge itself; the delay leaves no trace in it.
  EXPECT_EQ(coin_rows(), std::vector<std::string>{"1:1700000000:5000000000"});
  // SIGINT takes the same way out as SIGTERM and is logged with its own number, 2.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(service.exit_status(), 0);
  EXPECT_TRUE(service.logged("INFO received signal 2, shutting down"));
}

// The last coins come in while another writer holds the database past
// several busy waits: the pulse loop journals them at once, and the
// switch-off the portal sends before it counts answers only when their rows
// are in.
TEST_F(CoinService, ALockedDatabaseHoldsUpNeitherThePulseLoopNorTheCoinsOfASwitchOff) {
  set_config({{"device_role", "vendo"}});
  Service service(chip->opener());
  ASSERT_TRUE(service.wait_logged("INFO watching for coin pulses on line 12 ..."));
  ASSERT_TRUE(wait_until([] { return fs::is_socket(SOCKET_PATH); }));
  coin_link::slot_on();
  // Recorded while the database is free, so seq 1 is used up and the three coins below get 2 to 4.
  chip->inject_edge(12, 4'000'000'000);
  ASSERT_TRUE(service.wait_logged("INFO coin pulse #1 (ts_unix=1700000000)"));

  // Another service holds the write lock.
  testkit::WriteLockElsewhere blocker;
  const std::int64_t S = 1'000'000'000;
  // The gaps of 200 ms are wider than the 80 ms the debouncer asks for, so all three count.
  chip->inject_edge(12, 5 * S);
  chip->inject_edge(12, 5 * S + 200'000'000);
  chip->inject_edge(12, 5 * S + 400'000'000);
  // All three are read and journaled (the last is seq 4) while the first
  // of them waits for the database.
  ASSERT_TRUE(wait_until([] {
    // The journal can be missing or empty at the moment of the poll, which just means another try.
    const std::string journal = fs::exists(PULSE_JOURNAL_PATH) ? read_file(PULSE_JOURNAL_PATH) : "";
    return journal.ends_with("4 1700000000 5400000000\n");
  }));
  // The call blocks until the service answers, so it needs a thread of its own while the test goes
  // on.
  auto off = std::async(std::launch::async, [] { coin_link::slot_off(); });
  ASSERT_TRUE(wait_until([&] {
    const auto l = service.lines();
    return std::any_of(l.begin(), l.end(), [](const auto& x) { return x.starts_with("WARNING coin_events insert failed"); });
  }));
  // Still unanswered after a further 100 ms, because the lock keeps the rows out.
  EXPECT_EQ(off.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  blocker.release();
  off.get();
  // Checked without waiting: once the switch-off has answered, the rows must be there.
  EXPECT_EQ(coin_rows().size(), 4u);
  EXPECT_EQ(chip->level(11), LineValue::Inactive);
  EXPECT_EQ(coin_link::status().accepted, 4);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(service.exit_status(), 0);
}

// A coin acceptor pulses about every 100 ms, and the kernel keeps only 16
// edges for the loop to read: a journal sync that takes as long as an SD
// card's under load must not keep the loop from its next edge wait.
TEST_F(CoinService, ASlowJournalSyncLosesNoEdgeOfCoinsAtTheAcceptorsRate) {
  // 24 pulses arrive in about 2.4 s, so the limit per minute is raised out of their way.
  set_config({{"device_role", "vendo"}, {"max_coins_per_minute", "1000"}});
  const std::int64_t pulses = 24;
  const std::chrono::milliseconds pulse_gap(100);
  // Both rounds write to the same database, so the second expects 24 rows on top of the first 24.
  std::int64_t rows_before = 0;
  // A sync of 50 ms fits between two pulses. One of 2000 ms spans about 20 of them, more than the
  // 16 edges the kernel keeps, so a loop that waited for it would lose some.
  for (const std::chrono::milliseconds sync_time : {std::chrono::milliseconds(50), std::chrono::milliseconds(2000)}) {
    SCOPED_TRACE(sync_time.count());
    Service service(chip->opener(), [sync_time](int fd) {
      // The delay comes before a real fdatasync, so the journal still reaches the disk.
      std::this_thread::sleep_for(sync_time);
      return ::fdatasync(fd);
    });
    ASSERT_TRUE(service.wait_logged("INFO ipc: listening on /run/quillet/coin.sock"));
    coin_link::slot_on();
    for (std::int64_t i = 0; i < pulses; ++i) {
      // The acceptor's own pace.
      if (i > 0) std::this_thread::sleep_for(pulse_gap);
      // Real monotonic time gives gaps of about 100 ms, above the 80 ms limit, and keeps the
      // second round later than the first.
      chip->inject_edge(12, clock::monotonic().count());
    }
    // Its answer waits for the rows, so the counts below need no polling.
    EXPECT_NO_THROW(coin_link::slot_off());
    EXPECT_EQ(coin_link::status().accepted, pulses);
    EXPECT_EQ(static_cast<std::int64_t>(coin_rows().size()), rows_before + pulses);
    rows_before = static_cast<std::int64_t>(coin_rows().size());
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_EQ(service.exit_status(), 0);
  }
}

// The disk is full when three pulses come in one read: none can be
// journaled. No further coin may be taken: the slot goes off at once, one
// ERROR counts the pulses that were not saved, and the service exits so
// that it is restarted.
TEST_F(CoinService, PulsesThatCannotBeJournaledSwitchTheSlotOffAndEndTheService) {
  set_config({{"device_role", "vendo"}});
  Service service(chip->opener());
  ASSERT_TRUE(service.wait_logged("INFO ipc: listening on /run/quillet/coin.sock"));
  // Switched on first, so that the switch-off asserted below is a real change.
  coin_link::slot_on();
  // Done after the start, because opening the database and the journal needs space as well.
  fill_disk("/var/lib/quillet");
  const std::int64_t S = 1'000'000'000;
  // Handed over together, so one read returns all three and a single error line has to count them.
  chip->inject_edges(12, {5 * S, 5 * S + 200'000'000, 5 * S + 400'000'000});
  EXPECT_EQ(service.exit_status(), 1);
  // The text of the std::system_error from PulseJournal::append: the prefix with the path, then
  // the system's message for ENOSPC.
  const std::string error = "write /var/lib/quillet/coin-pulses.journal: No space left on device";
  EXPECT_NE(service.err().find(error), std::string::npos) << service.err();
  EXPECT_EQ(chip->level(11), LineValue::Inactive);
  const auto lines = service.lines();
  std::vector<std::string> errors;
  // Collects the errors in full, so one line per lost pulse would fail as well.
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(errors), [](const auto& l) { return l.starts_with("ERROR"); });
  EXPECT_EQ(errors, std::vector<std::string>{"ERROR coin journal: 3 accepted pulse(s) could not be saved (" + error +
                                             "); the slot is off"});
  // Off before the service starts to stop, not only when it releases the lines.
  const auto off = std::find(lines.begin(), lines.end(), "INFO slot power → OFF");
  const auto stopping = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("INFO shutting down"); });
  // A missing OFF line gives end(), which is not before anything, so that fails too.
  EXPECT_LT(off, stopping);
  EXPECT_FALSE(chip->held(11));
}

// Every Done switches the slot off, mostly with no coin on its way: the
// answer must not wait for the edge wait in progress to run out, nor a
// signal for it to end.
TEST_F(CoinService, ASwitchOffAndAStopWakeTheEdgeWaitInProgress) {
  set_config({{"device_role", "vendo"}});
  // With the usual 1 s limit a wait would end by itself and hide a missing wake; here nothing but
  // an edge or a wake ends it.
  chip->make_waits_endless();
  Service service(chip->opener());
  ASSERT_TRUE(service.wait_logged("INFO ipc: listening on /run/quillet/coin.sock"));
  coin_link::slot_on();
  // No coin is on its way, so the answer depends on the wake alone.
  EXPECT_NO_THROW(coin_link::slot_off());
  coin_link::slot_on();
  // Injected right before the switch-off, which must still pick the coin up and have its row
  // stored when it answers.
  chip->inject_edge(12, 5'000'000'000);
  EXPECT_NO_THROW(coin_link::slot_off());
  EXPECT_EQ(coin_rows().size(), 1u);
  // The loop is back in an endless wait, so the signal handler has to wake it as well.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(service.exit_status(), 0);
}

// A switch-off waits while its coins cannot be recorded. The portal gives
// "slot on" and "status" 2 s: they are answered meanwhile, not queued
// behind it to run after their caller gave up.
TEST_F(CoinService, CommandsAreAnsweredWhileASwitchOffWaitsForItsCoins) {
  set_config({{"device_role", "vendo"}});
  Service service(chip->opener());
  ASSERT_TRUE(service.wait_logged("INFO ipc: listening on /run/quillet/coin.sock"));
  coin_link::slot_on();
  // Another service holds the write lock.
  testkit::WriteLockElsewhere blocker;
  chip->inject_edge(12, 5'000'000'000);
  // An entry in the journal shows that the coin was accepted before the switch-off is sent; its
  // row cannot be written yet.
  ASSERT_TRUE(wait_until([] { return fs::exists(PULSE_JOURNAL_PATH) && !read_file(PULSE_JOURNAL_PATH).empty(); }));
  auto off = std::async(std::launch::async, [] { coin_link::slot_off(); });
  // The power goes off at once; only the answer is held back until the coin has its row.
  ASSERT_TRUE(wait_until([&] { return chip->level(11) == LineValue::Inactive; }));

  // The next customer starts.
  EXPECT_NO_THROW(coin_link::slot_on());
  // The outer check catches an exception from a status call that gets no answer, the inner one
  // checks the value.
  EXPECT_NO_THROW(EXPECT_TRUE(coin_link::status().slot_on));
  // A wait of 0 ms just asks for the state: the switch-off is still pending after both commands
  // were answered.
  EXPECT_EQ(off.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  blocker.release();
  // With the lock gone the row is written and the held answer arrives without an error.
  EXPECT_NO_THROW(off.get());
  EXPECT_EQ(coin_rows().size(), 1u);
  // The switch-off's late answer changes nothing.
  EXPECT_EQ(chip->level(11), LineValue::Active);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(service.exit_status(), 0);
}

// A client that sent "slot on" and gave up before the service got to it
// must not power the slot: nobody holds a session for it.
TEST_F(CoinService, ACommandWhoseClientHasGoneIsNotActedOn) {
  set_config({{"device_role", "vendo"}});
  Service service(chip->opener());
  ASSERT_TRUE(service.wait_logged("INFO ipc: listening on /run/quillet/coin.sock"));
  // A client that says nothing keeps the service in its 2 s read.
  const int silent = connect_coin_socket();
  const int gone = connect_coin_socket();
  // The kernel keeps the 8 bytes for the service even after the close. MSG_NOSIGNAL turns a broken
  // connection into an error instead of a SIGPIPE that would end the test.
  ASSERT_EQ(::send(gone, "slot on\n", 8, MSG_NOSIGNAL), 8);
  ::close(gone);
  // Marks the end of the silent client's turn, after which the abandoned command is taken up.
  ASSERT_TRUE(service.wait_logged("WARNING ipc handler error: timed out"));
  ::close(silent);
  // Served after the one that went.
  EXPECT_FALSE(coin_link::status().slot_on);
  EXPECT_EQ(chip->level(11), LineValue::Inactive);
  // No polling needed: the status answer above came after this line was logged.
  EXPECT_TRUE(service.logged("WARNING ipc: client gone before its command ran: 'slot on'"));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(service.exit_status(), 0);
}

TEST_F(CoinService, ServerRoleIdlesWithoutSocketOrGpio) {
  // The role is stripped and lower-cased before it is compared, so this counts as "server".
  set_config({{"device_role", "  SERVER \n"}});
  Service service(chip->opener());
  ASSERT_TRUE(service.wait_logged("INFO device_role: server"));
  // The role is logged before the idle wait installs its handler; a SIGTERM sent in between would
  // kill the whole test run.
  ASSERT_TRUE(wait_until([] { return catches_sigterm(::getpid()); }));
  EXPECT_FALSE(fs::exists(SOCKET_PATH));
  // The role is decided before a chip is opened, so not even an open is recorded.
  EXPECT_TRUE(chip->operations().empty());
  try {
    coin_link::status();
    // Reached only if the call returned, which would mean that something listens on the socket.
    ADD_FAILURE() << "answered";
  } catch (const coin_link::CoinLinkError& e) {
    EXPECT_EQ(std::string(e.what()), "coin socket not found at /run/quillet/coin.sock: No such file or directory");
  }
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(service.exit_status(), 0);
  EXPECT_EQ(from(service.lines(), "INFO device_role"),
            (std::vector<std::string>{
                "INFO device_role: server",
                "INFO device_role=server — this device has no coin slot; quillet-coin is idling (no GPIO claimed, no "
                "coin counting, no IPC socket). Coins on a server come from the ESP sub-vendos.",
                "INFO received signal 15, shutting down (server/idle mode)",
                "INFO quillet-coin stopped (was idle in server mode)"}));
}

// Each case breaks one start-up step. run_service must turn the exception into status 1 and an
// error on stderr, without entering the shutdown path of the pulse loop.
TEST_F(CoinService, FatalStartUpsExitOneWithTheErrorOnStandardError) {
  struct Case {
    const char* name;
    const char* log_level;
    std::vector<std::pair<std::string, std::string>> config;
    const char* chip_path;
    const char* error;
    // False for the bad log levels: the logger is set up before the first line is written, so a
    // refused level leaves the log empty.
    bool logs_start;
  };
  const std::vector<Case> cases = {
      {"bad log level", "verbose", {}, "/dev/gpiochip0", "Unknown level: 'VERBOSE'", false},
      {"empty log level", "", {}, "/dev/gpiochip0", "Unknown level: ''", false},
      {"fractional coin_pulse_ms", "INFO", {{"coin_pulse_ms", "80.5"}}, "/dev/gpiochip0",
       "setting coin_pulse_ms is not an integer: '80.5'", true},
      {"empty max_coins_per_minute", "INFO", {{"max_coins_per_minute", ""}}, "/dev/gpiochip0",
       "setting max_coins_per_minute is not an integer: ''", true},
      {"missing chip", "INFO", {{"gpiochip", "/dev/gpiochip9"}}, "/dev/gpiochip0",
       "cannot open GPIO chip /dev/gpiochip9: No such file or directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("QUILLET_LOG_LEVEL", c.log_level, 1);
    auto rows = c.config;
    // With the server role the service would go idle and never read the pulse settings or open the
    // chip.
    rows.emplace_back("device_role", "vendo");
    set_config(rows);
    // The chip in memory exists at /dev/gpiochip0, so the case that sets /dev/gpiochip9 finds
    // nothing to open.
    auto case_chip = MemoryGpio::create(c.chip_path);
    Service service(case_chip->opener());
    EXPECT_EQ(service.exit_status(), 1);
    EXPECT_NE(service.err().find(c.error), std::string::npos) << service.err();
    const auto lines = service.lines();
    EXPECT_EQ(!lines.empty() && lines[0].starts_with("INFO quillet-coin starting"), c.logs_start);
    // No shutdown step runs: not even the slot is switched.
    EXPECT_TRUE(from(lines, "INFO shutting down").empty());
    // The whole log is searched, since a switch of the slot could be logged before a shutdown
    // line.
    for (const auto& line : lines) EXPECT_EQ(line.find("slot power"), std::string::npos) << line;
    EXPECT_FALSE(case_chip->held(11));
    // Restore the seeds for the next case.
    auto conn = db::open_db(false);
    // Values such as "80.5" would otherwise stay and make the next case fail for the wrong reason.
    conn->execute("DELETE FROM config");
    conn->commit();
  }
}

// Goes through main itself, which the tests on a thread bypass, and checks the exit status as a
// parent process sees it.
TEST_F(CoinService, RealProgramInServerRoleStopsOnSigterm) {
  set_config({{"device_role", "server"}});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out_path = testkit::scratch_dir() + "/program.out";
  // Puts the file in place of the child's standard output, where the log goes when no stream is
  // given.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string program = testkit::build_path(QUILLET_COIN_PROGRAM);
  // The argument array wants non-const pointers; the string outlives the call.
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  const auto read_out = [&] {
    std::ifstream in(out_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  ASSERT_TRUE(wait_until([&] { return read_out().find("ESP sub-vendos.") != std::string::npos; }));
  // The idle line is logged before the handler exists, so seeing it is not enough to send the
  // signal.
  ASSERT_TRUE(wait_until([&] { return catches_sigterm(pid); }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Tells a normal exit from a death by the signal, which would leave no exit status to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string out = read_out();
  EXPECT_NE(out.find("INFO received signal 15, shutting down (server/idle mode)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO quillet-coin stopped (was idle in server mode)\n"), std::string::npos) << out;
}

TEST_F(CoinService, RealProgramRefusesABadLogLevelBeforeItsFirstLine) {
  // The name is upper-cased before it is looked up, hence 'LOUD' in the message.
  setenv("QUILLET_LOG_LEVEL", "loud", 1);
  const auto result = command::run({testkit::build_path(QUILLET_COIN_PROGRAM)}, std::chrono::seconds(10));
  EXPECT_EQ(result.exit_code, 1);
  // The level is refused before the start line and before the database is opened, so standard
  // output stays empty.
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("Unknown level: 'LOUD'"), std::string::npos) << result.err;
}

TEST(CoinServiceParts, LogLevelNamesAreUpperCasedWithTheirAliases) {
  struct Case {
    const char* env;  // nullptr: unset
    std::optional<logging::Level> level;  // absent: refused
  };
  // Case does not matter, but spaces do: " info" is refused, unlike a padded role. Numbers such as
  // "20" are no names, and an empty value is not the same as an unset one.
  const std::vector<Case> cases = {
      {nullptr, logging::Level::Info},      {"debug", logging::Level::Debug},
      {"Warning", logging::Level::Warning}, {"warn", logging::Level::Warning},
      {"ERROR", logging::Level::Error},     {"critical", logging::Level::Critical},
      {"fatal", logging::Level::Critical},  {"notset", logging::Level::Debug},
      {"", std::nullopt},                   {" info", std::nullopt},
      {"verbose", std::nullopt},            {"20", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "<unset>");
    if (c.env) {
      setenv("QUILLET_LOG_LEVEL", c.env, 1);
    } else {
      unsetenv("QUILLET_LOG_LEVEL");
    }
    // Starts each case from a known level, so that one left by the case before cannot pass for a
    // result.
    logging::configure(logging::Level::Critical);
    if (c.level) {
      setup_logging();
      EXPECT_EQ(logging::current_level(), *c.level);
    } else {
      EXPECT_THROW(setup_logging(), std::invalid_argument);
    }
  }
  // The environment and the logger are shared by the whole test process, so both are put back.
  unsetenv("QUILLET_LOG_LEVEL");
  logging::configure(logging::Level::Info);
}

TEST(CoinServiceParts, IntegerSettingsAreWholeDecimalNumbers) {
  struct Case {
    const char* text;
    std::optional<long long> value;  // absent: refused
  };
  // Surrounding white space, a sign and single underscores between digits are accepted; a
  // fraction, an inner space or a hex prefix is not. A number too large for 64 bits is held at the
  // maximum instead of being refused.
  const std::vector<Case> cases = {
      {"80", 80},   {" 80 \n", 80}, {"+5", 5},          {"-3", -3},
      {"8_0", 80},  {"80.5", {}},    {"", {}},           {"8 0", {}},
      {"0x50", {}}, {"eighty", {}},  {"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Config cfg = {{"coin_pulse_ms", c.text}};
    if (c.value) {
      EXPECT_EQ(config_int(cfg, "coin_pulse_ms"), *c.value);
    } else {
      try {
        config_int(cfg, "coin_pulse_ms");
        ADD_FAILURE() << "read";
      } catch (const ConfigError& e) {
        // The message quotes the text as it was stored, white space included, so a bad setting can
        // be recognised.
        EXPECT_EQ(std::string(e.what()), "setting coin_pulse_ms is not an integer: " + text::quote(c.text));
      }
    }
  }
  try {
    // An absent key gets a message of its own, different from the one for an empty value.
    config_int({}, "max_coins_per_minute");
    ADD_FAILURE() << "read";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "missing setting 'max_coins_per_minute'");
  }
}

TEST(CoinServiceParts, RoleComesFromTheSettingOrTheBoardDefault) {
  // Asked once from the hardware, so the expected fallback fits whatever board runs the test.
  const std::string board_default = hardware::default_role();
  struct Case {
    Config cfg;
    std::string role;
  };
  // An unknown, an empty and an absent role all lead to the board's default; the service does not
  // refuse to start over them.
  const std::vector<Case> cases = {
      {{{"device_role", "vendo"}}, "vendo"},
      {{{"device_role", "server"}}, "server"},
      {{{"device_role", "  SERVER \n"}}, "server"},
      {{{"device_role", "Vendo"}}, "vendo"},
      {{{"device_role", "kiosk"}}, board_default},
      {{{"device_role", ""}}, board_default},
      {{{"gpiochip", "/dev/gpiochip0"}}, board_default},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.cfg));
    EXPECT_EQ(_resolve_role(c.cfg), c.role);
  }
}

TEST(CoinServiceParts, ConfigLineMasksSecretValues) {
  // "vendo_bypass" contains "pass" but not as a word of its own, so its value is shown. The single
  // quote in "it's" makes the rendered value switch to double quotes.
  const Config cfg = {{"gpiochip", "/dev/gpiochip0"},    {"owner_password_hash", "scrypt$abc"},
                      {"rosapi_pass", "hunter2"},         {"wan_pppoe_password", "pw"},
                      {"vendo_bypass", "False"},          {"portal_title", "it's"}};
  EXPECT_EQ(render_config(cfg),
            "{'gpiochip': '/dev/gpiochip0', 'owner_password_hash': '***', 'rosapi_pass': '***', "
            "'wan_pppoe_password': '***', 'vendo_bypass': 'False', 'portal_title': \"it's\"}");
}
