#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/logging.h"

namespace quillet::testkit {

// The process's stdout, where a service's lines go (unlike LogCapture's
// stream), kept in a file of its own for the life of the object, the
// logger writing there with name_prefix.
class StdoutCapture {
 public:
  explicit StdoutCapture(std::string name_prefix = "quillet_test") : prefix_(std::move(name_prefix)) {
    std::fflush(stdout);
    file_ = mkstemp(path_);
    saved_ = dup(STDOUT_FILENO);
    dup2(file_, STDOUT_FILENO);
    logging::configure(logging::Level::Info, nullptr, prefix_);
  }
  ~StdoutCapture() {
    logging::configure(logging::Level::Info);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(file_);
    std::remove(path_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The messages written so far, without time stamp, level and name.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream lines(text());
    const std::string mark = " " + prefix_ + ": ";
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find(mark);
      out.push_back(at == std::string::npos ? line : line.substr(at + mark.size()));
    }
    return out;
  }

 private:
  std::string prefix_;
  char path_[32] = "/tmp/stdout-capture-XXXXXX";
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace quillet::testkit
