#include "admin/routes.h"

#include "admin/login_routes.h"

namespace quillet::quillet_admin {

void register_routes(Admin& admin) {
  // Each area registers its routes where they stand in the table.
  register_login_routes(admin);
}

}  // namespace quillet::quillet_admin
