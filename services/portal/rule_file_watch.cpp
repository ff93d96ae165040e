#include "portal/rule_file_watch.h"

#include <pthread.h>

#include <chrono>

#include "fw_conf/fw_conf.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "portal/rebuild.h"

namespace quillet::quillet_portal {

bool _rule_file_watch_pass(RebuildQueue& rebuilds) {
  const std::int64_t looked_ms = clock::span_ms();
  const auto deployed = fw_conf::deployed();
  if (!deployed) return false;
  if (deployed->kernel == std::optional<bool>(true)) rules_found_running(looked_ms);
  // A kernel that cannot be asked is no sign that the rules are gone.
  if (!deployed->kernel.value_or(true)) {
    logging::warning("the kernel does not run the rule file as loaded — loading it again and rebuilding");
    rebuilds.request();
    return true;
  }
  // The kernel runs it but a write failed (a full or read-only /etc): the
  // file alone is tried again.
  if (!deployed->file) fw_conf::write_only();
  return false;
}

RuleFileWatch::RuleFileWatch(RebuildQueue& rebuilds)
    : thread_([this, &rebuilds] {
        pthread_setname_np(pthread_self(), "rule-file-watch");
        std::unique_lock lock(mutex_);
        while (!stop_.wait_for(lock, std::chrono::seconds(RULE_FILE_WATCH_SECS), [this] { return stopping_; })) {
          lock.unlock();
          _rule_file_watch_pass(rebuilds);
          lock.lock();
        }
      }) {}

RuleFileWatch::~RuleFileWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
}

}  // namespace quillet::quillet_portal
