/*
 * Gives page tests a ready database and a way to send requests straight to the admin's handler.
 * SetUp creates the tables and then a session, whose id call() sends as a cookie. The remaining
 * helpers write settings and read back what a request left behind: its redirect, audit rows and
 * systemctl calls.
 */
#pragma once

// The admin as loaded from its source folder, with a live operator
// session, answering requests without a socket.

#include <gtest/gtest.h>

#include <string>

#include "admin/audit.h"
#include "admin/service.h"
#include "admin/sessions.h"
#include "cash_pickups/cash_pickups.h"
#include "coin/state_db.h"
#include "fake_commands.h"
#include "platform/db.h"
#include "pppoe_users/pppoe_users.h"
#include "remote_units/remote_units.h"
#include "sandbox.h"

namespace quillet::quillet_admin {

// Built on the first call and shared by every later test in the process, so whatever it holds in
// memory carries over between tests.
inline Admin& test_admin() {
  static Admin instance(service_dirs_at(QUILLET_ADMIN_DIR));
  return instance;
}

class AdminPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so outside the sandbox no database is touched and sid_ stays
    // empty.
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    quillet_coin::init_db();
    init_audit_log();
    pppoe_users::init();
    remote_units::init();
    cash_pickups::init();
    sid_ = sessions.create();
  }

  web::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                     bool logged_in = true) const {
    web::Request req;
    req.method = method;
    req.target = target;
    // Without a '?', find gives npos and substr keeps the whole target; "/sales?page=2" gives the
    // path "/sales", while req.target keeps the query.
    req.path = target.substr(0, target.find('?'));
    req.remote_addr = "10.0.10.25";
    req.body = body;
    if (method == "POST") req.set_header("Content-Type", "application/x-www-form-urlencoded");
    if (logged_in) req.set_header("Cookie", std::string(SESSION_COOKIE) + "=" + sid_);
    return test_admin().app.handle(req);
  }
  static std::string location(const web::Response& res) { return res.get_header_value("Location"); }

  // "action target_kind target_id details_json", oldest first.
  static std::vector<std::string> audit_rows() {
    std::vector<std::string> out;
    auto conn = db::open_db(true);
    for (const auto& row :
         conn->execute("SELECT action, target_kind, target_id, details_json FROM audit_log ORDER BY id").fetchall())
      out.push_back(row.get_text("action").value_or("") + " " + row.get_text("target_kind").value_or("NULL") + " " +
                    row.get_text("target_id").value_or("NULL") + " " + row.get_text("details_json").value_or("NULL"));
    return out;
  }
  static void set_config(const std::string& key, const std::string& value) {
    auto conn = db::open_db(false);
    conn->execute("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES (?, ?, 1)", {key, value});
    conn->commit();
  }
  static std::string systemctl_calls() {
    std::string out;
    // Arguments "restart" and "x" come out as "restart x | "; with no calls the result is empty.
    for (const auto& call : testkit::fake_calls("systemctl")) {
      for (const auto& a : call) out += a + " ";
      out += "| ";
    }
    return out;
  }

  std::string sid_;
};

}  // namespace quillet::quillet_admin
