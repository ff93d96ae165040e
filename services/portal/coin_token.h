#pragma once

// The token a coin session's page is given at its start and sends back with
// every poll, done and cancel: together with the device's MAC it tells the
// page that started a purchase or an extension from anyone who later holds
// the same address. The box keeps only its SHA-256, in memory and in the
// session's row, so no reader of the database can act as the buyer.

#include <string>

#include "web/web.h"

namespace quillet::quillet_portal {

// The request header that carries the token on polls; a POST may carry it
// as the "token" member of its JSON body instead (a beacon sets no header).
inline constexpr const char* COIN_TOKEN_HEADER = "X-Coin-Token";

// Who asks about a session: the device the neighbour table gives for the
// request's address now, and the token its page sent.
struct Asker {
  std::string mac;
  std::string token;
};

// The asker behind a request from client (its peer address).
Asker asker_of(const web::Request& request, const std::string& client);

// 128 random bits as 32 lower-case hex digits.
std::string new_coin_token();
// The token's SHA-256 as 64 hex digits; empty for an empty token.
std::string coin_token_hash(const std::string& token);
// The token the request carries, or empty.
std::string request_coin_token(const web::Request& request);
// Whether token hashes to stored_hash; an empty stored hash (a row stored
// before sessions had tokens) matches nothing.
bool coin_token_matches(const std::string& stored_hash, const std::string& token);

}  // namespace quillet::quillet_portal
