/*
 * Runs requests through one shared admin's handler without a socket and reads their effects back
 * from the state database. SetUp creates the tables and opens a session, whose id call() sends as
 * the cookie unless the test asks for a request without one. The config and audit helpers open
 * connections of their own, so set_config commits to make its row visible to the next request. The
 * admin outlives the single test, while a clock source set by a test is put back in TearDown.
 */
#pragma once

// The Network page's tests: the admin loaded from the build tree, requests
// answered in process with or without a session, config rows and audit rows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/audit.h"
#include "admin/service.h"
#include "admin/sessions.h"
#include "coin/state_db.h"
#include "fake_commands.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "remote_units/remote_units.h"
#include "sandbox.h"
#include "static_leases/static_leases.h"

namespace quillet::quillet_admin {

inline Admin& network_admin() {
  static Admin instance(service_dirs_at(QUILLET_ADMIN_BIN_DIR));
  return instance;
}

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so outside the sandbox no table is created, and the test body
    // does not run either.
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    quillet_coin::init_db();
    init_audit_log();
    static_leases::init();
    remote_units::init();
    sid = sessions.create();
  }
  void TearDown() override { clock::set_now_source({}); }

  static void set_config(const std::string& key, const std::string& value) {
    auto conn = db::open_db(false);
    conn->execute("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES (?, ?, 1)", {key, value});
    conn->commit();
  }
  static std::string config(const std::string& key) {
    auto conn = db::open_db(true);
    const auto row = conn->execute("SELECT value FROM config WHERE key = ?", {key}).fetchone();
    return row ? row->get_text("value").value_or("") : "<none>";
  }
  web::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                     bool logged_in = true) const {
    web::Request req;
    req.method = method;
    req.target = target;
    // Without a '?' find gives npos and substr takes the whole target, so path equals target.
    req.path = target.substr(0, target.find('?'));
    req.remote_addr = "10.0.10.25";
    req.body = body;
    req.set_header("Content-Type", "application/x-www-form-urlencoded");
    if (logged_in) req.set_header("Cookie", std::string(SESSION_COOKIE) + "=" + sid);
    return network_admin().app.handle(req);
  }
  web::Response post(const std::string& target, const std::string& body = "") const { return call("POST", target, body); }
  static std::string location(const web::Response& res) { return res.get_header_value("Location"); }
  // "action target_kind target_id details" per audit row, oldest first.
  static std::vector<std::string> audit_rows() {
    std::vector<std::string> out;
    auto conn = db::open_db(true);
    for (const auto& row :
         conn->execute("SELECT action, target_kind, target_id, details_json FROM audit_log ORDER BY id").fetchall())
      out.push_back(row.get_text("action").value_or("") + " " + row.get_text("target_kind").value_or("NULL") + " " +
                    row.get_text("target_id").value_or("NULL") + " " + row.get_text("details_json").value_or("NULL"));
    return out;
  }
  static bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  std::string sid;
};

}  // namespace quillet::quillet_admin
