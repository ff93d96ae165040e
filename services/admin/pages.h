#pragma once

// What every admin page shares: the login checks, the page layout with its
// globals, the message keys a form's redirect carries back to its page.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/web.h"

namespace quillet::quillet_admin {

struct Admin;

// "Vouchers" → "Vouchers — Quillet Admin".
std::string page_title(const std::string& name);

// The request's peer address for log lines, "?" when it has none.
std::string client_host(const web::Request& request);

// Login checks: true when the request may go on; otherwise the refusal is
// answered (302 to /login for pages, forms and downloads; 403
// {"ok": false, "error": "unauth"} for JSON endpoints).
bool require_login(const web::Request& request, web::Response& response);
bool require_login_json(const web::Request& request, web::Response& response);

// A page area's texts for its "flash" and "error" keys.
struct MessageTables {
  std::map<std::string, std::string> flash;
  std::map<std::string, std::string> error;
};
// flash_msg and error_msg for the request's keys (null when absent or
// unknown).
nlohmann::ordered_json page_messages(const web::Request& request, const MessageTables& tables);

// 303 to path with "flash" or "error" set to key, then the extras (each cut
// to its first 63 characters); every value percent-encoded.
void answer_flash(web::Response& response, const std::string& path, const std::string& key,
                  const std::vector<std::pair<std::string, std::string>>& extras = {});
void answer_error(web::Response& response, const std::string& path, const std::string& key,
                  const std::vector<std::pair<std::string, std::string>>& extras = {});

// The page's own template rendered into the layout, with the globals
// (sbc_version, git_hash_short, is_vendo, lan_state, emergency_wan_admin)
// read afresh for this render. 200.
void render_page(const Admin& admin, web::Response& response, const std::string& template_name,
                 nlohmann::ordered_json context);
// The same in two halves, for a page rendered in stages from one context:
// the page's keys with the globals and the navigation, and the page's text.
nlohmann::ordered_json page_context(const Admin& admin, nlohmann::ordered_json context);
std::string page_html(const Admin& admin, const std::string& template_name, nlohmann::ordered_json context);

}  // namespace quillet::quillet_admin
