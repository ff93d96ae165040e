#pragma once

// The portal banner's two slots from the admin: upload into the staged
// slot, the two slots served for previews, and confirm, cancel and delete.

namespace quillet::quillet_admin {

struct Admin;

// GET /customization/banner/active and /staging, POST
// /customization/banner/upload, /confirm, /cancel and /delete, in the
// table's order.
void register_banner_routes(Admin& admin);

}  // namespace quillet::quillet_admin
