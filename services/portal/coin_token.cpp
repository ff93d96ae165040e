/*
 * Issues the random tokens that coin session pages carry and checks them when they come back. A
 * start hands out the plain token and stores its hash; later requests have their token read,
 * hashed again and compared. The pair built by asker_of is what owned_by judges a session by.
 */
#include "portal/coin_token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "portal/client_address.h"

namespace quillet::quillet_portal {
namespace {

constexpr std::size_t TOKEN_BYTES = 16;

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: byte 0x0a becomes "0a", so every byte gives two digits.
    out += DIGITS[bytes[i] >> 4];
    out += DIGITS[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

Asker asker_of(const web::Request& request, const std::string& client) {
  return {_mac_for_ip(client).value_or(""), request_coin_token(request)};
}

std::string new_coin_token() {
  unsigned char bytes[TOKEN_BYTES];
  // Throwing here keeps a start from handing out a guessable token.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the system random source failed");
  return hex(bytes, sizeof bytes);
}

std::string coin_token_hash(const std::string& token) {
  if (token.empty()) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return hex(digest, sizeof digest);
}

std::string request_coin_token(const web::Request& request) {
  if (std::string header = request.get_header_value(COIN_TOKEN_HEADER); !header.empty()) return header;
  // Parsed without exceptions: a malformed body yields a value that is no object, and so an empty
  // token.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return "";
  const auto token = body.find("token");
  return token != body.end() && token->is_string() ? token->get<std::string>() : "";
}

bool coin_token_matches(const std::string& stored_hash, const std::string& token) {
  const std::string hash = coin_token_hash(token);
  // Sizes must agree first, because CRYPTO_memcmp reads that many bytes from both; its time does
  // not show where they differ.
  return !stored_hash.empty() && hash.size() == stored_hash.size() &&
         CRYPTO_memcmp(hash.data(), stored_hash.data(), hash.size()) == 0;
}

}  // namespace quillet::quillet_portal
