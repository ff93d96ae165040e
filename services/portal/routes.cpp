#include "portal/routes.h"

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
  // The coin handlers wait on the coin service, which can hold a command up
  // to about 10 s behind a switch-off, and on database writes: never under
  // the handler lock. They take turns among themselves on the slot.
  app.get("/api/status", api_status, web::Locking::Unlocked);
  app.post("/api/insert-coin/start", insert_coin_start, web::Locking::Unlocked);
  app.post("/api/insert-coin/done", insert_coin_done, web::Locking::Unlocked);
  app.post("/api/insert-coin/cancel", insert_coin_cancel, web::Locking::Unlocked);
  app.get("/api/session", api_session);
  app.post("/api/extend/start", extend_start, web::Locking::Unlocked);
  app.post("/api/extend/cancel", extend_cancel, web::Locking::Unlocked);
  app.post("/api/extend/done", extend_done, web::Locking::Unlocked);
  app.post("/api/voucher/logout", voucher_logout, web::Locking::Unlocked);
  app.post("/api/voucher/connect", voucher_connect, web::Locking::Unlocked);
  app.post("/api/voucher/resume", voucher_resume, web::Locking::Unlocked);
  // The relay waits on a remote unit for up to its time-out: never under
  // the handler lock, and all relays together within a share of the pool,
  // so other customers are served meanwhile whatever the units do.
  app.get("/api/sub/status", api_sub_status, web::Locking::Remote);
  app.get("/api/sub/rates", api_sub_rates, web::Locking::Remote);
  app.post("/api/sub/insert-coin/start", api_sub_insert_start, web::Locking::Remote);
  app.post("/api/sub/insert-coin/stop", api_sub_insert_stop, web::Locking::Remote);
  app.post("/api/sub/done", api_sub_done, web::Locking::Remote);
  app.post("/api/sub/extend/start", api_sub_extend_start, web::Locking::Remote);
  app.get("/health", health, web::Locking::Immediate);
  app.catch_all_get(captive_portal_catch_all);
}

}  // namespace quillet::quillet_portal
