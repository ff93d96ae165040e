#pragma once

// A device's access follows its rows. A change is written first, in a
// short write transaction that is committed before the data plane is
// touched: no transaction is open while nft or tc runs, so no other writer
// waits on them. The session service's passes write only rows still as
// they read them before their presence reading, and put back or take out
// whatever a failed or killed data-plane step left.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/db.h"
#include "web/http.h"

namespace quillet::quillet_portal {

// What a change answered: its own request's answer, and that of every
// identical change that joined it.
struct ChangeAnswer {
  int status = 200;
  nlohmann::ordered_json body;
  // Seconds for a Retry-After header; none when 0.
  std::int64_t retry_after = 0;
};

void send_answer(web::Response& response, const ChangeAnswer& answer);

// One device's access changes in this process (connect, resume, logout,
// auto-reconnect) run one at a time, each whole, while it lives: a logout
// never cuts in between a connect's commit and its firewall steps. At most
// one change of a device runs and one waits for it, in the order they came;
// the one that waits is parked (web::Request::park), holding no thread, so
// devices made up by the dozen cannot take the threads that everyone
// else's requests need. A change identical to the one running (the same
// action on the same code: a double tap) joins it instead while none waits
// behind it: parked too, it gets the running change's answer, and takes no
// place in the queue. Any further one, an identical one behind a waiting
// change included, is not taken, and its request is answered at once. Other
// devices' changes and every other request go on meanwhile, so no handler
// lock is held around nft or tc.
class DeviceTurn {
 public:
  // Taken only when no change of the device runs or waits.
  explicit DeviceTurn(std::string mac);
  // change names the action and its code. Taken now when no change of the
  // device runs, or when this request was parked behind it and has been
  // woken to run holding its turn. Else, when no other change waits, the
  // request joins the running change if it is identical, or is parked;
  // either way only when the server has room: not taken now, and whatever
  // its handler answers is never sent.
  DeviceTurn(std::string mac, std::string change, const web::Request& request);
  ~DeviceTurn();
  DeviceTurn(const DeviceTurn&) = delete;
  DeviceTurn& operator=(const DeviceTurn&) = delete;
  // Whether the turn was taken.
  explicit operator bool() const { return held_ != nullptr; }
  // The answer of the identical change this request joined, once it has
  // been woken with it; null otherwise.
  const ChangeAnswer* joined() const { return joined_.get(); }
  // Hands answer to the identical changes that joined this one, when the
  // turn passes on.
  void answered(const ChangeAnswer& answer);

  struct Held;

 private:
  std::shared_ptr<Held> held_;
  std::shared_ptr<const ChangeAnswer> joined_;
};

// The answer to a change the device's turn did not take.
inline constexpr const char* DEVICE_BUSY = "Still working on your last request. Try again in a moment.";

// Runs run as the device's change named change (see DeviceTurn) and gives
// its answer; a joined change gets the one it joined, and one that gets no
// turn a 409 with DEVICE_BUSY.
ChangeAnswer device_change(const web::Request& request, const std::string& mac, std::string change,
                           const std::function<ChangeAnswer()>& run);

// The answer to a change that met the database held by another process
// past the wait: nothing of it was written.
inline constexpr const char* BOX_BUSY = "The hotspot is busy just now. Nothing was changed: try again in a moment.";
inline constexpr std::chrono::seconds BOX_BUSY_RETRY_AFTER{5};

// A shared lock that prefers its one writer: once lock() waits, no new
// shared holder gets in until it has had its turn, so the holders running
// finish, the writer runs, and then those that came meanwhile.
class AdmissionLock {
 public:
  void lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  int shared_ = 0;
  int writers_waiting_ = 0;
  bool writing_ = false;
};

// Held by whatever lets devices in by the rows: a code's activation shares
// it from its write until its device is let in or its rows are put back
// (devices' activations exclude each other only through their turns), and
// so does a logout's pause from its write until its device is out; a
// rebuild holds it alone while it reads the running codes and lets their
// devices in. So a rebuild never lets a device in by rows an activation is
// about to put back, and what the activation answers is what the rebuild
// finds. Taken before any write lock of the database.
AdmissionLock& admissions();

// Takes the write lock on conn now (waiting as any write does), for the
// reads that judge a change and its writes.
inline void begin_row_change(db::Connection& conn) { conn.executescript("BEGIN IMMEDIATE"); }

}  // namespace quillet::quillet_portal
