#include "portal/routes.h"

#include "portal/pages.h"
#include "portal/service.h"

namespace quillet::quillet_portal {
namespace {

std::optional<std::string> peer(const web::Request& request) {
  std::string host = web::peer_host(request);
  if (host.empty()) return std::nullopt;
  return host;
}

// A page handler: its decision answered as a redirect or a rendered page.
web::Handler page(const web::Templates& templates, std::function<PageAnswer(const web::Request&)> decide) {
  return [&templates, decide = std::move(decide)](const web::Request& request, web::Response& response) {
    const PageAnswer answer = decide(request);
    if (!answer.redirect.empty())
      web::redirect(response, answer.redirect);
    else
      web::send_html(response, templates.render(answer.template_name, answer.context));
  };
}

}  // namespace

void register_routes(Portal& portal) {
  web::App& app = portal.app;
  const web::Templates& templates = portal.templates;
  app.get("/branding/banner", branding_banner);
  app.get("/", [](const web::Request& request, web::Response& response) {
    web::redirect(response, root(peer(request)));
  });
  app.get("/login", page(templates, [](const web::Request& request) { return login(peer(request)); }));
  app.get("/status", page(templates, [](const web::Request& request) { return status_page(peer(request)); }));
  app.get("/logout", page(templates, [](const web::Request& request) {
            return logout_page(peer(request), {web::query_field(request, "code"), web::query_field(request, "used"),
                                               web::query_field(request, "left"), web::query_field(request, "total")});
          }));
  app.get("/health", health);
  app.catch_all_get(captive_portal_catch_all);
}

}  // namespace quillet::quillet_portal
