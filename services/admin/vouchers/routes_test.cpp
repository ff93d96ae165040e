// The voucher, rate and grant routes answered in process over the admin's
// application: login checks, declared fields, redirects, audit rows and the
// rendered pages.
#include "admin/vouchers/routes.h"

#include <gmock/gmock.h>
#include <algorithm>
#include <gtest/gtest.h>

#include "admin/audit.h"
#include "admin/service.h"
#include "admin/sessions.h"
#include "admin/vouchers/test_fixture.h"
#include "settings_store/settings_store.h"

using namespace quillet;
using namespace quillet::quillet_admin;
using namespace quillet::quillet_admin::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// The admin as loaded, with every route of its table.
Admin& admin() {
  static Admin* instance = new Admin(service_dirs_at(QUILLET_ADMIN_DIR));
  return *instance;
}

class VoucherRoutes : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    init_audit_log();
    manila_time();
    sid_ = sessions.create();
  }
  web::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                     bool logged_in = true) {
    web::Request req;
    req.method = method;
    req.target = target;
    req.path = target.substr(0, target.find('?'));
    req.remote_addr = "10.0.10.25";
    req.body = body;
    if (!body.empty()) req.set_header("Content-Type", "application/x-www-form-urlencoded");
    if (logged_in) req.set_header("Cookie", std::string(SESSION_COOKIE) + "=" + sid_);
    return admin().app.handle(req);
  }
  static std::vector<std::string> audit_rows() {
    std::vector<std::string> out;
    auto conn = db::open_db(true);
    for (const auto& row :
         conn->execute("SELECT action, target_kind, target_id, details_json FROM audit_log ORDER BY id").fetchall())
      out.push_back(row.get_text("action").value_or("") + " " + row.get_text("target_kind").value_or("") + " " +
                    row.get_text("target_id").value_or("NULL") + " " + row.get_text("details_json").value_or("NULL"));
    return out;
  }
  std::string sid_;
};

std::string location(const web::Response& res) { return res.get_header_value("Location"); }

}  // namespace

TEST_F(VoucherRoutes, EveryRouteSendsAVisitorWithoutLoginToTheLoginPage) {
  put_voucher({.code = "ABCD2345", .status = "active"});
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/network/grant/disconnect"}, {"POST", "/network/grants/clear-inactive"},
      {"POST", "/network/grant/delete"},     {"GET", "/esp-vouchers"},
      {"GET", "/vouchers"},                  {"POST", "/vouchers/ABCD2345/revoke"},
      {"POST", "/vouchers/custom"},          {"POST", "/vouchers/batch"},
      {"GET", "/vouchers/print"},            {"POST", "/vouchers/ABCD2345/extend"},
      {"GET", "/rates"},                     {"POST", "/rates/add"},
      {"POST", "/rates/2/edit"},             {"POST", "/rates/2/toggle"},
      {"POST", "/rates/2/delete"},
  };
  const std::string all_fields =
      "vlan=12&name=x&minutes=5&validity_minutes=5&quantity=2&coins=9&paid_pesos=0";
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    const auto res = call(method, path, std::string(method) == "POST" ? all_fields : "", false);
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(location(res), "/login");
  }
  EXPECT_EQ(voucher_column("ABCD2345", "status"), db::Value("active"));
  EXPECT_EQ(count_rows("vouchers"), 1);
  EXPECT_THAT(audit_rows(), IsEmpty());
}

TEST_F(VoucherRoutes, DeclaredFieldsAreCheckedBeforeTheActionRuns) {
  EXPECT_EQ(call("POST", "/vouchers/custom", "minutes=60").status, 422);
  EXPECT_EQ(call("POST", "/rates/x/toggle", "a=1").status, 422);
  EXPECT_EQ(call("POST", "/network/grant/delete", "vlan=twelve&name=x").status, 422);
  // Batch and extension run without validity_minutes.
  EXPECT_EQ(call("POST", "/vouchers/NOPE0001/extend", "minutes=5").status, 303);
  EXPECT_EQ(call("POST", "/vouchers/batch", "quantity=0&minutes=5").status, 303);
  EXPECT_EQ(count_rows("vouchers"), 0);
}

TEST_F(VoucherRoutes, BatchPrintExtendRevokeAndToggleOverHttp) {
  settings_store::set_value("portal_business_name", "Kanto WiFi");
  settings_store::set_value("device_role", "vendo");
  const auto batch = call("POST", "/vouchers/batch", "quantity=3&minutes=30&face_value_pesos=20");
  ASSERT_EQ(batch.status, 200);
  EXPECT_THAT(batch.body, HasSubstr("Kanto WiFi"));
  EXPECT_THAT(batch.body, HasSubstr("Use by Dec 15, 2023 06:13 AM"));
  std::vector<std::string> codes;
  {
    auto conn = db::open_db(true);
    for (const auto& row : conn->execute("SELECT code FROM vouchers ORDER BY code").fetchall())
      codes.push_back(*row.get_text("code"));
  }
  ASSERT_EQ(codes.size(), 3u);
  for (const auto& code : codes) EXPECT_THAT(batch.body, HasSubstr("data-code=\"" + code + "\""));

  const auto sheet = call("GET", "/vouchers/print?format=thermal&price=20&codes=" + codes[0] + "," + codes[1]);
  EXPECT_EQ(sheet.status, 200);
  EXPECT_THAT(sheet.body, HasSubstr("class=\"thermal\""));
  EXPECT_THAT(sheet.body, ::testing::Not(HasSubstr("data-code=\"" + codes[2] + "\"")));

  const auto extended = call("POST", "/vouchers/" + codes[0] + "/extend", "minutes=15&paid_pesos=5");
  EXPECT_EQ(extended.status, 303);
  EXPECT_EQ(location(extended), "/vouchers?flash=extended&code=" + codes[0]);
  const auto revoked = call("POST", "/vouchers/" + codes[1] + "/revoke", "x=1");
  EXPECT_EQ(location(revoked), "/vouchers?flash=revoked");
  const auto rate_id = *db::open_db(true)->execute("SELECT id FROM rates WHERE coins = 5").fetchone()->get_int("id");
  EXPECT_EQ(location(call("POST", "/rates/" + std::to_string(rate_id) + "/toggle", "x=1")), "/rates?flash=toggled");

  EXPECT_THAT(audit_rows(),
              ElementsAre(R"(voucher.batch voucher 3 vouchers {"count": 3, "minutes": 30, "validity_minutes": 30})",
                          "voucher.extend voucher " + codes[0] +
                              R"( {"minutes": 15, "validity_minutes": 15, "paid_pesos": 5})",
                          "voucher.revoke voucher " + codes[1] + R"( {"mac": null, "prior_status": "pending"})",
                          "rate.toggle rate " + std::to_string(rate_id) + R"( {"active": false})"));

  const auto page = call("GET", "/vouchers?flash=extended&code=" + codes[0]);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Time added to the voucher."));
  EXPECT_THAT(page.body, HasSubstr("data-code=\"" + codes[1] + "\" data-status=\"revoked\""));
  const auto rates = call("GET", "/rates?flash=toggled");
  EXPECT_THAT(rates.body, HasSubstr("Rate status changed."));
  EXPECT_THAT(rates.body, HasSubstr("data-rate=\"" + std::to_string(rate_id) + "\" data-coins=\"5\" data-active=\"0\""));
}

TEST_F(VoucherRoutes, GrantActionsRedirectToTheirPageAndAudit) {
  sql("INSERT INTO client_grants (vlan, ros_id, name, status, created_at, updated_at) "
      "VALUES (12, '*1', 'Ab12', 'idle', ?, ?)",
      {NOW, NOW});
  const auto page = call("GET", "/esp-vouchers");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("data-code=\"Ab12\" data-status=\"idle\""));
  EXPECT_EQ(location(call("POST", "/network/grant/disconnect", "vlan=12&name=Ab12")),
            "/esp-vouchers?flash=grant_disconnected");
  EXPECT_EQ(location(call("POST", "/network/grant/delete", "vlan=12&name=nope")),
            "/esp-vouchers?error=grant_not_found");
  EXPECT_EQ(location(call("POST", "/network/grants/clear-inactive", "x=1")), "/esp-vouchers?flash=grants_cleared");
  EXPECT_THAT(audit_rows(), ElementsAre(R"(network.grant.disconnect grant Ab12 {"vlan": "12", "mac": ""})",
                                        R"(network.grants.clear-inactive grant * {"count": "1"})"));
  const auto after = call("GET", "/esp-vouchers?flash=grants_cleared");
  EXPECT_THAT(after.body, HasSubstr("Cleared inactive ESP voucher records. Active sessions were kept."));
}
