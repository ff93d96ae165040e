/*
 * Recognises browsers by a random token in a cookie, matched through its SHA-256 digest in the
 * state database. owner_device turns a request's cookie into a known digest; remember_owner_device
 * builds on it, reusing that token or making a new one, and calls store_used before it sets the
 * cookie. init_owner_devices has to create the table first, or lookups find nothing and storing
 * ends in a warning.
 */
#include "admin/owner_devices.h"

#include <openssl/sha.h>

#include "admin/base64.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"

namespace quillet::quillet_admin {
namespace {

std::string sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : digest) {
    // Two digits per byte, high half first, so 0x0a becomes "0a" and the digest always has 64
    // characters.
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0f];
  }
  return out;
}

// Stores digest as used now and forgets all but the most recent ones.
void store_used(const std::string& digest) {
  auto conn = db::open_db(false);
  conn->execute(
      "INSERT INTO owner_devices (token_sha256, last_login_at) VALUES (?, ?) "
      "ON CONFLICT(token_sha256) DO UPDATE SET last_login_at = excluded.last_login_at",
      {digest, clock::now()});
  // Runs after the upsert, before the commit, so the new row is ranked too: a 17th browser pushes
  // out the one used longest ago, and rowid settles logins in the same second.
  conn->execute(
      "DELETE FROM owner_devices WHERE token_sha256 NOT IN "
      "(SELECT token_sha256 FROM owner_devices ORDER BY last_login_at DESC, rowid DESC LIMIT ?)",
      {static_cast<std::int64_t>(OWNER_DEVICES_KEPT)});
  conn->commit();
  conn->close();
}

}  // namespace

void init_owner_devices() {
  try {
    auto conn = db::open_db(false);
    conn->execute(
        "CREATE TABLE IF NOT EXISTS owner_devices (token_sha256 TEXT PRIMARY KEY, last_login_at INTEGER NOT NULL)");
    // An address is anyone's on the LAN: it no longer stands for the owner.
    conn->execute("DROP TABLE IF EXISTS admin_login_addresses");
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    logging::warning("init_owner_devices failed: {}", e.what());
  }
}

std::optional<std::string> owner_device(const web::Request& request) {
  const auto token = web::cookie_field(request, DEVICE_COOKIE);
  if (!token || token->empty()) return std::nullopt;
  try {
    const std::string digest = sha256_hex(*token);
    auto conn = db::open_db(true);
    const bool known =
        conn->execute("SELECT 1 FROM owner_devices WHERE token_sha256 = ?", {digest}).fetchone().has_value();
    conn->close();
    if (known) return digest;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void remember_owner_device(const web::Request& request, web::Response& response) {
  const auto carried = owner_device(request);
  // Reading the cookie again finds a value: owner_device gives a digest only for a present,
  // non-empty cookie.
  const std::string token =
      carried ? *web::cookie_field(request, DEVICE_COOKIE) : base64url_encode(random_bytes(32));
  try {
    store_used(carried ? *carried : sha256_hex(token));
  } catch (const std::exception& e) {
    logging::warning("remember_owner_device failed: {}", e.what());
    // Without a stored digest the cookie would name no device, so it is not sent.
    return;
  }
  response.set_header("Set-Cookie", std::string(DEVICE_COOKIE) + "=" + token + "; HttpOnly; Max-Age=" +
                                        std::to_string(DEVICE_COOKIE_TTL_S) + "; Path=/; SameSite=lax");
}

}  // namespace quillet::quillet_admin
