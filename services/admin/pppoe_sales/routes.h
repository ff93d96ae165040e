#pragma once

namespace quillet::quillet_admin {

struct Admin;

// The PPPoE page and its forms, then the collections, sales and audit
// pages, in the route table's order.
void register_pppoe_sales_routes(Admin& admin);

// Each area's own part of that, in the same order.
void register_pppoe_routes(Admin& admin);
void register_business_routes(Admin& admin);

}  // namespace quillet::quillet_admin
