/*
 * Runs the audit functions against the database that db::open_db gives inside the test sandbox,
 * then reads the rows back and compares them. The fixture fixes the clock, so timestamps can be
 * checked exactly. Tests that expect rows call init_audit_log first, while the failure test leaves
 * the table out to provoke an error. That test and the row counts depend on each test starting
 * with a database of its own.
 */
#include "admin/audit.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "platform/clock.h"
#include "sandbox.h"

namespace quillet::quillet_admin {
namespace {

class Audit : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so nothing is written when
  // no sandbox is active.
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    clock::set_now_source([] { return 1'700'000'123; });
  }
  // Replaces the fixed clock, so that it does not carry over into later tests of the same process.
  void TearDown() override { clock::set_now_source({}); }

  // AUTOINCREMENT ids only grow, so ordering by id gives the order of writing and r[0] is the
  // first call's row.
  static std::vector<db::Row> rows() {
    auto conn = db::open_db(true);
    return conn->execute("SELECT * FROM audit_log ORDER BY id").fetchall();
  }
  static web::Request from(const std::string& peer) {
    web::Request request;
    request.remote_addr = peer;
    return request;
  }
};

TEST_F(Audit, TableAndIndexesAreMadeOnceAndKept) {
  init_audit_log();
  audit_log(from("10.0.10.5"), "auth.logout", "auth");
  init_audit_log();  // a second start changes nothing
  auto conn = db::open_db(true);
  std::vector<std::string> columns;
  // SQLite reports notnull only for columns declared NOT NULL, which is why the primary key id is
  // expected without " NN".
  for (const auto& row : conn->execute("PRAGMA table_info(audit_log)").fetchall())
    columns.push_back(*row.get_text("name") + " " + *row.get_text("type") + (row.get_int("notnull") == 1 ? " NN" : ""));
  EXPECT_EQ(columns, (std::vector<std::string>{"id INTEGER", "ts_unix INTEGER NN", "actor TEXT NN", "action TEXT NN",
                                               "target_kind TEXT", "target_id TEXT", "details_json TEXT", "ip TEXT"}));
  std::vector<std::string> indexes;
  for (const auto& row : conn->execute("PRAGMA index_list(audit_log)").fetchall())
    indexes.push_back(*row.get_text("name"));
  // Sorted so that the comparison does not depend on the order in which SQLite lists the indexes.
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes, (std::vector<std::string>{"idx_audit_log_action", "idx_audit_log_ts"}));
  // The row written between the two init calls is still there, so the second call did not recreate
  // the table.
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(Audit, RowsKeepTheCallersValuesAndOrder) {
  init_audit_log();
  // The members are deliberately not in alphabetical order: a JSON type that sorts its keys would
  // put minutes first and fail the comparison below.
  audit_log(from("10.0.10.5"), "voucher.custom", "voucher", "ABCD2345",
            {{"paid_pesos", 20}, {"minutes", 60}, {"validity_minutes", 0}});
  audit_log(from(""), "rate.toggle", "rate", 42, {{"active", true}});
  audit_log(from("10.0.10.6"), "auth.logout", "auth");
  audit_log(from("10.0.10.6"), "customization.portal_settings", "settings_store", {},
            {{"portal_business_name", "Kapé ni Juan"}, {"list", {1, "a", nullptr}}, {"nested", {{"k", false}}}});
  const auto r = rows();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].get_int("ts_unix"), 1'700'000'123);
  EXPECT_EQ(r[0].get_text("actor"), "owner");
  EXPECT_EQ(r[0].get_text("action"), "voucher.custom");
  EXPECT_EQ(r[0].get_text("target_kind"), "voucher");
  EXPECT_EQ(r[0].get_text("target_id"), "ABCD2345");
  EXPECT_EQ(r[0].get_text("details_json"), R"({"paid_pesos": 20, "minutes": 60, "validity_minutes": 0})");
  EXPECT_EQ(r[0].get_text("ip"), "10.0.10.5");
  // The number 42 was passed, but the column is declared TEXT, and SQLite's type affinity converts
  // it to "42" on insert.
  EXPECT_EQ(r[1]["target_id"].type(), db::Value::Type::Text);
  EXPECT_EQ(r[1].get_text("target_id"), "42");
  EXPECT_EQ(r[1].get_text("details_json"), R"({"active": true})");
  EXPECT_TRUE(r[1]["ip"].is_null());
  // The default details value is a JSON null, which is not an object and therefore leaves the
  // column NULL.
  EXPECT_TRUE(r[2]["details_json"].is_null());
  EXPECT_TRUE(r[2]["target_id"].is_null());
  EXPECT_EQ(r[3].get_text("details_json"),
            R"({"portal_business_name": "Kapé ni Juan", "list": [1, "a", null], "nested": {"k": false}})");
}

TEST_F(Audit, FailuresAreLoggedAndNeverThrown) {
  {
    // The capture has to exist before the call, since the log is the only place where the failure
    // shows.
    testkit::LogCapture log;
    audit_log(from("10.0.10.5"), "auth.logout", "auth");  // no table yet
    EXPECT_TRUE(log.contains("WARNING audit_log failed for action=auth.logout: no such table: audit_log")) << log.text();
  }
}

// Whatever bytes a caller hands over, the row is written, as valid UTF-8
// text: each invalid byte becomes U+FFFD, everything else stays as given.
TEST_F(Audit, EveryByteValueIsRecorded) {
  init_audit_log();
  testkit::LogCapture log;
  for (int b = 0; b < 256; ++b) {
    // The same byte goes into the target id, an object key, a string and a nested array, so both
    // valid_text and the recursive details_text meet it.
    const std::string byte(1, static_cast<char>(b));
    audit_log(from("10.0.10.5"), "rate.add", "rate", "id" + byte,
              {{"name", "Nine" + byte}, {"nested", {{"k" + byte, {byte}}}}});
  }
  EXPECT_FALSE(log.contains("audit_log failed")) << log.text();
  const auto r = rows();
  ASSERT_EQ(r.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // Bytes below 0x80 are complete characters, NUL included. A single byte from 0x80 up is never
    // valid UTF-8 by itself, so those 128 rows must hold U+FFFD, written here as EF BF BD.
    const std::string kept = b < 0x80 ? std::string(1, static_cast<char>(b)) : "\xEF\xBF\xBD";
    EXPECT_EQ(r[b].get_text("target_id"), "id" + kept);
    // With exceptions turned off, parse returns a discarded value for broken JSON, so the next
    // check can print the stored text.
    const auto details = nlohmann::json::parse(r[b].get_text("details_json").value_or(""), nullptr, false);
    ASSERT_FALSE(details.is_discarded()) << *r[b].get_text("details_json");
    // Compares parsed values instead of text, so the escapes that JSON needs for control
    // characters and quotes do not matter.
    EXPECT_EQ(details, nlohmann::json({{"name", "Nine" + kept}, {"nested", {{"k" + kept, {kept}}}}}));
  }
  // A trailing C3 is a lead byte whose second byte is missing and is replaced, whereas C3 A9 in
  // the details is a whole character and stays.
  audit_log(from("10.0.10.5"), "rate.add\xC3", "rate\xFF", {}, {{"ok", "caf\xC3\xA9"}});
  EXPECT_EQ(rows().back().get_text("action"), "rate.add\xEF\xBF\xBD");
  EXPECT_EQ(rows().back().get_text("target_kind"), "rate\xEF\xBF\xBD");
  EXPECT_EQ(rows().back().get_text("details_json"), "{\"ok\": \"caf\xC3\xA9\"}");
}

}  // namespace
}  // namespace quillet::quillet_admin
