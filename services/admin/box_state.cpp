#include "admin/box_state.h"

#include <chrono>

#include "platform/command.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::quillet_admin {

bool wizard_completed() {
  try {
    auto conn = db::open_db(true);
    const auto row = conn->execute("SELECT value FROM config WHERE key = ?", {WIZARD_COMPLETED_KEY}).fetchone();
    conn->close();
    if (!row || !(*row)[0].as_text()) return false;
    const std::string value = text::to_lower(text::strip(*(*row)[0].as_text()));
    return value == "1" || value == "true" || value == "yes" || value == "on";
  } catch (const std::exception& e) {
    logging::warning("wizard_completed read failed: {}", e.what());
    return false;
  }
}

GitInfo _read_git_info(const std::string& root) {
  using namespace std::chrono_literals;
  try {
    const auto git = [&root](const std::string& format) {
      return command::run({"git", "-C", root, "log", "-1", "--abbrev=10", "--format=" + format}, 3s);
    };
    const auto hash = git("%h");
    const auto date = git("%cd");
    if (!hash.ok() || !date.ok()) return {};
    const auto subject = git("%s");
    return {text::strip(hash.out), text::strip(date.out), subject.ok() ? text::strip(subject.out) : ""};
  } catch (const std::exception& e) {
    logging::warning("git info lookup failed: {}", e.what());
    return {};
  }
}

}  // namespace quillet::quillet_admin
