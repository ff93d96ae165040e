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
#include "admin_fixture.h"
#include "admin/vouchers/test_fixture.h"
#include "settings_store/settings_store.h"

using namespace quillet;
using namespace quillet::quillet_admin;
using namespace quillet::quillet_admin::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Joins the state database with a client that calls the admin's routes in process. Requests carry
// the session made in SetUp unless the last argument of call is false.
class VoucherRoutes : public StateDbTest, protected quillet_admin::testing::AdminClient {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    init_audit_log();
    // The print test expects a use-by date down to the minute, which holds only in a fixed time
    // zone.
    manila_time();
    sid_ = sessions.create();
  }
};

}  // namespace

TEST_F(VoucherRoutes, EveryRouteSendsAVisitorWithoutLoginToTheLoginPage) {
  // A real active voucher gives the revoke and extend requests something to change, so its
  // unchanged status below means something.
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
  // Carries every field the POST routes require, so that no request stops at the field check with
  // a 422 before it reaches the login check.
  const std::string all_fields =
      "vlan=12&name=x&minutes=5&validity_minutes=5&quantity=2&coins=9&paid_pesos=0";
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    const auto res = call(method, path, std::string(method) == "POST" ? all_fields : "", false);
    // The login redirect is a 302 while a finished action answers 303, so the status alone tells
    // the two apart.
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(location(res), "/login");
  }
  EXPECT_EQ(voucher_column("ABCD2345", "status"), db::Value("active"));
  // Still one voucher, so neither the custom nor the batch request issued any.
  EXPECT_EQ(count_rows("vouchers"), 1);
  EXPECT_THAT(audit_rows(), IsEmpty());
}

TEST_F(VoucherRoutes, DeclaredFieldsAreCheckedBeforeTheActionRuns) {
  // The three 422 cases are a required field left out, a path segment that is not a number and a
  // form value that is not a number.
  EXPECT_EQ(call("POST", "/vouchers/custom", "minutes=60").status, 422);
  EXPECT_EQ(call("POST", "/rates/x/toggle", "a=1").status, 422);
  EXPECT_EQ(call("POST", "/network/grant/delete", "vlan=twelve&name=x").status, 422);
  // Batch and extension run without validity_minutes.
  EXPECT_EQ(call("POST", "/vouchers/NOPE0001/extend", "minutes=5").status, 303);
  // A quantity of 0 is a valid integer, so it passes the field check and the action itself turns
  // it down by redirect. The 303 therefore shows that the missing fields took their defaults,
  // while the count further down shows that nothing was issued.
  EXPECT_EQ(call("POST", "/vouchers/batch", "quantity=0&minutes=5").status, 303);
  // The page's optional numbers left empty take their defaults.
  EXPECT_EQ(call("POST", "/vouchers/NOPE0001/extend", "minutes=5&validity_minutes=&paid_pesos=").status, 303);
  EXPECT_EQ(call("POST", "/vouchers/batch", "quantity=0&minutes=5&validity_minutes=&shelf_life_minutes=&face_value_pesos=")
                .status,
            303);
  EXPECT_EQ(count_rows("vouchers"), 0);
  // The same blank optional fields on an otherwise valid form do create a voucher, which shows
  // that a blank is read as the default and not merely tolerated.
  const auto custom =
      call("POST", "/vouchers/custom", "minutes=60&validity_minutes=60&shelf_life_minutes=&paid_pesos=&code=");
  EXPECT_EQ(custom.status, 303);
  EXPECT_THAT(location(custom), HasSubstr("flash=custom_created"));
  EXPECT_EQ(count_rows("vouchers"), 1);
}

TEST_F(VoucherRoutes, BatchPrintExtendRevokeAndToggleOverHttp) {
  settings_store::set_value("portal_business_name", "Kanto WiFi");
  // The rate toggle near the end needs this role; on a server box it would answer /rates and leave
  // no audit row.
  settings_store::set_value("device_role", "vendo");
  // The batch answers with the way to its sheet; loading the sheet again
  // issues nothing.
  const auto batch = call("POST", "/vouchers/batch", "quantity=3&minutes=30&face_value_pesos=20");
  ASSERT_EQ(batch.status, 303);
  std::vector<std::string> codes;
  {
    // The inner block closes this read connection before further requests are made.
    auto conn = db::open_db(true);
    // Ordering by rowid gives the order of insertion, which is the order the redirect lists the
    // codes in.
    for (const auto& row : conn->execute("SELECT code FROM vouchers ORDER BY rowid").fetchall())
      codes.push_back(*row.get_text("code"));
  }
  ASSERT_EQ(codes.size(), 3u);
  // The codes travel as one query value, so the commas between them are encoded as %2C.
  EXPECT_EQ(location(batch), "/vouchers/print?codes=" + codes[0] + "%2C" + codes[1] + "%2C" + codes[2] + "&price=20");
  for (int load = 0; load < 2; ++load) {
    const auto printed = call("GET", location(batch));
    ASSERT_EQ(printed.status, 200);
    EXPECT_THAT(printed.body, HasSubstr("Kanto WiFi"));
    // The batch form sent no shelf life, yet the cards carry a use-by date: the batch applies a
    // shelf life of its own when the field is 0.
    EXPECT_THAT(printed.body, HasSubstr("Use by Dec 15, 2023 06:13 AM"));
    EXPECT_THAT(printed.body, HasSubstr("data-face=\"20\""));
    for (const auto& code : codes) EXPECT_THAT(printed.body, HasSubstr("data-code=\"" + code + "\""));
  }
  EXPECT_EQ(count_rows("vouchers"), 3);

  // Two of the three codes, with bare commas this time: the sheet prints just the codes it is
  // asked for and reads either form of the separator.
  const auto sheet = call("GET", "/vouchers/print?format=thermal&price=20&codes=" + codes[0] + "," + codes[1]);
  EXPECT_EQ(sheet.status, 200);
  EXPECT_THAT(sheet.body, HasSubstr("class=\"thermal\""));
  EXPECT_THAT(sheet.body, ::testing::Not(HasSubstr("data-code=\"" + codes[2] + "\"")));
  // Either layout names the network, the time as a duration, how to use the
  // code and that the card holds the time.
  for (const std::string format : {"thermal", "a4"}) {
    const auto cards = call("GET", "/vouchers/print?format=" + format + "&codes=" + codes[2]).body;
    for (const char* text : {"Wi-Fi: Kanto WiFi", "30m of internet", "valid 30m after first connection",
                             "Join the Wi-Fi, open any page, type this code. Keep this card: it holds your time."})
      EXPECT_THAT(cards, HasSubstr(text)) << format;
    // Guards against a time left in plain minutes, such as "30 min", anywhere on the card.
    EXPECT_THAT(cards, ::testing::Not(HasSubstr(" min"))) << format;
  }

  const auto extended = call("POST", "/vouchers/" + codes[0] + "/extend", "minutes=15&paid_pesos=5");
  EXPECT_EQ(extended.status, 303);
  EXPECT_EQ(location(extended), "/vouchers?flash=extended&code=" + codes[0]);
  const auto revoked = call("POST", "/vouchers/" + codes[1] + "/revoke", "x=1");
  EXPECT_EQ(location(revoked), "/vouchers?flash=revoked");
  const auto rate_id = *db::open_db(true)->execute("SELECT id FROM rates WHERE coins = 5").fetchone()->get_int("id");
  EXPECT_EQ(location(call("POST", "/rates/" + std::to_string(rate_id) + "/toggle", "x=1")), "/rates?flash=toggled");

  // One row per action in the order they ran, and none from loading the sheets. The validity of
  // the batch and of the extension repeats their minutes, as neither form sent one. The mac is
  // null because the revoked voucher was still pending and bound to no device. The stored details
  // have a space after colons and commas, unlike the compact text the rate tests compare.
  EXPECT_THAT(audit_rows(),
              ElementsAre(R"(voucher.batch voucher 3 vouchers {"count": 3, "minutes": 30, "validity_minutes": 30})",
                          "voucher.extend voucher " + codes[0] +
                              R"( {"minutes": 15, "validity_minutes": 15, "paid_pesos": 5})",
                          "voucher.revoke voucher " + codes[1] + R"( {"mac": null, "prior_status": "pending"})",
                          "rate.toggle rate " + std::to_string(rate_id) + R"( {"active": false})"));

  const auto page = call("GET", "/vouchers?flash=extended&code=" + codes[0]);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Time added to the voucher."));
  // A revoked voucher stays in the list with its new status.
  EXPECT_THAT(page.body, HasSubstr("data-code=\"" + codes[1] + "\" data-status=\"revoked\""));
  const auto rates = call("GET", "/rates?flash=toggled");
  EXPECT_THAT(rates.body, HasSubstr("Rate status changed."));
  EXPECT_THAT(rates.body, HasSubstr("data-rate=\"" + std::to_string(rate_id) + "\" data-coins=\"5\" data-active=\"0\""));
}

TEST_F(VoucherRoutes, GrantActionsRedirectToTheirPageAndAudit) {
  // The grant is written straight into the table, with no mac, which is why the audit row below
  // shows an empty one.
  sql("INSERT INTO client_grants (vlan, ros_id, name, status, created_at, updated_at) "
      "VALUES (12, '*1', 'Ab12', 'idle', ?, ?)",
      {NOW, NOW});
  const auto page = call("GET", "/esp-vouchers");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("data-code=\"Ab12\" data-status=\"idle\""));
  EXPECT_EQ(location(call("POST", "/network/grant/disconnect", "vlan=12&name=Ab12")),
            "/esp-vouchers?flash=grant_disconnected");
  // The VLAN matches but the name does not, so nothing is found and no audit row is written; the
  // list below has only two entries.
  EXPECT_EQ(location(call("POST", "/network/grant/delete", "vlan=12&name=nope")),
            "/esp-vouchers?error=grant_not_found");
  EXPECT_EQ(location(call("POST", "/network/grants/clear-inactive", "x=1")), "/esp-vouchers?flash=grants_cleared");
  // Grant details hold numbers as text, "12" and "1", where the voucher and rate actions store
  // JSON numbers. The target * stands for the whole set of cleared grants. The count of 1 is the
  // grant disconnected above, so disconnecting keeps the record until it is cleared.
  EXPECT_THAT(audit_rows(), ElementsAre(R"(network.grant.disconnect grant Ab12 {"vlan": "12", "mac": ""})",
                                        R"(network.grants.clear-inactive grant * {"count": "1"})"));
  const auto after = call("GET", "/esp-vouchers?flash=grants_cleared");
  EXPECT_THAT(after.body, HasSubstr("Cleared inactive ESP voucher records. Active sessions were kept."));
}

namespace {

// The rendered table row of code, up to its end.
std::string row_html(const std::string& body, const std::string& code) {
  // The closing quote after the code keeps a short code from matching a longer one that starts the
  // same. The code is searched for as given, so this suits codes that HTML leaves unescaped.
  const auto start = body.find("<tr data-code=\"" + code + "\"");
  // Returning a message instead of an empty text makes a failed match name the missing row.
  if (start == std::string::npos) return "no row for " + code;
  return body.substr(start, body.find("</tr>", start) - start);
}

}  // namespace

// Minute counts read as durations; a validity of 0 puts no bound and shows
// nothing.
TEST_F(VoucherRoutes, TheVoucherListShowsMinutesAsDurations) {
  // Days, hours and minutes are split off in turn and parts that are zero are dropped: 1530 is
  // 1440 + 60 + 30, hence 1d 1h 30m, and 10080 is 7 times 1440, hence 7d. A zero reads 0m in the
  // time used but is blank as a validity.
  const struct {
    std::string code;
    std::int64_t used, total, validity;
    std::string minutes_shown, validity_shown;
  } cases[] = {
      {"DURA0001", 90, 1440, 1440, "1h 30m / 1d", "1d"},
      {"DURA0002", 0, 60, 120, "0m / 1h", "2h"},
      {"DURA0003", 61, 1530, 0, "1h 1m / 1d 1h 30m", ""},
      {"DURA0004", 45, 45, 10080, "45m / 45m", "7d"},
  };
  for (const auto& c : cases)
    put_voucher({.code = c.code, .minutes_total = c.total, .minutes_used = c.used, .validity_minutes = c.validity});
  const auto page = call("GET", "/vouchers");
  ASSERT_EQ(page.status, 200);
  for (const auto& c : cases)
    EXPECT_THAT(row_html(page.body, c.code),
                HasSubstr("<td class=\"duration\" data-label=\"Time used\">" + c.minutes_shown +
                          "</td>\n<td class=\"duration\" data-label=\"Validity\">" + c.validity_shown + "</td>"))
        << c.code;
}

// Where a voucher came from reads in words beside its status, never as the
// stored source.
TEST_F(VoucherRoutes, TheVoucherListNamesEachSourceInWords) {
  const struct {
    std::string code, source, shown;
  } cases[] = {{"VEND2345", "vend", "Coin sale"},
               {"CUST2345", "custom", "Issued by hand"},
               {"BTCH2345", "batch", "Printed card"},
               {"UNIT2345", "esp", "Remote unit"}};
  for (const auto& c : cases) put_voucher({.code = c.code, .source = c.source});
  const auto page = call("GET", "/vouchers");
  ASSERT_EQ(page.status, 200);
  for (const auto& c : cases) {
    EXPECT_THAT(row_html(page.body, c.code), HasSubstr("<span class=\"muted\">" + c.shown + "</span>")) << c.source;
    // The leading bracket limits this to text that starts an element, so the source may still
    // appear inside an attribute. The check before it has already shown that the row exists,
    // without which this one would pass on a missing row.
    EXPECT_THAT(row_html(page.body, c.code), Not(HasSubstr(">" + c.source))) << c.source;
  }
}

// Uptime sold and used, and the nearer of uptime and validity left; a grant
// without an uptime limit shows its time used alone, and one bound by neither
// has nothing left to show.
TEST_F(VoucherRoutes, TheRemoteUnitVoucherListShowsMinutesAsDurations) {
  // Times here are in seconds. G1 has 86400 - 5400 = 81000 left, or 22h 30m. G2 has used 59
  // seconds, which rounds down to 0m, and its 600 seconds until expiry are nearer than the 3541 of
  // uptime left. G3 has a day of validity but no uptime, so 0m is left. G4 has a limit of 0, which
  // means no limit.
  const struct {
    std::string name;
    std::int64_t limit_s, used_s;
    std::optional<std::int64_t> expires_at;
    std::string minutes_shown, left_shown;
  } cases[] = {
      {"G1", 86400, 5400, std::nullopt, "1h 30m / 1d", "22h 30m"},
      {"G2", 3600, 59, NOW + 600, "0m / 1h", "10m"},
      {"G3", 91800, 91800, NOW + 86400, "1d 1h 30m / 1d 1h 30m", "0m"},
      {"G4", 0, 120, std::nullopt, "2m", "—"},
  };
  // An empty expires_at is stored as NULL, which the list takes as no expiry.
  for (const auto& c : cases)
    sql("INSERT INTO client_grants (vlan, ros_id, name, status, limit_uptime_s, used_s, expires_at, created_at, "
        "updated_at) VALUES (12, '*1', ?, 'active', ?, ?, ?, ?, ?)",
        {c.name, c.limit_s, c.used_s, c.expires_at, NOW - 600, NOW - 600});
  const auto page = call("GET", "/esp-vouchers");
  ASSERT_EQ(page.status, 200);
  for (const auto& c : cases)
    EXPECT_THAT(row_html(page.body, c.name), HasSubstr("<td class=\"duration\" data-label=\"Used\">" + c.minutes_shown +
                                                       "</td>\n<td class=\"duration\" data-label=\"Left\">" +
                                                       c.left_shown + "</td>"))
        << c.name;
}

namespace {

// Uses the request fixture with its get and post helpers, and writes the vouchers straight into
// the table so that their codes can hold characters that matter in a URL.
class VoucherCodesInPaths : public AdminRequestTest {
 protected:
  // As the router API stores a remote unit's code: as typed, upper-cased.
  static void put_esp_voucher(const std::string& code) {
    auto conn = db::open_db(false);
    // The voucher starts with 60 minutes, and its expiry lies 7200 seconds after creation,
    // matching the 120 minutes of validity.
    conn->execute("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, "
                  "source, source_vlan, paid_pesos, paid_coins) "
                  "VALUES (?, '', 60, 120, ?, ?, 'active', 'esp', 12, 0, 5)",
                  {code, clock::now(), clock::now() + 7200});
    // Without the commit the page request, which reads on another connection, would not see the
    // voucher.
    conn->commit();
  }
  static db::Value column(const std::string& code, const char* name) {
    const auto row = db::open_db(true)->execute("SELECT * FROM vouchers WHERE code = ?", {code}).fetchone();
    // A missing row gives a marker text that equals none of the expected values, so a wrongly
    // decoded code fails the comparison instead of dereferencing an empty row.
    return row ? (*row)[name] : db::Value("<no row>");
  }
};

}  // namespace

TEST_F(VoucherCodesInPaths, RowFormsCarryAnyStoredCodeAsOnePathSegment) {
  // Each code holds characters that would break a URL if left bare: a slash splits the path, a
  // question mark starts the query and a hash cuts off the rest. The last one is UTF-8, where one
  // letter takes two bytes and each is encoded by itself. Its literal is split because the A that
  // follows is a hex digit and would be read as part of the escape.
  const struct {
    std::string code, encoded;
  } cases[] = {
      {"ESP/50%?#", "ESP%2F50%25%3F%23"},
      // Already looks encoded: decoded once only.
      {"ESP%2F5", "ESP%252F5"},
      {"A B+C&D", "A%20B%2BC%26D"},
      {"\xC3\x91" "ANDU", "%C3%91ANDU"},
  };
  for (const auto& c : cases) put_esp_voucher(c.code);
  const auto page = get("/vouchers");
  ASSERT_EQ(page.status, 200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string extend = "/vouchers/" + c.encoded + "/extend";
    const std::string revoke = "/vouchers/" + c.encoded + "/revoke";
    // The page must contain exactly the URL that is posted to below, so the test follows the same
    // way as a click on the row's form.
    EXPECT_TRUE(contains(page.body, "action=\"" + extend + "\"")) << page.body;
    EXPECT_TRUE(contains(page.body, "action=\"" + revoke + "\""));

    const auto extended = post(extend, "minutes=15");
    EXPECT_EQ(extended.status, 303);
    // The code returns in the redirect's query with the same encoding as in the path.
    EXPECT_EQ(location(extended), "/vouchers?flash=extended&code=" + c.encoded);
    // 60 + 15 = 75, read back under the raw code, so the path was decoded to the stored value and
    // the right row was changed.
    EXPECT_EQ(column(c.code, "minutes_total"), db::Value(75));
    EXPECT_EQ(location(post(revoke, "x=1")), "/vouchers?flash=revoked");
    EXPECT_EQ(column(c.code, "status"), db::Value("revoked"));
  }
  std::vector<std::string> targets;
  // Cuts off the details, which begin at the first space and brace; none of the codes contains
  // that pair.
  for (const auto& row : audit_rows()) targets.push_back(row.substr(0, row.find(" {")));
  // The audit log names the vouchers by their stored codes, not by the encoded form from the URL.
  EXPECT_THAT(targets, ElementsAre("voucher.extend voucher ESP/50%?#", "voucher.revoke voucher ESP/50%?#",
                                   "voucher.extend voucher ESP%2F5", "voucher.revoke voucher ESP%2F5",
                                   "voucher.extend voucher A B+C&D", "voucher.revoke voucher A B+C&D",
                                   "voucher.extend voucher \xC3\x91" "ANDU", "voucher.revoke voucher \xC3\x91" "ANDU"));
}
