#include "admin/pages.h"

#include <vector>

#include "admin/service.h"
#include "admin/sessions.h"
#include "ifmgr/ifmgr.h"
#include "lan_settings/lan_settings.h"
#include "platform/text.h"
#include "platform/version.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

std::optional<std::string> message(const std::map<std::string, std::string>& table,
                                   const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  const auto it = table.find(*key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The navigation, grouped as an operator thinks of the box: key, label, path
// and the name the page's own title gives it, where that differs.
struct Section {
  const char* key;
  const char* label;
  const char* path;
  const char* page_name = nullptr;
};
const struct {
  const char* name;
  std::vector<Section> sections;
} GROUPS[] = {
    {"Overview", {{"dashboard", "Dashboard", "/dashboard"}, {"traffic", "Traffic", "/traffic"}}},
    {"Selling",
     {{"vouchers", "Vouchers", "/vouchers"},
      {"rates", "Rates", "/rates", "SBC Device Rates"},
      {"sales", "Sales", "/sales"},
      {"collections", "Coin box", "/collections", "Coin Collection"}}},
    {"Customers",
     {{"esp_vouchers", "Remote units", "/esp-vouchers", "ESP Vouchers"},
      {"pppoe", "PPPoE", "/pppoe"},
      {"abuse", "Lockouts", "/abuse", "Abuse"}}},
    {"The box",
     {{"network", "Network", "/network"},
      {"system", "System", "/system"},
      {"customization", "Customer portal", "/customization", "Customization"},
      {"audit", "Audit log", "/audit", "Audit Log"},
      {"about", "About", "/about"}}},
};

// Pages with a navigation key get the menu, that entry marked and named on
// the phone's menu button. A menu entry's own page is named in the browser's
// tab as the menu names it; a page under an entry (the GPIO tools under
// System) keeps its own title.
void add_navigation(nlohmann::ordered_json& context) {
  const auto current = context.find("current_page");
  if (current == context.end() || !current->is_string()) return;
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  std::string current_label;
  for (const auto& group : GROUPS) {
    nlohmann::ordered_json links = nlohmann::ordered_json::array();
    for (const auto& section : group.sections) {
      const bool active = *current == section.key;
      if (active) {
        current_label = section.label;
        const std::string own_title = page_title(section.page_name ? section.page_name : section.label);
        if (context.value("title", "") == own_title) context["tab_title"] = page_title(section.label);
      }
      links.push_back({{"href", section.path}, {"label", section.label}, {"active", active}});
    }
    groups.push_back({{"name", group.name}, {"links", std::move(links)}});
  }
  context["nav_groups"] = std::move(groups);
  context["nav_current"] = current_label;
  context["has_nav"] = true;
}

nlohmann::ordered_json globals(const Admin& admin) {
  const auto lan = lan_settings::lan_state();
  const auto wan = ifmgr::emergency_wan_admin();
  return {
      {"sbc_version", SBC_VERSION},
      // Empty renders as absent, so the layout leaves the hash out.
      {"git_hash_short", admin.git_info.hash.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(admin.git_info.hash.substr(0, 7))},
      {"is_vendo", settings_store::is_vendo()},
      {"lan_state",
       {{"intent", lan.intent}, {"effective", lan.effective}, {"degraded", lan.degraded}, {"reason", lan.reason}}},
      {"emergency_wan_admin",
       {{"active", wan.active}, {"subnet", wan.subnet}, {"url", wan.url}, {"reason", wan.reason}}},
  };
}

void answer_message(web::Response& response, const std::string& path, const char* kind, const std::string& key,
                    const std::vector<std::pair<std::string, std::string>>& extras) {
  // An extra echoes what was typed so the page can offer it again; a
  // bounded echo is enough for that (a valid host name has at most 63
  // characters), and keeps the redirect small whatever was sent.
  constexpr std::size_t MAX_ECHO_CHARS = 63;
  std::vector<std::pair<std::string, std::string>> query{{kind, key}};
  for (const auto& [name, value] : extras) query.emplace_back(name, text::first_chars(value, MAX_ECHO_CHARS));
  web::redirect(response, web::with_query(path, query), 303);
}

}  // namespace

std::string page_title(const std::string& name) { return name + " — Quillet Admin"; }

std::string client_host(const web::Request& request) {
  const std::string host = web::peer_host(request);
  return host.empty() ? "?" : host;
}

bool require_login(const web::Request& request, web::Response& response) {
  if (is_authenticated(request)) return true;
  web::redirect(response, "/login", 302);
  return false;
}

bool require_login_json(const web::Request& request, web::Response& response) {
  if (is_authenticated(request)) return true;
  web::send_json(response, {{"ok", false}, {"error", "unauth"}}, 403);
  return false;
}

nlohmann::ordered_json page_messages(const web::Request& request, const MessageTables& tables) {
  const auto flash = message(tables.flash, web::query_field(request, "flash"));
  const auto error = message(tables.error, web::query_field(request, "error"));
  return {{"flash_msg", flash ? nlohmann::ordered_json(*flash) : nullptr},
          {"error_msg", error ? nlohmann::ordered_json(*error) : nullptr}};
}

void answer_flash(web::Response& response, const std::string& path, const std::string& key,
                  const std::vector<std::pair<std::string, std::string>>& extras) {
  answer_message(response, path, "flash", key, extras);
}

void answer_error(web::Response& response, const std::string& path, const std::string& key,
                  const std::vector<std::pair<std::string, std::string>>& extras) {
  answer_message(response, path, "error", key, extras);
}

void render_page(const Admin& admin, web::Response& response, const std::string& template_name,
                 nlohmann::ordered_json context) {
  web::send_html(response, page_html(admin, template_name, page_context(admin, std::move(context))));
}

nlohmann::ordered_json page_context(const Admin& admin, nlohmann::ordered_json context) {
  context.update(globals(admin));
  add_navigation(context);
  return context;
}

std::string page_html(const Admin& admin, const std::string& template_name, nlohmann::ordered_json context) {
  context["content"] = admin.templates.render(template_name, context);
  return admin.templates.render("layout.html", context);
}

}  // namespace quillet::quillet_admin
