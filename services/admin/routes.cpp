/*
 * Builds the admin's route table by calling the registration function of each area in a fixed
 * sequence. The sequence of calls becomes the sequence of entries, and the route table test
 * compares that whole list, so moving a call breaks it.
 */
#include "admin/routes.h"

#include "admin/customization/banner.h"
#include "admin/customization/customization.h"
#include "admin/customization/preview.h"
#include "admin/customization/profile.h"
#include "admin/gpio/routes.h"
#include "admin/login_routes.h"
#include "admin/monitoring/routes.h"
#include "admin/network/network.h"
#include "admin/pppoe_sales/routes.h"
#include "admin/system/system.h"
#include "admin/vouchers/routes.h"
#include "admin/wizard/wizard.h"

namespace quillet::quillet_admin {

void register_routes(Admin& admin) {
  // Each area registers its routes where they stand in the table.
  register_login_routes(admin);
  register_monitoring_routes(admin);
  register_grant_routes(admin);
  register_network_page(admin);
  register_voucher_routes(admin);
  register_rate_routes(admin);
  register_pppoe_sales_routes(admin);
  register_system_update_routes(admin);
  register_gpio_page_route(admin);
  register_system_routes(admin);
  // The network area registers in two steps: its page above, its forms here after the system
  // routes. Merging the two calls would move entries in the table.
  register_network_forms(admin);
  register_segment_forms(admin);
  register_gpio_routes(admin);
  register_abuse_routes(admin);
  register_customization_page(admin);
  register_customization_preview_route(admin);
  register_profile_routes(admin);
  register_banner_routes(admin);
  register_portal_settings_route(admin);
  register_about_route(admin);
  register_wizard_routes(admin);
}

}  // namespace quillet::quillet_admin
