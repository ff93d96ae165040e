/*
 * Points the process's log at a string stream for the object's life and splits what was written
 * into lines.
 */
#include "log_capture.h"

namespace quillet::testkit {

// previous_ is read before configure changes the level, so the destructor can put it back.
LogCapture::LogCapture(logging::Level level, std::string name_prefix) : previous_(logging::current_level()) {
  logging::configure(level, &out_, std::move(name_prefix));
}

LogCapture::~LogCapture() { logging::configure(previous_); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  std::string line;
  // "YYYY-MM-DD HH:MM:SS,mmm " is 24 characters.
  while (std::getline(in, line)) out.push_back(line.size() > 24 ? line.substr(24) : line);
  return out;
}

}  // namespace quillet::testkit
