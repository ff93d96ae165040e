/*
 * Reads the wizard flag from the config table and the installed revision from git. A failed read
 * is logged as a warning and answered with a fallback, false or an empty GitInfo, so callers
 * cannot tell it from a box that has no such data.
 */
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
    // A missing row, or a value without text, means not completed and is not logged as a failure.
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
  // With -C git works in root, and this process keeps its own working directory.
  const auto git = [&root](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", root});
    return command::run(args, 3s);
  };
  // All three run before any answer is looked at.
  const command::Result runs[] = {git({"rev-parse", "--short=10", "HEAD"}), git({"log", "-1", "--format=%ci"}),
                                  git({"log", "-1", "--format=%s"})};
  for (const auto& r : runs) {
    // A tree without revision data is no failure: git answers, non-zero.
    if (r.outcome != command::Outcome::Exited) {
      logging::warning("git info lookup failed: {}", r.error);
      return {};
    }
    if (!text::is_valid_utf8(r.out)) {
      logging::warning("git info lookup failed: {}", "output is not valid UTF-8");
      return {};
    }
  }
  const auto& [hash, date, subject] = runs;
  // Hash and date are needed together, but a failed subject lookup only leaves the subject empty.
  // Stripping removes the newline that git prints after each answer.
  if (hash.exit_code != 0 || date.exit_code != 0) return {};
  return {text::strip(hash.out), text::strip(date.out), subject.exit_code == 0 ? text::strip(subject.out) : ""};
}

}  // namespace quillet::quillet_admin
