#include "web/connection_limits.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "platform/clock.h"

namespace quillet::web {

struct ConnectionLimits::Connection {
  enum class Phase { Request, Handling, Answer };

  int fd;
  std::string address;
  // When the current request's wait, or its answer's sending, began.
  Clock::time_point since;
  Clock::time_point deadline;
  Phase phase = Phase::Request;
  // The client has taken an answer of this connection whole.
  bool completed = false;
  // An answer went to the socket whole, but the client has not taken all
  // of it yet: it must have by read_by.
  bool unread = false;
  Clock::time_point read_by;
  // The widest receive window the client has offered when a request came.
  std::uint32_t window = 0;
  // The current request's first line came; the rest is due by request_due.
  bool started = false;
  Clock::time_point request_due;
  // When a client that reads has taken the answer on its way.
  Clock::time_point answer_due;
  // The request is whole and waits for a handler to take it up.
  bool queued = false;
  std::shared_ptr<Queued> waiting_request;
  bool closing = false;

  // A request on its way or an answer not yet read (or not yet taken from
  // the socket): it holds a place that only its client can free.
  bool incomplete() const { return !closing && phase != Phase::Handling; }
  // Waits for its client to send the rest of a request, or to take an
  // answer the server still holds: what an address's share counts. A
  // keep-alive between requests whose answers left the server waits for
  // nothing of the service's, however many an address keeps.
  bool waiting() const {
    if (!incomplete()) return false;
    if (phase == Phase::Answer) return true;
    if (unread) return answer_held();
    return started || !completed;
  }
  // Its client has had its moment and still has not sent or taken it.
  bool overdue(Clock::time_point now) const {
    if (phase == Phase::Answer || unread) return now >= answer_due;
    return now >= (started ? request_due : since + CLIENT_MOMENT);
  }
  // Part of its last answer is still in the server's socket.
  bool answer_held() const;
  // Which of its address's connections crowding may close: those incomplete
  // and those whose requests no handler has taken up yet.
  bool closable() const { return incomplete() || (!closing && queued); }
  // In the order crowding closes them.
  enum Rank {
    // Never completed a request, or an answer not taken when it was due.
    SLOW,
    // Completed one and sending the next past its moment.
    SLOW_NEXT,
    // A keep-alive idle since its last answer for longer than IN_USE.
    IDLE,
    // A request waiting for a handler behind another of its address's.
    QUEUED_BEHIND,
    // A keep-alive in use, or a request or an answer left in its client's
    // buffer within its moment.
    BUSY,
    // An address's newest request that has never completed.
    NEWEST,
    RANKS
  };
  // The rank by the connection alone (those of queued requests and of the
  // newest by its address's).
  Rank kind(Clock::time_point now) const {
    if (phase == Phase::Answer || unread) return now < answer_due ? BUSY : SLOW;
    if (!completed) return SLOW;
    if (started) return now >= request_due ? SLOW_NEXT : BUSY;
    return now - since < IN_USE ? BUSY : IDLE;
  }
};

namespace {

// What the kernel tells of a connection's sending side, in one call.
struct SendState {
  // Some byte sent is not acknowledged yet, or not even sent.
  bool held = false;
  // The receive window the client offers now; 0 when unknown.
  std::uint32_t window = 0;
};

SendState send_state(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < sizeof info) return {};
  return {info.tcpi_unacked > 0 || info.tcpi_notsent_bytes > 0, info.tcpi_snd_wnd};
}

// Whether the client has now read what it was sent: the kernel holds no
// byte it has not acknowledged, and the client's window is as wide again
// as the widest it offered (answers left unread in its own buffer keep it
// narrower). A client that reads but has not said so yet is only ranked
// with the unread until its next request, whose window tells.
bool taken(const ConnectionLimits::Connection& connection, const SendState& state) {
  return !state.held && state.window >= connection.window;
}

// Marks an answer the client has taken whole, by state, as read; whether
// it did.
bool settle_by(ConnectionLimits::Connection& connection, const SendState& state) {
  if (!connection.unread || !taken(connection, state)) return false;
  connection.unread = false;
  connection.completed = true;
  return true;
}

}  // namespace

bool ConnectionLimits::Connection::answer_held() const { return send_state(fd).held; }

ConnectionLimits::Clock::time_point ConnectionLimits::now() {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(clock::monotonic()));
}

double ConnectionLimits::Taken::by(Clock::time_point then) const {
  const double half_lives = std::chrono::duration<double>(then - at) / TAKEN_HALF_LIFE;
  return count * std::exp2(-half_lives);
}

double ConnectionLimits::DrainAllowance::by(Clock::time_point then) const {
  const double seconds = std::chrono::duration<double>(then - at).count();
  return std::min(double(DRAIN_BYTES_PER_ADDRESS), bytes + seconds * double(DRAIN_BYTES_PER_ADDRESS_PER_SECOND));
}

ConnectionLimits::ConnectionLimits(std::size_t crowded) : crowded_(crowded) {}

ConnectionLimits::~ConnectionLimits() {
  for (auto& [address, connections] : by_address_)
    for (auto* connection : connections) delete connection;
}

ConnectionLimits::Connection* ConnectionLimits::opened(int fd, const std::string& address) {
  const auto now = ConnectionLimits::now();
  auto* connection = new Connection{fd, address, now, now + REQUEST_DEADLINE};
  std::shared_ptr<Queued> turned_away;
  {
    std::lock_guard lock(mutex_);
    if (total_ >= crowded_) {
      Taken& taken = taken_.try_emplace(address, Taken{0, now}).first->second;
      taken.count = taken.by(now) + 1;
      taken.at = now;
      turned_away = crowd_out(now);
    }
    by_address_[address].push_back(connection);
    ++total_;
    ++unreleased_;
  }
  // Its answer goes through the server, which reports back here.
  if (turned_away) turned_away->turn_away();
  return connection;
}

void ConnectionLimits::closed(Connection* connection) {
  std::lock_guard lock(mutex_);
  auto& connections = by_address_[connection->address];
  std::erase(connections, connection);
  if (connections.empty()) by_address_.erase(connection->address);
  if (!connection->closing) --total_;
  --unreleased_;
  delete connection;
}

bool ConnectionLimits::beyond_address_limit(Connection* connection) {
  std::lock_guard lock(mutex_);
  const auto& connections = by_address_[connection->address];
  // Within the limit however many of them are closing.
  if (connections.size() <= CONNECTIONS_PER_ADDRESS) return false;
  std::size_t before = 0;
  for (const auto* other : connections) {
    if (other == connection) break;
    before += !other->closing;
  }
  return before >= CONNECTIONS_PER_ADDRESS;
}

void ConnectionLimits::request_started(Connection* connection) {
  const auto now = ConnectionLimits::now();
  std::lock_guard lock(mutex_);
  connection->started = true;
  connection->request_due = now + CLIENT_MOMENT;
}

void ConnectionLimits::request_whole(Connection* connection) {
  // Asked of the kernel before the lock, which the other I/O threads take
  // for every request of theirs.
  const SendState state = send_state(connection->fd);
  const auto now = ConnectionLimits::now();
  std::lock_guard lock(mutex_);
  // A client that asks again once it has read its answer has just said
  // so with its window.
  settle_by(*connection, state);
  connection->window = std::max(connection->window, state.window);
  connection->phase = Connection::Phase::Handling;
  connection->since = now;
}

void ConnectionLimits::waits_for_handler(Connection* connection, std::shared_ptr<Queued> queued) {
  std::lock_guard lock(mutex_);
  connection->queued = true;
  connection->waiting_request = std::move(queued);
}

void ConnectionLimits::handler_started(Connection* connection) {
  std::lock_guard lock(mutex_);
  connection->queued = false;
  connection->waiting_request.reset();
}

void ConnectionLimits::answer_queued(Connection* connection, std::optional<std::uint64_t> length) {
  const auto now = ConnectionLimits::now();
  const auto needed = std::chrono::seconds(length.value_or(0) / MIN_DOWNLOAD_BYTES_PER_SECOND);
  std::lock_guard lock(mutex_);
  connection->queued = false;
  connection->waiting_request.reset();
  if (connection->closing) return;
  connection->phase = Connection::Phase::Answer;
  connection->since = now;
  connection->deadline = now + ANSWER_DEADLINE + needed;
  connection->answer_due = now + CLIENT_MOMENT + needed;
}

void ConnectionLimits::answer_part_sent(Connection* connection, std::uint64_t length) {
  const auto now = ConnectionLimits::now();
  const auto needed = std::chrono::seconds(length / MIN_DOWNLOAD_BYTES_PER_SECOND);
  std::lock_guard lock(mutex_);
  if (connection->closing) return;
  connection->phase = Connection::Phase::Answer;
  connection->since = now;
  connection->deadline = now + ANSWER_DEADLINE + needed;
  connection->answer_due = now + CLIENT_MOMENT + needed;
}

void ConnectionLimits::answer_waiting(Connection* connection) {
  std::lock_guard lock(mutex_);
  if (!connection->closing) connection->phase = Connection::Phase::Handling;
}

void ConnectionLimits::answered(Connection* connection, bool sent) {
  const auto now = ConnectionLimits::now();
  std::lock_guard lock(mutex_);
  connection->queued = false;
  connection->waiting_request.reset();
  if (connection->closing) return;
  // Sent only means handed to the socket: the client may leave it there
  // (settle tells when it has taken it).
  if (sent && !connection->unread) {
    connection->unread = true;
    connection->read_by = connection->deadline;
  }
  connection->phase = Connection::Phase::Request;
  connection->started = false;
  connection->since = now;
  connection->deadline = now + REQUEST_DEADLINE;
}

void ConnectionLimits::expect_body(Connection* connection, std::uint64_t length) {
  const auto needed = std::chrono::seconds(length / MIN_UPLOAD_BYTES_PER_SECOND);
  std::lock_guard lock(mutex_);
  connection->deadline = std::max(connection->deadline, connection->since + needed);
}

std::uint64_t ConnectionLimits::refused(Connection* connection, std::uint64_t wanted) {
  const auto at = now();
  std::lock_guard lock(mutex_);
  DrainAllowance& allowance =
      drain_allowance_.try_emplace(connection->address, DrainAllowance{double(DRAIN_BYTES_PER_ADDRESS), at})
          .first->second;
  allowance.bytes = allowance.by(at);
  allowance.at = at;
  const std::uint64_t granted = allowance.bytes > 0 ? wanted : 0;
  allowance.bytes -= static_cast<double>(granted);
  connection->deadline = at + DRAIN_TIME + std::chrono::seconds(granted / MIN_UPLOAD_BYTES_PER_SECOND);
  return granted;
}

std::size_t ConnectionLimits::enforce() {
  const auto now = ConnectionLimits::now();
  std::lock_guard lock(mutex_);
  for (auto& [address, connections] : by_address_) {
    std::size_t waiting = 0;
    std::vector<Connection*> overdue;
    for (auto* connection : connections) {
      if (!connection->incomplete()) continue;
      settle(*connection);
      if (now >= connection->deadline || (connection->unread && now >= connection->read_by)) {
        close(*connection);
      } else if (connection->waiting()) {
        ++waiting;
        if (connection->overdue(now)) overdue.push_back(connection);
      }
    }
    if (waiting <= WAITING_PER_ADDRESS) continue;
    std::sort(overdue.begin(), overdue.end(), [now](const Connection* a, const Connection* b) {
      return std::tuple(a->kind(now), a->since) < std::tuple(b->kind(now), b->since);
    });
    const std::size_t excess = std::min(overdue.size(), waiting - WAITING_PER_ADDRESS);
    for (std::size_t i = 0; i < excess; ++i) close(*overdue[i]);
  }
  std::erase_if(drain_allowance_,
                [&](const auto& entry) { return entry.second.by(now) >= double(DRAIN_BYTES_PER_ADDRESS); });
  std::erase_if(taken_, [&](const auto& entry) { return entry.second.by(now) < 0.5; });
  return unreleased_;
}

bool ConnectionLimits::settle(Connection& connection) {
  return connection.unread && settle_by(connection, send_state(connection.fd));
}

// Shutting the socket down makes the I/O thread see the end of the stream
// and close the connection as it would any other.
void ConnectionLimits::close(Connection& connection) {
  connection.closing = true;
  --total_;
  shutdown(connection.fd, SHUT_RDWR);
}

std::shared_ptr<ConnectionLimits::Queued> ConnectionLimits::crowd_out(Clock::time_point now) {
  // One whose answer has been taken since the last look is ranked again,
  // and so is a queued one whose handler has just taken it up.
  while (Connection* victim = next_to_go(now)) {
    if (settle(*victim)) continue;
    if (victim->queued) {
      victim->queued = false;
      auto queued = std::move(victim->waiting_request);
      if (!queued || !queued->take()) continue;
      // Its place is free once the busy answer has gone out, and the
      // connection closes then.
      victim->closing = true;
      --total_;
      return queued;
    }
    close(*victim);
    return nullptr;
  }
  return nullptr;
}

ConnectionLimits::Connection* ConnectionLimits::next_to_go(Clock::time_point now) {
  // The oldest connection of the first rank present, from the address that
  // took the most places from others lately (a crowd that keeps
  // reconnecting takes them from itself, not from a customer's keep-alive
  // connections, which look no different), then from the one holding the
  // most connections (those a handler is answering count too: a crowd whose
  // requests wait for the workers holds its places all the same); between
  // two such addresses, the one with the older connection. An address's
  // newest request that has never completed ranks last: a client that has
  // just come is never the first to go, however its neighbours behave. A
  // request read is never closed while its answer is due: an address's
  // first request waiting for a handler, and an answer on its way within
  // its client's moment, stay; of an address's requests waiting for a
  // handler, those behind the first go before any keep-alive in use: a
  // crowd whose requests fill the handlers' queues gives up its places
  // there.
  using Rank = Connection::Rank;
  Connection* victim = nullptr;
  Rank victim_rank = Rank::SLOW;
  std::tuple<double, std::size_t> most{};
  for (const auto& [address, connections] : by_address_) {
    Connection* newest = nullptr;
    Connection* first_queued = nullptr;
    for (auto* connection : connections) {
      if (connection->incomplete() && !connection->completed && !connection->unread &&
          connection->phase == Connection::Phase::Request && (!newest || connection->since > newest->since))
        newest = connection;
      if (connection->closable() && connection->queued &&
          (!first_queued || connection->since < first_queued->since))
        first_queued = connection;
    }
    Connection* first[Rank::RANKS] = {};
    std::size_t held = 0;
    for (auto* connection : connections) {
      held += !connection->closing;
      if (!connection->closable() || connection == first_queued) continue;
      if (connection->phase == Connection::Phase::Answer && now < connection->answer_due) continue;
      const Rank rank = connection == newest   ? Rank::NEWEST
                        : connection->queued ? Rank::QUEUED_BEHIND
                                             : connection->kind(now);
      if (!first[rank] || connection->since < first[rank]->since) first[rank] = connection;
    }
    const auto lowest = std::find_if(std::begin(first), std::end(first), [](const Connection* c) { return c; });
    if (lowest == std::end(first)) continue;
    Connection* candidate = *lowest;
    const auto rank = static_cast<Rank>(lowest - std::begin(first));
    const auto taken = taken_.find(address);
    const std::tuple claim{taken == taken_.end() ? 0.0 : taken->second.by(now), held};
    const bool better = !victim || rank < victim_rank ||
                        (rank == victim_rank && (claim > most || (claim == most && candidate->since < victim->since)));
    if (better) {
      victim = candidate;
      victim_rank = rank;
      most = claim;
    }
  }
  return victim;
}

}  // namespace quillet::web
