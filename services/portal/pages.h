#pragma once

// The customer pages and the small routes beside them. Each page handler
// is split into what it decides (a redirect, or a template and its
// context) and the HTTP answer, so the decisions can be checked alone.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "web/web.h"

namespace quillet::quillet_portal {

// A page handler's decision: redirect when not empty, else render
// template_name with context.
struct PageAnswer {
  std::string redirect;
  std::string template_name;
  nlohmann::ordered_json context;
};

// peer: the connection's address, no value when it has none.
PageAnswer login(const std::optional<std::string>& peer);
PageAnswer status_page(const std::optional<std::string>& peer);
std::string root(const std::optional<std::string>& peer);

// The paused page of the device's resumable session, if it has one.
PageAnswer logout_page(const std::optional<std::string>& peer);

void health(const web::Request& request, web::Response& response);
void branding_banner(const web::Request& request, web::Response& response);
void captive_portal_catch_all(const web::Request& request, web::Response& response, const std::string& probe_path);

}  // namespace quillet::quillet_portal
