#pragma once

namespace quillet::quillet_admin {

struct Admin;

// Every admin route, in the route table's order.
void register_routes(Admin& admin);

}  // namespace quillet::quillet_admin
