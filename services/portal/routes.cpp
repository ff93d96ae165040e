#include "portal/routes.h"

#include <initializer_list>
#include <string_view>

#include "portal/extension.h"
#include "portal/pages.h"
#include "portal/purchase.h"
#include "portal/relay.h"
#include "portal/service.h"
#include "portal/session_view.h"
#include "portal/status_poll.h"
#include "portal/voucher_connect.h"
#include "portal/voucher_logout.h"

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

struct RouteRow {
  std::string_view method;  // "GET" or "POST"
  const char* path;
  web::Handler handler;
};

// Routes whose handlers all run the same way.
void add_routes(web::App& app, web::Locking locking, std::initializer_list<RouteRow> rows) {
  for (const auto& row : rows) {
    if (row.method == "GET")
      app.get(row.path, row.handler, locking);
    else
      app.post(row.path, row.handler, locking);
  }
}

}  // namespace

void register_routes(Portal& portal) {
  web::App& app = portal.app;
  const web::Templates& templates = portal.templates;
  app.get("/branding/banner", branding_banner);
  app.get("/", [](const web::Request& request, web::Response& response) {
    web::redirect(response, root(peer(request)));
  });
  // A device's access changes wait on nft and tc: never under the handler
  // lock, so every other customer is answered meanwhile. A device's own
  // changes take turns (DeviceTurn).
  app.get("/login", page(templates, [](const web::Request& request) { return login(peer(request)); }),
          web::Locking::Unlocked);
  app.get("/status", page(templates, [](const web::Request& request) { return status_page(peer(request)); }));
  app.get("/logout", page(templates, [](const web::Request& request) { return logout_page(peer(request)); }));
  app.get("/api/session", api_session);
  // Nor do the coin handlers run under the handler lock: they wait on the
  // coin service, which can hold a command up to about 10 s behind a
  // switch-off, and on database writes. They take turns among themselves on
  // the slot. The access changes follow them.
  add_routes(app, web::Locking::Unlocked,
             {{"GET", "/api/status", api_status},
              {"POST", "/api/insert-coin/start", insert_coin_start},
              {"POST", "/api/insert-coin/done", insert_coin_done},
              {"POST", "/api/insert-coin/cancel", insert_coin_cancel},
              {"POST", "/api/extend/start", extend_start},
              {"POST", "/api/extend/cancel", extend_cancel},
              {"POST", "/api/extend/done", extend_done},
              {"POST", "/api/voucher/logout", voucher_logout},
              {"POST", "/api/voucher/connect", voucher_connect},
              {"POST", "/api/voucher/resume", voucher_resume}});
  // The relay waits on a remote unit for up to its time-out: never under
  // the handler lock, and all relays together within a share of the pool,
  // so other customers are served meanwhile whatever the units do.
  add_routes(app, web::Locking::Remote,
             {{"GET", "/api/sub/status", api_sub_status},
              {"GET", "/api/sub/rates", api_sub_rates},
              {"POST", "/api/sub/insert-coin/start", api_sub_insert_start},
              {"POST", "/api/sub/insert-coin/stop", api_sub_insert_stop},
              {"POST", "/api/sub/done", api_sub_done},
              {"POST", "/api/sub/extend/start", api_sub_extend_start}});
  app.get("/health", health, web::Locking::Immediate);
  app.catch_all_get(captive_portal_catch_all);
}

}  // namespace quillet::quillet_portal
