#include "admin/passwords.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>

#include "admin/base64.h"
#include "admin/check_turns.h"
#include "platform/clock.h"

namespace quillet::quillet_admin {
namespace {

constexpr std::size_t SALT_BYTES = 16;
// 128 * r * N = 16 MiB of working memory, plus OpenSSL's own room.
constexpr std::uint64_t SCRYPT_MAXMEM = 64ull * 1024 * 1024;
constexpr std::size_t SCRYPT_WORKING_MEMORY = 128 * SCRYPT_R * SCRYPT_N;

// glibc maps a large block on its own only until the first one is freed;
// then it raises its threshold and serves the next ones from the calling
// thread's arena, which keeps them after they are freed (a trim does not
// reach the top of a thread's arena). A fixed threshold keeps every scrypt
// buffer mapped apart, so freeing it unmaps it.
void map_buffers_apart() {
  static const bool fixed = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(SCRYPT_WORKING_MEMORY)) == 1;
  (void)fixed;
}

CheckTurns turns(MAX_PARALLEL_DERIVATIONS);

std::string derive(const std::string& password, const std::string& salt, std::size_t length,
                   const std::function<bool()>& still_wanted = {}, CheckOrder order = CheckOrder::Arrival) {
  if (length == 0) throw std::runtime_error("scrypt: empty key");
  map_buffers_apart();
  const CheckTurn turn(turns, order);
  if (still_wanted && !still_wanted()) throw std::runtime_error("scrypt: no longer wanted");
  std::string key(length, '\0');
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), SCRYPT_N, SCRYPT_R, SCRYPT_P, SCRYPT_MAXMEM,
                     reinterpret_cast<unsigned char*>(key.data()), key.size()) != 1)
    throw std::runtime_error("scrypt derivation failed");
  return key;
}

}  // namespace

std::string hash_password(const std::string& password) {
  const std::string salt = random_bytes(SALT_BYTES);
  return "scrypt$" + base64_encode(salt) + "$" + base64_encode(derive(password, salt, SCRYPT_DKLEN));
}

bool verify_password(const std::string& password, const std::optional<std::string>& hashed,
                     const std::function<bool()>& still_wanted, CheckOrder order) {
  if (!hashed) return false;
  try {
    const auto first = hashed->find('$');
    if (first == std::string::npos) return false;
    const auto second = hashed->find('$', first + 1);
    if (second == std::string::npos) return false;
    if (hashed->substr(0, first) != "scrypt") return false;
    const auto salt = base64_decode(std::string_view(*hashed).substr(first + 1, second - first - 1));
    const auto key = base64_decode(std::string_view(*hashed).substr(second + 1));
    if (!salt || !key || key->empty()) return false;
    const std::string derived = derive(password, *salt, key->size(), still_wanted, order);
    return CRYPTO_memcmp(derived.data(), key->data(), key->size()) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::size_t password_checks_waiting() { return turns.waiting(); }

std::optional<std::string> get_owner_password_hash(db::Connection& conn) {
  const auto row = conn.execute("SELECT value FROM config WHERE key = 'owner_password_hash'").fetchone();
  if (!row) return std::nullopt;
  auto value = (*row)[0].as_text();
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool set_first_password(const std::string& password) {
  // Hash before the database is touched: scrypt is slow.
  const std::string hashed = hash_password(password);
  auto conn = db::open_db(false);
  const auto result = conn->execute(
      "INSERT INTO config (key, value, updated_at) VALUES ('owner_password_hash', ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at "
      "WHERE config.value = ''",
      {hashed, clock::now()});
  conn->commit();
  return result.rowcount() == 1;
}

bool password_is_set() {
  try {
    auto conn = db::open_db(true);
    const bool set = get_owner_password_hash(*conn).has_value();
    conn->close();
    return set;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quillet::quillet_admin
