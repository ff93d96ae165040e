/*
 * Gives page tests a fixture that drives the admin without a socket: a request is built by hand,
 * passed to the app's handler, and the response comes back to the test. Requests go through one
 * admin shared by the whole test process, while SetUp opens a new session per test, whose id
 * travels as the session cookie unless the test asks for a visitor. The config and audit helpers
 * open their own database connections, so they see what a handler has committed.
 */
#pragma once

// The wizard's and the abuse and about pages' tests: the admin loaded from
// the source tree, requests answered in process with or without a
// session, config rows and audit rows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/audit.h"
#include "admin/service.h"
#include "admin/sessions.h"
#include "coin/state_db.h"
#include "platform/db.h"
#include "sandbox.h"

namespace quillet::quillet_admin {

inline Admin& page_test_admin() {
  static Admin instance(service_dirs_at(QUILLET_ADMIN_DIR));
  return instance;
}

class AdminPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so outside the sandbox neither the database nor the audit log
    // is touched.
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    quillet_coin::init_db();
    init_audit_log();
    sid_ = sessions.create();
  }

  static void set_config(const std::string& key, const std::string& value) {
    auto conn = db::open_db(false);
    conn->execute("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES (?, ?, 1)", {key, value});
    conn->commit();
  }
  static std::string config(const std::string& key) {
    auto row = db::open_db(true)->execute("SELECT value FROM config WHERE key = ?", {key}).fetchone();
    return row ? row->get_text("value").value_or("") : "<none>";
  }
  web::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                     bool logged_in = true) const {
    web::Request req;
    req.method = method;
    req.target = target;
    // "/wizard/wan?error=x" gives the path "/wizard/wan"; without a "?", find returns npos and the
    // whole target is kept.
    req.path = target.substr(0, target.find('?'));
    req.remote_addr = "10.0.10.25";
    req.body = body;
    if (method == "POST") req.set_header("Content-Type", "application/x-www-form-urlencoded");
    if (logged_in) req.set_header("Cookie", std::string(SESSION_COOKIE) + "=" + sid_);
    return page_test_admin().app.handle(req);
  }
  web::Response post(const std::string& path, const std::string& body = "", bool logged_in = true) const {
    return call("POST", path, body, logged_in);
  }
  web::Response get(const std::string& target, bool logged_in = true) const {
    return call("GET", target, "", logged_in);
  }
  static std::string location(const web::Response& res) { return res.get_header_value("Location"); }
  // "action target_kind target_id details" per audit row, oldest first.
  static std::vector<std::string> audit_rows() {
    std::vector<std::string> out;
    for (const auto& row : db::open_db(true)
                               ->execute("SELECT action, target_kind, target_id, details_json FROM audit_log ORDER BY id")
                               .fetchall())
      out.push_back(row.get_text("action").value_or("") + " " + row.get_text("target_kind").value_or("NULL") + " " +
                    row.get_text("target_id").value_or("NULL") + " " + row.get_text("details_json").value_or("NULL"));
    return out;
  }

  std::string sid_;
};

}  // namespace quillet::quillet_admin
