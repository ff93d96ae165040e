#pragma once

// The HTTP routes of the voucher, rate and remote-unit grant pages. Each
// registers its routes in the route table's order; the admin calls them
// where they stand in that table.

namespace quillet::quillet_admin {

struct Admin;

// POST /network/grant/disconnect, /network/grants/clear-inactive,
// /network/grant/delete; GET /esp-vouchers.
void register_grant_routes(Admin& admin);
// GET /vouchers, POST /vouchers/{code}/revoke, /vouchers/custom,
// /vouchers/batch, GET /vouchers/print, POST /vouchers/{code}/extend.
void register_voucher_routes(Admin& admin);
// GET /rates, POST /rates/add, /rates/{rate_id}/edit, /toggle, /delete.
void register_rate_routes(Admin& admin);

}  // namespace quillet::quillet_admin
