#pragma once

// The admin's requests answered in process, for the tests of every admin
// area: the admin loaded from its directory in the build tree (the program
// beside its templates and static files, as on a box), every table it reads
// created, an operator session, and requests with or without that session;
// config rows, audit rows and the recording systemctl's calls.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/audit.h"
#include "admin/owner_devices.h"
#include "admin/service.h"
#include "admin/sessions.h"
#include "cash_pickups/cash_pickups.h"
#include "fake_commands.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "pppoe_users/pppoe_users.h"
#include "remote_units/remote_units.h"
#include "sandbox.h"
#include "state_db/state_db.h"
#include "static_leases/static_leases.h"
#include "tree_paths.h"

namespace quillet::quillet_admin::testing {

inline Admin& test_admin() {
  static Admin instance(service_dirs_at(testkit::build_path(QUILLET_ADMIN_DIR)));
  return instance;
}

// Requests to the admin in process, as the operator with session sid_ or as
// a visitor, and what the tests read back from the state database.
class AdminClient {
 protected:
  web::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                     bool logged_in = true) const {
    web::Request req;
    req.method = method;
    req.target = target;
    req.path = target.substr(0, target.find('?'));
    req.remote_addr = "10.0.10.25";
    req.body = body;
    if (method == "POST") req.set_header("Content-Type", "application/x-www-form-urlencoded");
    if (logged_in) req.set_header("Cookie", std::string(SESSION_COOKIE) + "=" + sid_);
    // As a browser sends it from the admin's own pages.
    req.set_header("Sec-Fetch-Site", "same-origin");
    return test_admin().app.handle(req);
  }
  web::Response get(const std::string& target, bool logged_in = true) const {
    return call("GET", target, "", logged_in);
  }
  web::Response post(const std::string& target, const std::string& body = "", bool logged_in = true) const {
    return call("POST", target, body, logged_in);
  }
  static std::string location(const web::Response& res) { return res.get_header_value("Location"); }
  static bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  static void set_config(const std::string& key, const std::string& value) {
    auto conn = db::open_db(false);
    conn->execute("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES (?, ?, 1)", {key, value});
    conn->commit();
  }
  static std::string config(const std::string& key) {
    const auto row = db::open_db(true)->execute("SELECT value FROM config WHERE key = ?", {key}).fetchone();
    return row ? row->get_text("value").value_or("") : "<none>";
  }
  // "action target_kind target_id details_json" per audit row, oldest first.
  static std::vector<std::string> audit_rows() {
    std::vector<std::string> out;
    for (const auto& row : db::open_db(true)
                               ->execute("SELECT action, target_kind, target_id, details_json FROM audit_log ORDER BY id")
                               .fetchall())
      out.push_back(row.get_text("action").value_or("") + " " + row.get_text("target_kind").value_or("NULL") + " " +
                    row.get_text("target_id").value_or("NULL") + " " + row.get_text("details_json").value_or("NULL"));
    return out;
  }
  // The recording systemctl's calls, "arg arg | " per call.
  static std::string systemctl_calls() {
    std::string out;
    for (const auto& call : testkit::fake_calls("systemctl")) {
      for (const auto& a : call) out += a + " ";
      out += "| ";
    }
    return out;
  }

  std::string sid_;
};

class AdminRequestTest : public ::testing::Test, protected AdminClient {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db();
    init_audit_log();
    static_leases::init();
    remote_units::init();
    pppoe_users::init();
    cash_pickups::init();
    init_owner_devices();
    sid_ = sessions.create();
  }
  void TearDown() override { clock::set_now_source({}); }
};

}  // namespace quillet::quillet_admin::testing
