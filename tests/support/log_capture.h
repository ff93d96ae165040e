#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "platform/logging.h"

namespace quillet::testkit {

// Captures the process's log lines for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(logging::Level level = logging::Level::Debug, std::string name_prefix = {});
  ~LogCapture();
  std::string text() const { return logging::written_to(out_); }
  // Messages without the time stamp, each as "LEVEL message".
  std::vector<std::string> lines() const;
  bool contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }

 private:
  std::ostringstream out_;
  logging::Level previous_;
};

}  // namespace quillet::testkit
