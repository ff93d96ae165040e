#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillet::testkit {

// The coin service as its one client sees it: "/run/quillet/coin.sock"
// answering "slot on", "slot off" and "status" with the service's lines.
// Every command is recorded. Coins are rows of coin_events: add them with
// insert_coins.
class FakeCoinDaemon {
 public:
  FakeCoinDaemon();
  ~FakeCoinDaemon();
  FakeCoinDaemon(const FakeCoinDaemon&) = delete;
  FakeCoinDaemon& operator=(const FakeCoinDaemon&) = delete;

  std::vector<std::string> commands() const;
  bool slot_on() const;
  void clear();

  // While held, a "slot off" is recorded and switches the slot off, but is
  // answered only on release, as a switch-off waiting for its coins' rows:
  // commands that come meanwhile wait their turn.
  void hold_slot_off();
  void release_slot_off();

  // Appends count coin_events rows, as the service does per accepted coin.
  static void insert_coins(int count);

 private:
  void serve();

  int fd_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  bool slot_on_ = false;
  bool held_ = false;
  std::condition_variable released_;
  std::thread thread_;
};

}  // namespace quillet::testkit
