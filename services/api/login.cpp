#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "api/handlers.h"
#include "api/router_password.h"
#include "login_throttle/login_throttle.h"
#include "platform/logging.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_api {
namespace {

constexpr std::size_t CHALLENGE_BYTES = 16;

// The service's one throttle, shared by every connection.
login_throttle::LoginThrottle throttle;

std::string setting_text(std::string_view key) {
  const auto value = settings_store::get(key);
  return value && value->is_text() ? value->text() : std::string();
}

std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 0xF];
  }
  return out;
}

// "00" and the MD5 of a zero byte, the password and the raw challenge.
std::string expected_response(const std::string& password, const std::string& challenge) {
  const std::string input = std::string(1, '\0') + password + challenge;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 unavailable");
  return "00" + hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Compares without an early exit, so timing tells nothing of the secret.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Reply login_result(ConnState& state, bool ok, std::string_view form, const std::string& name,
                   const std::string& password) {
  if (!ok) {
    logging::warning("api: login FAILED [{}] vlan={} user={}", form, state.vlan, name);
    if (throttle.failed(state.peer))
      logging::warning("api: {} failed logins from {} within {}s, refusing its logins for {}s",
                       login_throttle::MAX_FAILED_LOGINS, state.peer, login_throttle::FAILED_LOGIN_WINDOW.count(),
                       login_throttle::LOGIN_REFUSAL.count());
    return trap("cannot log in");
  }
  state.authed = true;
  state.factory_password = password == factory_password();
  logging::info("api: login ok [{}] vlan={} user={}", form, state.vlan, name);
  return done();
}

}  // namespace

Reply _do_login(ConnState& state, const Attrs& attrs) {
  const std::string name = attr(attrs, "name");
  const std::string sent_password = attr(attrs, "password");
  const std::string response = attr(attrs, "response");
  const bool credentials = !response.empty() || !name.empty() || !sent_password.empty();
  // A refused address learns nothing, not even whether these were right.
  if (credentials && throttle.refused(state.peer)) return trap("cannot log in");
  // The settings may still hold the published password that start-up could
  // not yet replace.
  if (credentials && !settle_factory_password()) return login_result(state, false, "settings", name, {});
  const std::string user = setting_text("rosapi_user");
  const std::string password = setting_text("rosapi_pass");

  if (!response.empty()) {
    // A response counts only against a challenge issued on this connection,
    // and each challenge answers one response: no replay, no guessing loop.
    const auto challenge = std::exchange(state.login_challenge, std::nullopt);
    const bool ok = challenge && name == user && same_secret(response, expected_response(password, *challenge));
    return login_result(state, ok, "challenge", name, password);
  }
  if (!name.empty() || !sent_password.empty())
    return login_result(state, name == user && same_secret(sent_password, password), "plain", name, password);

  std::string challenge(CHALLENGE_BYTES, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(challenge.data()), CHALLENGE_BYTES) != 1)
    throw std::runtime_error("no random bytes for a login challenge");
  state.login_challenge = challenge;
  return done_ret(hex(challenge));
}

}  // namespace quillet::quillet_api
