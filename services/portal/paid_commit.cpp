/*
 * Keeps a paid write from failing on a short database lock. commit_paid retries while
 * database_busy recognises the error and rethrows anything else, and answer_box_busy gives the 503
 * for a change that could not be written.
 */
#include "portal/paid_commit.h"

#include <chrono>
#include <string>
#include <thread>

#include "platform/logging.h"
#include "portal/access_change.h"

namespace quillet::quillet_portal {
namespace {

constexpr std::chrono::milliseconds RETRY_WAITS[] = {std::chrono::milliseconds(100), std::chrono::milliseconds(300),
                                                     std::chrono::milliseconds(600)};

}  // namespace

bool database_busy(const std::exception& e) {
  if (!dynamic_cast<const db::DbError*>(&e)) return false;
  const std::string text = e.what();
  return text.find("database is locked") != std::string::npos || text.find("database is busy") != std::string::npos ||
         text.find("database table is locked") != std::string::npos;
}

void answer_box_busy(web::Response& response) {
  response.set_header("Retry-After", std::to_string(BOX_BUSY_RETRY_AFTER.count()));
  web::send_json(response, {{"ok", false}, {"error", "busy"}, {"message", BOX_BUSY}}, 503);
}

void commit_paid(const std::function<void(db::Connection&)>& write) {
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      auto conn = db::open_db(false);
      // A retry runs write again from the start on a new connection, so anything it does outside
      // the database is repeated.
      write(*conn);
      conn->commit();
      return;
    } catch (const db::DbError& e) {
      // Attempts 0 to 2 wait 100, 300 and 600 ms; attempt 3 rethrows, which also keeps the index
      // below in range.
      if (!database_busy(e) || attempt == std::size(RETRY_WAITS)) throw;
      logging::warning("paid write met a busy database ({}); retrying", e.what());
      std::this_thread::sleep_for(RETRY_WAITS[attempt]);
    }
  }
}

}  // namespace quillet::quillet_portal
