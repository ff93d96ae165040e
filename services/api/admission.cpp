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
  // Connections not logged in from addresses no unit has used lately.
  std::size_t waiting = 0;
  std::map<std::string, std::size_t> per_peer;
  // When each address was last warned about (monotonic clock).
  std::map<std::string, std::chrono::nanoseconds> warned;
  // When a unit last logged in from each address (monotonic clock).
  std::map<std::string, std::chrono::nanoseconds> known;

  // This and the next three are called with the mutex held.
  bool is_known(const std::string& peer) {
    const auto now = clock::monotonic();
    std::erase_if(known, [&](const auto& entry) { return now - entry.second >= KNOWN_UNIT_MEMORY; });
    return known.contains(peer);
  }

  // Why a new connection from peer is refused; empty when it is not.
  std::string refusal(const std::string& peer, bool shared) const {
    const auto it = per_peer.find(peer);
    if (it != per_peer.end() && it->second >= MAX_PER_PEER)
      return fmt::format("api: {} has {} connections open, closing another", peer, MAX_PER_PEER);
    if (shared && waiting >= MAX_WAITING_FOR_LOGIN)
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

  void release(const std::string& peer, bool shared) {
    std::lock_guard lock(mutex);
    --open;
    if (shared) --waiting;
    if (const auto it = per_peer.find(peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  }
};

Admission::Slot::Slot(std::shared_ptr<Places> places, std::string peer, bool shared)
    : places_(std::move(places)), peer_(std::move(peer)), shared_(shared) {}

Admission::Slot::Slot(Slot&& other) noexcept
    : places_(std::move(other.places_)), peer_(std::move(other.peer_)), shared_(other.shared_) {}

Admission::Slot::~Slot() {
  if (places_) places_->release(peer_, shared_);
}

void Admission::Slot::logged_in() {
  std::lock_guard lock(places_->mutex);
  places_->known[peer_] = clock::monotonic();
  if (!shared_) return;
  --places_->waiting;
  shared_ = false;
}

Admission::Admission() : places_(std::make_shared<Places>()) {}

std::optional<Admission::Slot> Admission::admit(const std::string& peer) {
  std::string refusal;
  {
    std::lock_guard lock(places_->mutex);
    const bool shared = !places_->is_known(peer);
    refusal = places_->refusal(peer, shared);
    if (refusal.empty()) {
      ++places_->per_peer[peer];
      ++places_->open;
      if (shared) ++places_->waiting;
      return Slot(places_, peer, shared);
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
