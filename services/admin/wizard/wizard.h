#pragma once

// The first-run setup wizard: its completion flag, the host name it gives
// the box, the cloud check of its connectivity step, and its routes.

#include <string>
#include <utility>

#include "platform/result.h"
#include "web/web.h"

namespace quillet::quillet_admin {

struct Admin;

// Sets the completion flag ("1"); logs and returns on failure.
void mark_wizard_completed();

// ---- Host name ---------------------------------------------------------------
inline constexpr const char* HOSTS_PATH = "/etc/hosts";
inline constexpr const char* HOSTNAME_PATH = "/etc/hostname";

// 3 to 32 of a-z, 0-9 and "-", not beginning or ending with "-".
bool _is_valid_hostname(const std::string& name);
// The six characters after "QLT-" of the identity code, lower case; "sbc"
// without a usable code.
std::string _qlt_id_short();
std::string _default_hostname();
// `hostname`, else /etc/hostname, else "quillet-sbc"; never empty.
std::string _current_hostname();
// hosts_text with every "127.0.1.1 <name>..." line replaced by
// "127.0.1.1\t<name>", or such a line appended when there is none.
std::string hosts_with_name(const std::string& hosts_text, const std::string& name);
// hostnamectl set-hostname, then /etc/hosts kept in step (replaced
// atomically, its other lines unchanged; a failure there is only logged).
OpResult apply_hostname(const std::string& new_name);

// ---- Connectivity ------------------------------------------------------------
inline constexpr const char* CLOUD_ENDPOINT = "https://cloud.quillet.ph/";

struct CloudCheck {
  bool reachable = false;
  std::string detail;  // "HTTP <status>", "network: ...", "unexpected: ..."
};
// HEAD of url with our User-Agent; any HTTP answer counts as reachable.
CloudCheck cloud_reachable(double timeout_s = 5.0, const std::string& url = CLOUD_ENDPOINT);

// The connectivity page goes out as its checks end: everything before the
// first check at once, then the ping's result, then the cloud's. The
// template puts this mark where the next unknown result goes.
inline constexpr const char* TEST_PAGE_MARK = "<!--checking-->";
// Answers GET /wizard/test (once the page may render) with that stream.
void stream_test_page(const Admin& admin, const web::Request& request, web::Response& response);

// The wizard's fourteen routes, in the table's order.
void register_wizard_routes(Admin& admin);

}  // namespace quillet::quillet_admin
