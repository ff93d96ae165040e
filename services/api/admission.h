#pragma once

// Who may hold one of the service's connections. Port 8728 is open to every
// customer of the LAN, the segments and PPPoE, so no one of them may take
// the places the remote units need: one address holds a few connections at
// most, connections that have not logged in share a small part of the
// places, and all of them together a fixed number. A unit that has logged
// in lately (its address with the MAC the box saw then, as recorded in the
// state database, so a restart forgets nothing) waits outside that share, so
// customers holding it never keep a known unit out; its address from another
// device waits in the share like anyone.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote_units/unit_logins.h"

namespace quillet::quillet_api {

inline constexpr std::size_t MAX_CONNECTIONS = 64;
inline constexpr std::size_t MAX_WAITING_FOR_LOGIN = 16;
inline constexpr std::size_t MAX_PER_PEER = 4;
// How long a unit stays known after its last login.
inline constexpr std::chrono::hours KNOWN_UNIT_MEMORY{24 * 7};

class Admission {
  struct Places;

 public:
  // One admitted connection's place; given back when it is destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    ~Slot();
    // The connection has logged in, from the device with this MAC (empty
    // when none was seen): it leaves the share of those waiting, and the
    // address with that MAC is known from now on.
    void logged_in(const std::string& mac);

   private:
    friend class Admission;
    Slot(std::shared_ptr<Places> places, std::string peer, bool shared);
    std::shared_ptr<Places> places_;
    std::string peer_;
    // Whether it holds one of the waiting share's places.
    bool shared_;
  };

  // Knows the units of these records (as stored at their logins).
  explicit Admission(const std::vector<remote_units::UnitLogin>& known = {});

  // A place for a new connection from peer, or no value: then it is to be
  // closed at once, and a warning says why, once per address and minute.
  // peer_mac gives the MAC behind peer (empty when none is seen); it is
  // asked only for the address of a known unit.
  std::optional<Slot> admit(const std::string& peer, const std::function<std::string()>& peer_mac = {});
  std::size_t open_connections() const;

 private:
  // Shared with the slots, which connection threads may hold past the
  // server's end.
  std::shared_ptr<Places> places_;
};

}  // namespace quillet::quillet_api
