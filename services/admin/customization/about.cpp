// The about page: version, source revision, identity code, host name,
// uptimes, role and board, read afresh on every view except the revision
// and the start time.

#include <sys/utsname.h>

#include <ctime>
#include <filesystem>

#include "build_revision.h"
#include "admin/customization/customization.h"
#include "admin/monitoring/monitoring.h"
#include "admin/pages.h"
#include "admin/service.h"
#include "hardware/hardware.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/read_file.h"
#include "platform/text.h"
#include "platform/version.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

using json = nlohmann::ordered_json;

// Gives the time in the box's own time zone, without naming the zone. A value such as "2026-12-14
// 16:14:09" takes 19 characters, well within the buffer.
std::string local_time_text(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// The name is empty when uname fails, so the page is still built.
std::string node_name() {
  struct utsname names {};
  return ::uname(&names) == 0 ? names.nodename : "";
}

}  // namespace

// An absent or blank file gives no value silently; a file that cannot be read gives no value and a
// warning.
std::optional<std::string> _read_qlt_id() {
  try {
    if (!std::filesystem::exists(QLT_ID_PATH)) return std::nullopt;
    const std::string raw = read_file(QLT_ID_PATH);
    // Thrown to join the read errors in the catch below. The JSON serializer throws on invalid
    // UTF-8 by default, so such bytes are kept out of the page data.
    if (!text::is_valid_utf8(raw)) throw std::runtime_error("not valid UTF-8");
    std::string code = text::strip(raw);
    if (code.empty()) return std::nullopt;
    return code;
  } catch (const std::exception& e) {
    logging::warning("qlt_id read failed: {}", e.what());
    return std::nullopt;
  }
}

// Both uptimes go through the same formatter, but the admin's is computed from the given start
// time: started at 1000 and viewed at 1090, it formats 90 seconds. The revision comes from
// admin.git_info, which must be filled in beforehand.
json load_about_data(const Admin& admin, std::int64_t admin_started_at) {
  const std::string host = node_name();
  const std::int64_t now = clock::now();
  json git = json::object();
  // Without a hash, git stays an empty object instead of one holding blank fields.
  if (!admin.git_info.hash.empty())
    git = {{"hash", admin.git_info.hash}, {"date", admin.git_info.date}, {"subject", admin.git_info.subject}};
  const auto code = _read_qlt_id();
  const std::string board = hardware::board_model();
  return {{"sbc_version", SBC_VERSION},
          {"git", std::move(git)},
          {"qlt_id", code ? json(*code) : json(nullptr)},
          {"hostname", host},
          {"admin_started_at_iso", local_time_text(admin_started_at)},
          {"admin_uptime", fmt_duration_short(static_cast<double>(now - admin_started_at))},
          {"system_uptime", fmt_duration_short(read_uptime_seconds())},
          {"device_role", settings_store::device_role()},
          {"board", board.empty() ? "—" : board}};
}

void register_about_route(Admin& admin) {
  // Taken once at registration and copied into the handler, so the uptime shown counts from this
  // call and not from the first view.
  const std::int64_t started_at = clock::now();
  // The handler keeps a reference to admin, which must therefore outlive the route table's use of
  // it.
  admin.routes.add({"GET", "/about", "about_page", {}, 28},
                   [&admin, started_at](const web::Request& request, const Fields&, web::Response& response) {
                     if (!require_login(request, response)) return;
                     render_page(admin, response, "about.html",
                                 {{"title", page_title("About")},
                                  {"current_page", "about"},
                                  {"data", load_about_data(admin, started_at)},
                                  // Where the install root is no checkout, the
                                  // build still knows its own revision.
                                  {"build_revision", *BUILD_REVISION ? json(BUILD_REVISION) : json()}});
                   });
}

}  // namespace quillet::quillet_admin
