#pragma once

// Which connections the server closes so that slow or half-sent requests,
// and answers read a little at a time, never take it from everyone else: a
// whole request (header and body) has a deadline, and so has the sending of
// its answer; one address may keep only a few connections incomplete (a
// request on its way or an answer not yet read); and when the service nears
// its total, what has never completed a request or is not reading its
// answer goes first, then keep-alive connections left idle, then requests
// waiting for a handler behind another of their address's (answered busy,
// never reset: their requests were read), those in use last. A client is judged slow only once it has had the moment any client
// takes to send its request and to read its answer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillet::web {

class ConnectionLimits {
 public:
  using Clock = std::chrono::steady_clock;
  // The replaceable monotonic clock, as a time point of Clock.
  static Clock::time_point now();

  // A request must be whole this long after its connection opened or its
  // previous answer went out.
  static constexpr auto REQUEST_DEADLINE = std::chrono::seconds(10);
  // A larger body (only a logged-in operator's cap allows one) gets as long
  // as it needs at this rate.
  static constexpr std::uint64_t MIN_UPLOAD_BYTES_PER_SECOND = 32 * 1024;
  // An answer must be read this long after it was queued (a page sent in
  // stages: after each stage was handed to the socket), a larger one at the
  // rate below.
  static constexpr auto ANSWER_DEADLINE = std::chrono::seconds(20);
  static constexpr std::uint64_t MIN_DOWNLOAD_BYTES_PER_SECOND = 32 * 1024;
  // A client takes this long to send the rest of a request it has begun,
  // and to take an answer (a larger one as long again as the download rate
  // above needs): until then, crowding ranks its connection as it would
  // once it has. Clients whose buffers take every answer unread look like
  // keep-alives that read, so an answer on its way must not rank below
  // them.
  static constexpr auto CLIENT_MOMENT = std::chrono::seconds(2);
  // A keep-alive connection whose last answer went out this recently is in
  // use: crowding closes it only after every connection idle for longer,
  // whichever address holds the most. A client holding places it does not
  // use gives them up before one that uses its own.
  static constexpr auto IN_USE = std::chrono::seconds(3);
  // An address's connections waiting for their clients beyond this many
  // are closed once their clients have had their moment; keep-alives
  // between requests whose answers have left the server do not count.
  static constexpr std::size_t WAITING_PER_ADDRESS = 8;
  // Requests on an address's connections beyond this many (in the order
  // they opened) are answered that the service is busy, never reset. Room
  // for a household's browsers, and for a client whose closed connections
  // the server has not yet let go of when it opens the next.
  static constexpr std::size_t CONNECTIONS_PER_ADDRESS = 64;
  // How long a place taken from another address while crowded counts
  // against the address that took it, halving each time.
  static constexpr std::chrono::duration<double> TAKEN_HALF_LIFE = std::chrono::seconds(10);
  // What is left of a refused body is read for this long, a larger part
  // at the upload rate above.
  static constexpr auto DRAIN_TIME = std::chrono::seconds(1);
  // Each address may have this much of its refused bodies read at once
  // (and one body more, that started within it), and this much more each
  // second: reading and dropping bodies costs the service work that one
  // address must not fill.
  static constexpr std::uint64_t DRAIN_BYTES_PER_ADDRESS = 8 * 1024 * 1024;
  static constexpr std::uint64_t DRAIN_BYTES_PER_ADDRESS_PER_SECOND = 1024 * 1024;

  struct Connection;

  // A whole request waiting for a handler. Its handler or the crowding
  // takes it, whichever comes first; the crowding answers it busy with
  // turn_away (after its own lock is let go) rather than closing it.
  class Queued {
   public:
    explicit Queued(std::function<void()> turn_away) : turn_away(std::move(turn_away)) {}
    // Whether the caller is the first to take it.
    bool take() { return !taken_.exchange(true); }

    const std::function<void()> turn_away;

   private:
    std::atomic<bool> taken_{false};
  };

  // crowded: the number of connections from which each new one closes
  // another (crowd_out's order).
  explicit ConnectionLimits(std::size_t crowded);
  ~ConnectionLimits();
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // A new connection, waiting for its first request.
  Connection* opened(int fd, const std::string& address);
  void closed(Connection* connection);
  // Whether the connection is beyond its address's first
  // CONNECTIONS_PER_ADDRESS still open.
  bool beyond_address_limit(Connection* connection);
  // The first line of a request came.
  void request_started(Connection* connection);
  // The request is whole: no deadline while it waits for a handler and
  // while the handler answers it.
  void request_whole(Connection* connection);
  // The whole request waits for a handler, its connection suspended.
  void waits_for_handler(Connection* connection, std::shared_ptr<Queued> queued);
  // A handler took the request up (having taken its Queued first): from
  // now on only its answer frees the place.
  void handler_started(Connection* connection);
  // Its answer of this length (none: sent in stages) is queued: it must be
  // read within its deadline.
  void answer_queued(Connection* connection, std::optional<std::uint64_t> length);
  // A streamed answer handed this many more bytes to the socket: they must
  // be read within the answer's deadline from now.
  void answer_part_sent(Connection* connection, std::uint64_t length);
  // A streamed answer waits for the service to go on: its own time counts
  // against no deadline.
  void answer_waiting(Connection* connection);
  // The exchange ended, its answer sent whole or not: the next request's
  // deadline starts.
  void answered(Connection* connection, bool sent);
  // The request announced a body of this length, within its cap.
  void expect_body(Connection* connection, std::uint64_t length);
  // The request was refused with wanted bytes of its body still worth
  // reading (so that the client, which sends its body before it reads,
  // gets the answer rather than a reset). Returns how many may be read:
  // all of them while the address has any of its drain allowance left,
  // none once it has used it up. They are charged to the allowance at once,
  // which may so go below nothing and comes back at its rate; the
  // connection then has DRAIN_TIME, and as long again as they take at the
  // upload rate.
  std::uint64_t refused(Connection* connection, std::uint64_t wanted);

  // Closes what is past its deadline and each address's waiting
  // connections beyond its share whose clients have had their moment,
  // slowest first. The number of connections not yet released by the
  // server, those it is closing included.
  std::size_t enforce();

 private:
  void close(Connection& connection);
  // Closes one incomplete connection, or takes one whose request waits for
  // a handler behind another of its address's, to be turned away by the
  // caller once the lock is let go (returned): of the first kind present,
  // never completed a request or an answer not read in its client's moment
  // (still in a socket) / completed one and sending the next for longer
  // than its moment / keep-alive idle for longer than IN_USE / a request
  // waiting for a handler behind another of its address's / keep-alive in
  // use or a request within its moment, the oldest of that kind from the
  // address that took the most places from others lately, then holding the
  // most connections, those a handler is answering included (of two such
  // addresses, the one with the older connection). An address's newest
  // request that has never completed goes last: a client whose receive
  // buffer takes every answer unread looks like a keep-alive that reads,
  // and a crowd of those must not make a customer that has just come the
  // first to go. A request read is not closed while its answer is due.
  std::shared_ptr<Queued> crowd_out(Clock::time_point now);
  // The one crowd_out would close, by what was last known of each.
  Connection* next_to_go(Clock::time_point now);
  // Marks an answer the client has since taken whole as read; whether it
  // did.
  bool settle(Connection& connection);

  const std::size_t crowded_;
  std::mutex mutex_;
  // Every open connection by its peer's address.
  std::unordered_map<std::string, std::vector<Connection*>> by_address_;
  // What each address that drained lately may still have read of refused
  // bodies, as of when; an address with its full allowance has none.
  struct DrainAllowance {
    double bytes;
    Clock::time_point at;
    // What it has come back to by then.
    double by(Clock::time_point then) const;
  };
  std::unordered_map<std::string, DrainAllowance> drain_allowance_;
  // How many places each address that opened connections while crowded
  // took from others, as of when (fading with TAKEN_HALF_LIFE).
  struct Taken {
    double count;
    Clock::time_point at;
    double by(Clock::time_point then) const;
  };
  std::unordered_map<std::string, Taken> taken_;
  // Open and not closing: what the crowding counts.
  std::size_t total_ = 0;
  std::size_t unreleased_ = 0;
};

}  // namespace quillet::web
