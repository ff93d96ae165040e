#include "api/admission.h"

#include <chrono>
#include <map>
#include <mutex>

#include "platform/clock.h"
#include "platform/logging.h"

namespace quillet::quillet_api {

namespace {

constexpr std::chrono::seconds WARNING_INTERVAL{60};

}  // namespace

struct Admission::Places {
  std::mutex mutex;
  std::size_t open = 0;
  std::size_t waiting = 0;
  std::map<std::string, std::size_t> per_peer;
  // When each address was last warned about (monotonic clock).
  std::map<std::string, std::chrono::nanoseconds> warned;

  // Why a new connection from peer is refused; empty when it is not. This
  // and the next are called with the mutex held.
  std::string refusal(const std::string& peer) const {
    const auto it = per_peer.find(peer);
    if (it != per_peer.end() && it->second >= MAX_PER_PEER)
      return fmt::format("api: {} has {} connections open, closing another", peer, MAX_PER_PEER);
    if (waiting >= MAX_WAITING_FOR_LOGIN)
      return fmt::format("api: {} connections waiting for a login, closing {}", MAX_WAITING_FOR_LOGIN, peer);
    if (open >= MAX_CONNECTIONS) return fmt::format("api: {} connections open, closing {}", MAX_CONNECTIONS, peer);
    return {};
  }

  // Whether a refusal of peer is to be logged now.
  bool warn_now(const std::string& peer) {
    const auto now = clock::monotonic();
    std::erase_if(warned, [&](const auto& entry) { return now - entry.second >= WARNING_INTERVAL; });
    return warned.emplace(peer, now).second;
  }

  void release(const std::string& peer, bool still_waiting) {
    std::lock_guard lock(mutex);
    --open;
    if (still_waiting) --waiting;
    if (const auto it = per_peer.find(peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  }
};

Admission::Slot::Slot(std::shared_ptr<Places> places, std::string peer)
    : places_(std::move(places)), peer_(std::move(peer)) {}

Admission::Slot::Slot(Slot&& other) noexcept
    : places_(std::move(other.places_)), peer_(std::move(other.peer_)), waiting_(other.waiting_) {}

Admission::Slot::~Slot() {
  if (places_) places_->release(peer_, waiting_);
}

void Admission::Slot::logged_in() {
  if (!waiting_) return;
  std::lock_guard lock(places_->mutex);
  --places_->waiting;
  waiting_ = false;
}

Admission::Admission() : places_(std::make_shared<Places>()) {}

std::optional<Admission::Slot> Admission::admit(const std::string& peer) {
  std::string refusal;
  {
    std::lock_guard lock(places_->mutex);
    refusal = places_->refusal(peer);
    if (refusal.empty()) {
      ++places_->per_peer[peer];
      ++places_->open;
      ++places_->waiting;
      return Slot(places_, peer);
    }
    if (!places_->warn_now(peer)) return std::nullopt;
  }
  logging::warning("{}", refusal);
  return std::nullopt;
}

std::size_t Admission::open_connections() const {
  std::lock_guard lock(places_->mutex);
  return places_->open;
}

}  // namespace quillet::quillet_api
