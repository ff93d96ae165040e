#pragma once

// Operator sessions: random ids behind one cookie, kept in memory only,
// each living a fixed time from its creation.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "web/web.h"

namespace quillet::quillet_admin {

inline constexpr const char* SESSION_COOKIE = "quillet_admin_session";
inline constexpr std::int64_t SESSION_TTL_S = 43200;

class SessionStore {
 public:
  // A new id: 32 random bytes as unpadded URL-safe Base64 (43 characters).
  std::string create();
  // Whether sid names a live session; an expired one is removed.
  bool validate(const std::optional<std::string>& sid);
  void destroy(const std::optional<std::string>& sid);
  // Ends every session but keep (after a password change, the others may
  // be someone who knew the old password).
  void destroy_all_but(const std::optional<std::string>& keep);
  // Whether sid is one of the last ids this process issued that no logout
  // or password change ended, live or run out: a browser that logged in
  // here before.
  bool issued_recently(const std::optional<std::string>& sid);

 private:
  static constexpr std::size_t ISSUED_KEPT = 64;
  // id → expiry in wall-clock Unix seconds.
  std::unordered_map<std::string, std::int64_t> sessions_;
  // The last ISSUED_KEPT ids issued, oldest first.
  std::deque<std::string> issued_;
  std::mutex lock_;
};

// The process's one store.
extern SessionStore sessions;

// Whether the request's session cookie names a live session.
bool is_authenticated(const web::Request& request);

// The session cookie on an answer: set for SESSION_TTL_S, or deleted.
void set_session_cookie(web::Response& response, const std::string& sid);
void delete_session_cookie(web::Response& response);

}  // namespace quillet::quillet_admin
