#include "admin/login_guard.h"

#include "admin/audit.h"
#include "admin/pages.h"
#include "admin/passwords.h"
#include "login_throttle/login_throttle.h"
#include "platform/logging.h"

namespace quillet::quillet_admin {
namespace {

login_throttle::LoginThrottle throttle;

}  // namespace

LoginCheck check_login(const web::Request& request, const std::string& password,
                       const std::optional<std::string>& stored, const std::function<void()>& record_wrong) {
  const std::string peer = client_host(request);
  if (throttle.refused(peer)) return LoginCheck::Refused;
  // Guesses sent at once wait for their turn together: those whose address
  // is refused meanwhile are not checked.
  if (verify_password(password, stored, [&] { return !throttle.refused(peer); })) return LoginCheck::Right;
  if (throttle.refused(peer)) return LoginCheck::Refused;
  record_wrong();
  if (throttle.failed(peer)) {
    logging::warning("admin: {} failed logins from {} within {}s, refusing its logins for {}s",
                     login_throttle::MAX_FAILED_LOGINS, peer, login_throttle::FAILED_LOGIN_WINDOW.count(),
                     login_throttle::LOGIN_REFUSAL.count());
    audit_log(request, "auth.login_refused", "auth", {},
              {{"failures", login_throttle::MAX_FAILED_LOGINS},
               {"refused_for_s", login_throttle::LOGIN_REFUSAL.count()}});
  }
  return LoginCheck::Wrong;
}

}  // namespace quillet::quillet_admin
