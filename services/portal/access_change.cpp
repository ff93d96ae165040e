#include "portal/access_change.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/logging.h"
#include "web/web.h"

namespace quillet::quillet_portal {
namespace {

// The devices that have a change running or handed on to the one that
// waits.
struct Turn {
  // The running change, as its request named it.
  std::string running;
  // Identical changes that joined it, woken with its answer.
  std::vector<web::Request::Wake> joined;
  // The parked change that runs next, and its name.
  web::Request::Wake wake;
  std::string waiting;
};

struct Turns {
  std::mutex mutex;
  std::map<std::string, Turn> by_device;
};

Turns& turns() {
  static Turns all;
  return all;
}

// What a parked request is woken with (only a turn hands a request
// anything to keep): the turn it waited for, or the answer of the change
// it joined. Neither when that change left no answer: the request then
// asks for a turn of its own.
struct Handed {
  std::shared_ptr<DeviceTurn::Held> turn;
  std::shared_ptr<const ChangeAnswer> answer;
};

}  // namespace

// A device's turn while a change holds it: it passes on to the change that
// waits, or ends, when the last holder lets go; the changes that joined it
// get its answer then.
struct DeviceTurn::Held {
  explicit Held(std::string mac) : mac(std::move(mac)) {}
  ~Held() {
    web::Request::Wake next;
    std::vector<web::Request::Wake> joined;
    {
      std::lock_guard lock(turns().mutex);
      const auto it = turns().by_device.find(mac);
      joined = std::move(it->second.joined);
      if (it->second.wake) {
        next = std::move(it->second.wake);
        it->second.running = std::move(it->second.waiting);
        it->second.joined.clear();
      } else {
        turns().by_device.erase(it);
      }
    }
    if (!joined.empty()) {
      const auto with_answer = std::make_shared<Handed>(Handed{nullptr, answer});
      for (auto& wake : joined) wake(with_answer);
    }
    if (next) next(std::make_shared<Handed>(Handed{std::make_shared<Held>(mac), nullptr}));
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  const std::string mac;
  std::shared_ptr<const ChangeAnswer> answer;
};

void AdmissionLock::lock() {
  std::unique_lock guard(mutex_);
  ++writers_waiting_;
  turn_.wait(guard, [&] { return !writing_ && shared_ == 0; });
  --writers_waiting_;
  writing_ = true;
}

void AdmissionLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    writing_ = false;
  }
  turn_.notify_all();
}

void AdmissionLock::lock_shared() {
  std::unique_lock guard(mutex_);
  turn_.wait(guard, [&] { return !writing_ && writers_waiting_ == 0; });
  ++shared_;
}

bool AdmissionLock::try_lock_shared() {
  std::lock_guard guard(mutex_);
  if (writing_ || writers_waiting_ > 0) return false;
  ++shared_;
  return true;
}

void AdmissionLock::unlock_shared() {
  bool last = false;
  {
    std::lock_guard guard(mutex_);
    last = --shared_ == 0;
  }
  if (last) turn_.notify_all();
}

AdmissionLock& admissions() {
  static AdmissionLock lock;
  return lock;
}

void send_answer(web::Response& response, const ChangeAnswer& answer) {
  web::send_json(response, answer.body, answer.status);
  if (answer.retry_after > 0) response.set_header("Retry-After", std::to_string(answer.retry_after));
}

DeviceTurn::DeviceTurn(std::string mac) {
  std::lock_guard lock(turns().mutex);
  if (turns().by_device.try_emplace(mac).second) held_ = std::make_shared<Held>(std::move(mac));
}

DeviceTurn::DeviceTurn(std::string mac, std::string change, const web::Request& request) {
  if (const auto handed = std::static_pointer_cast<Handed>(request.kept)) {
    if (handed->turn && handed->turn->mac == mac) {
      held_ = handed->turn;
      return;
    }
    if (handed->answer) {
      joined_ = handed->answer;
      return;
    }
  }
  std::lock_guard lock(turns().mutex);
  const auto [it, fresh] = turns().by_device.try_emplace(mac);
  Turn& turn = it->second;
  if (fresh) {
    turn.running = std::move(change);
    held_ = std::make_shared<Held>(std::move(mac));
    return;
  }
  if (!request.park) return;
  // Only while nothing waits behind it: the waiting change would undo the
  // outcome the running one answers with.
  if (!change.empty() && change == turn.running && !turn.wake) {
    if (auto wake = request.park()) {
      turn.joined.push_back(std::move(wake));
      logging::debug("access change for {} joins its identical running one", mac);
    }
    return;
  }
  if (turn.wake) return;
  turn.wake = request.park();
  if (!turn.wake) return;
  turn.waiting = std::move(change);
  logging::debug("access change for {} waits behind its running one", mac);
}

DeviceTurn::~DeviceTurn() = default;

void DeviceTurn::answered(const ChangeAnswer& answer) {
  if (held_) held_->answer = std::make_shared<const ChangeAnswer>(answer);
}

ChangeAnswer device_change(const web::Request& request, const std::string& mac, std::string change,
                           const std::function<ChangeAnswer()>& run) {
  DeviceTurn turn(mac, std::move(change), request);
  if (const ChangeAnswer* joined = turn.joined()) return *joined;
  if (!turn) return {409, nlohmann::ordered_json{{"ok", false}, {"error", DEVICE_BUSY}}};
  ChangeAnswer answer = run();
  turn.answered(answer);
  return answer;
}

}  // namespace quillet::quillet_portal
