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
  struct Unit {
    std::string mac;
    // Wall-clock seconds, as stored, so the memory outlasts a restart.
    std::int64_t logged_in_at;
  };
  // The known units by address.
  std::map<std::string, Unit> known;

  // This and the next three are called with the mutex held.
  // The MAC of the unit known at peer; no value when none is.
  std::optional<std::string> unit_mac(const std::string& peer) {
    const std::int64_t now = clock::now();
    const auto memory = std::chrono::duration_cast<std::chrono::seconds>(KNOWN_UNIT_MEMORY).count();
    std::erase_if(known, [&](const auto& entry) { return now - entry.second.logged_in_at >= memory; });
    const auto it = known.find(peer);
    if (it == known.end()) return std::nullopt;
    return it->second.mac;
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

void Admission::Slot::logged_in(const std::string& mac) {
  std::lock_guard lock(places_->mutex);
  places_->known[peer_] = {mac, clock::now()};
  if (!shared_) return;
  --places_->waiting;
  shared_ = false;
}

Admission::Admission(const std::vector<remote_units::UnitLogin>& known) : places_(std::make_shared<Places>()) {
  for (const auto& unit : known) places_->known[unit.ip] = {unit.mac, unit.logged_in_at};
}

std::optional<Admission::Slot> Admission::admit(const std::string& peer, const std::function<std::string()>& peer_mac) {
  std::optional<std::string> unit_mac;
  {
    std::lock_guard lock(places_->mutex);
    unit_mac = places_->unit_mac(peer);
  }
  // The neighbour lookup runs off the lock, and only for a known address.
  const bool known = unit_mac && (peer_mac ? peer_mac() : std::string()) == *unit_mac;
  std::string refusal;
  {
    std::lock_guard lock(places_->mutex);
    const bool shared = !known;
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
