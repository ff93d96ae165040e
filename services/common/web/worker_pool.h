#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quillet::web {

// Hands the heap's free pages back to the system. Not under the address
// sanitizer: its allocator serves every allocation there, so glibc's heap is
// never set up, and trims from two threads at once would both set it up,
// which aborts the process when those threads end.
void give_free_heap_back();

// A fixed number of threads shared fairly among the clients asking. Each
// job draws on shares named when it is posted (its client's address, say,
// and for some kinds of work a share common to all of that kind): no share
// holds more than a quarter of the threads at once, whatever it posts. The
// jobs posted under the same shares form one queue, run in the order
// posted; the queues take turns, so a job of a new queue runs after at
// most one job of each queue waiting before it.
class WorkerPool {
 public:
  using Shares = std::vector<std::string>;

  explicit WorkerPool(std::size_t threads);
  // finish().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // No shares: the job is held back by no share.
  void post(Shares shares, std::function<void()> job);
  // Runs every job posted so far, and those that they post in turn, then
  // joins the threads. The pool stays usable by its own jobs meanwhile.
  void finish();
  // How many threads one share may hold at once.
  std::size_t share_limit() const { return share_limit_; }

 private:
  struct Queue {
    Shares shares;
    std::list<std::function<void()>> jobs;
  };
  struct Taken {
    Shares shares;
    std::function<void()> job;
  };

  void run();
  // With mutex_ held: the next job of the first queue in turn whose shares
  // all have room, that queue then going to the back; false when no queue
  // may run now.
  bool take(Taken& taken);
  bool has_room(const Shares& shares) const;

  static constexpr std::chrono::seconds QUIET_BEFORE_TRIM{1};

  const std::size_t share_limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Queues by their shares, and those with jobs in their order of turn.
  std::unordered_map<std::string, Queue> queues_;
  std::list<std::string> turns_;
  // Threads each share holds now; a share holding none is absent.
  std::unordered_map<std::string, std::size_t> held_;
  bool stopping_ = false;
  bool ran_since_trim_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quillet::web
