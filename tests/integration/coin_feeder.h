#pragma once

// The lab feeder (the real coin service on an in-memory chip that drops
// coins on command) as tests drive it: its program, coins dropped into the
// powered slot, the rows the service recorded, and another writer that
// holds the state database.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/db.h"
#include "tree_paths.h"

namespace quillet::feeder_test {

inline const std::string FEEDER = testkit::build_path("lab/quillet_lab_feeder");

// Drops coins into the powered slot through the feeder's control socket;
// its reply line.
inline std::string feed(int coins) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "quillet-lab-feeder";
  std::copy(name.begin(), name.end(), addr.sun_path + 1);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return "<no feeder>";
  }
  const std::string command = "insert " + std::to_string(coins) + " coins\n";
  (void)!::write(fd, command.data(), command.size());
  std::string reply;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
  ::close(fd);
  return reply;
}

inline std::int64_t coin_rows() {
  return *(*db::open_db(true)->execute("SELECT COUNT(*) FROM coin_events").fetchone())[0].as_int();
}

// Another writer that holds the database until released.
class WriteLock {
 public:
  WriteLock() : conn_(db::open_db(false)) {
    conn_->execute("INSERT INTO config(key, value, updated_at) VALUES ('lock_holder', 'x', 0)");
  }
  void release() { conn_->rollback(); }

 private:
  std::unique_ptr<db::Connection> conn_;
};

}  // namespace quillet::feeder_test
