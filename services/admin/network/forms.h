#pragma once

// The form handlers of the Network page, registered in the route table's
// order by network_routes.cpp.

#include "admin/network/network.h"

namespace quillet::quillet_admin {

// Where the forms answer.
inline constexpr const char* NETWORK_PAGE = "/network";

// LAN subnet and port changes, their confirmation and the manual revert.
void system_lan_subnet(const Admin& admin, const web::Request& req, const Fields& fields, web::Response& res);
void system_lan_subnet_confirm(const web::Request& req, const Fields& fields, web::Response& res);
void network_lan_iface(const Admin& admin, const web::Request& req, const Fields& fields, web::Response& res);
void network_lan_iface_confirm(const web::Request& req, const Fields& fields, web::Response& res);
void system_lan_subnet_revert(const Admin& admin, const web::Request& req, const Fields& fields, web::Response& res);

// DNS upstream, router-API credentials, walled garden, DHCP pool, static
// leases and lease release.
void system_dns(const web::Request& req, const Fields& fields, web::Response& res);
void network_api_credentials(const web::Request& req, const Fields& fields, web::Response& res);
void network_walled_garden(const web::Request& req, const Fields& fields, web::Response& res);
void system_dhcp_pool(const web::Request& req, const Fields& fields, web::Response& res);
void network_res_add(const web::Request& req, const Fields& fields, web::Response& res);
void network_res_pin(const web::Request& req, const Fields& fields, web::Response& res);
void network_res_edit(const web::Request& req, const Fields& fields, web::Response& res);
void network_res_delete(const web::Request& req, const Fields& fields, web::Response& res);
void network_lease_release(const web::Request& req, const Fields& fields, web::Response& res);

// Remote-unit segments.
void network_segment_add(const web::Request& req, const Fields& fields, web::Response& res);
void network_segment_delete(const web::Request& req, const Fields& fields, web::Response& res);
void network_segment_pool(const web::Request& req, const Fields& fields, web::Response& res);
void network_segment_bandwidth(const web::Request& req, const Fields& fields, web::Response& res);
void network_segment_centralize(const web::Request& req, const Fields& fields, web::Response& res);

}  // namespace quillet::quillet_admin
