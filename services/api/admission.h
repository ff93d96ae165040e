#pragma once

// Who may hold one of the service's connections. Port 8728 is open to every
// customer of the LAN, the segments and PPPoE, so no one of them may take
// the places the remote units need: one address holds a few connections at
// most, connections that have not logged in share a small part of the
// places, and all of them together a fixed number. An address a unit has
// logged in from lately waits outside that share, so customers holding it
// never keep a known unit out.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace quillet::quillet_api {

inline constexpr std::size_t MAX_CONNECTIONS = 64;
inline constexpr std::size_t MAX_WAITING_FOR_LOGIN = 16;
inline constexpr std::size_t MAX_PER_PEER = 4;
// How long an address stays known after a login from it.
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
    // The connection has logged in: it leaves the share of those waiting,
    // and its address is known from now on.
    void logged_in();

   private:
    friend class Admission;
    Slot(std::shared_ptr<Places> places, std::string peer, bool shared);
    std::shared_ptr<Places> places_;
    std::string peer_;
    // Whether it holds one of the waiting share's places.
    bool shared_;
  };

  Admission();

  // A place for a new connection from peer, or no value: then it is to be
  // closed at once, and a warning says why, once per address and minute.
  std::optional<Slot> admit(const std::string& peer);
  std::size_t open_connections() const;

 private:
  // Shared with the slots, which connection threads may hold past the
  // server's end.
  std::shared_ptr<Places> places_;
};

}  // namespace quillet::quillet_api
