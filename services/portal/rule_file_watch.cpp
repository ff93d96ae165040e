#include "portal/rule_file_watch.h"

#include <pthread.h>

#include <chrono>

#include "fw_conf/fw_conf.h"
#include "platform/logging.h"

namespace quillet::quillet_portal {

bool _rule_file_watch_pass(RebuildQueue& rebuilds) {
  // nft that cannot list the tables (a busy host) is no sign that they are gone.
  if (fw_conf::tables_loaded().value_or(true)) return false;
  logging::warning("the rule file is gone from the kernel — loading it again and rebuilding");
  rebuilds.request();
  return true;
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
