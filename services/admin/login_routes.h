#pragma once

namespace quillet::quillet_admin {

struct Admin;

// GET /, GET /login, POST /login/setup, POST /login and POST /logout, in
// this order.
void register_login_routes(Admin& admin);

}  // namespace quillet::quillet_admin
