/*
 * Runs the sqlite3 shell on a second thread to hold a write transaction, steered through two files
 * in a scratch directory: the shell creates held once it is inside the transaction, and release()
 * creates go to make it commit.
 */
#include "write_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/db.h"
#include "sandbox.h"

namespace quillet::testkit {

WriteLockElsewhere::WriteLockElsewhere(std::chrono::milliseconds hold, const std::string& meanwhile) {
  static int count = 0;
  dir_ = scratch_dir() + "/write-lock-" + std::to_string(++count);
  std::filesystem::create_directories(dir_);
  const std::string go = dir_ + "/go";
  // Waits for go, or until hold has passed on the clock, in steps of 50 ms
  // (a loaded machine makes each step take longer).
  const std::string now_ms = "$(($(date +%s%N)/1000000))";
  // IMMEDIATE takes the write lock at once; a plain BEGIN would leave it until the first write.
  command::Argv argv{"sqlite3", db::STATE_DB_PATH, ".timeout 60000", "BEGIN IMMEDIATE"};
  if (!meanwhile.empty()) argv.push_back(meanwhile);
  argv.push_back(".shell end=$((" + now_ms + "+" + std::to_string(hold.count()) + ")); touch " + dir_ +
                 "/held; while [ ! -e " + go + " ] && [ " + now_ms + " -lt $end ]; do sleep 0.05; done");
  argv.push_back("COMMIT");
  holder_ = std::thread([this, argv] {
    result_ = command::run(argv, std::chrono::hours(2));
    ended_ = true;
  });
  while (!std::filesystem::exists(dir_ + "/held")) {
    // A shell that ended early may never create held, so without this the wait could go on
    // forever.
    if (ended_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void WriteLockElsewhere::release() {
  // The destructor calls this too, so after an explicit release there is nothing left to join.
  if (!holder_.joinable()) return;
  std::ofstream(dir_ + "/go").put('\n');
  holder_.join();
  EXPECT_TRUE(result_ && result_->ok()) << (result_ ? result_->err : "sqlite3 did not run");
}

WriteLockElsewhere::~WriteLockElsewhere() { release(); }

}  // namespace quillet::testkit
