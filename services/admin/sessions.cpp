/*
 * Keeps login sessions in two records under one mutex: a map from id to expiry, which decides
 * whether a request is logged in, and a bounded list of issued ids, which outlasts expiry. Logging
 * out or ending the other sessions clears both; running out clears only the map. The cookie
 * functions carry the id to and from the browser.
 */
#include "admin/sessions.h"

#include <algorithm>

#include "admin/base64.h"
#include "platform/clock.h"

namespace quillet::quillet_admin {

SessionStore sessions;

std::string SessionStore::create() {
  std::string sid = base64url_encode(random_bytes(32));
  std::lock_guard guard(lock_);
  sessions_[sid] = clock::now() + SESSION_TTL_S;
  issued_.push_back(sid);
  // The 65th id pushes out the first, which is then no longer known as issued, though its session
  // stays valid until it expires.
  if (issued_.size() > ISSUED_KEPT) issued_.pop_front();
  return sid;
}

bool SessionStore::validate(const std::optional<std::string>& sid) {
  if (!sid || sid->empty()) return false;
  std::lock_guard guard(lock_);
  const auto it = sessions_.find(*sid);
  if (it == sessions_.end()) return false;
  // Expired entries are dropped only when their id is presented again; issued_ keeps the id.
  if (clock::now() > it->second) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

void SessionStore::destroy(const std::optional<std::string>& sid) {
  if (!sid || sid->empty()) return;
  std::lock_guard guard(lock_);
  sessions_.erase(*sid);
  std::erase(issued_, *sid);
}

// Without keep, every session ends.
void SessionStore::destroy_all_but(const std::optional<std::string>& keep) {
  std::lock_guard guard(lock_);
  std::erase_if(sessions_, [&](const auto& entry) { return !keep || entry.first != *keep; });
  std::erase_if(issued_, [&](const std::string& id) { return !keep || id != *keep; });
}

bool SessionStore::issued_recently(const std::optional<std::string>& sid) {
  if (!sid || sid->empty()) return false;
  std::lock_guard guard(lock_);
  return std::find(issued_.begin(), issued_.end(), *sid) != issued_.end();
}

bool is_authenticated(const web::Request& request) {
  return sessions.validate(web::cookie_field(request, SESSION_COOKIE));
}

void set_session_cookie(web::Response& response, const std::string& sid) {
  response.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" + sid + "; HttpOnly; Max-Age=" +
                                        std::to_string(SESSION_TTL_S) + "; Path=/; SameSite=lax");
}

// Name and Path must match those set at login, or the browser keeps the old cookie.
void delete_session_cookie(web::Response& response) {
  response.set_header("Set-Cookie", std::string(SESSION_COOKIE) +
                                        "=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/; SameSite=lax");
}

}  // namespace quillet::quillet_admin
