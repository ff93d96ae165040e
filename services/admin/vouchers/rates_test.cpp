/*
 * Runs the rate actions and the rate page context directly, without HTTP, against the state
 * database the base fixture provides with three seeded rates. A test calls an action and then
 * checks what it leaves behind: the redirect location, the audit entry if there is one, the stored
 * rows and the log lines. The device role is a stored setting that decides whether the actions
 * work at all, so the fixture sets it and some tests overwrite it halfway. Refusals are proved by
 * comparing text snapshots of the table taken before and after.
 */
#include "admin/vouchers/rates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/vouchers/test_fixture.h"
#include "settings_store/settings_store.h"

using namespace quillet;
using namespace quillet::quillet_admin;
using namespace quillet::quillet_admin::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class Rates : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    // On a server box the actions change nothing, so without this role the tests that expect a
    // change would all get the plain /rates redirect.
    settings_store::set_value("device_role", "vendo");
  }
  // The seeded rates: 1 coin (locked), 5 and 10 coins.
  static std::int64_t id_of(std::int64_t coins) {
    auto conn = db::open_db(true);
    // A rate with this coin amount must exist, because the fetched row is dereferenced at once.
    // After a test deletes a rate, its id can no longer be looked up here.
    return *conn->execute("SELECT id FROM rates WHERE coins = ?", {coins}).fetchone()->get_int("id");
  }
  // The fixed order by coins makes two snapshots equal as text when the rows are equal. Since
  // updated_at is included, a write that only touches the time shows up too, provided the clock
  // differs.
  static std::string rates_table() {
    auto conn = db::open_db(true);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& row :
         conn->execute("SELECT coins, minutes, validity_minutes, name, active, locked, updated_at FROM rates "
                       "ORDER BY coins")
             .fetchall())
      out.push_back(row_json(row));
    return out.dump();
  }
};

}  // namespace

TEST_F(Rates, ToggleSwitchesOffAndOnAndAuditsTheNewState) {
  const auto id = id_of(5);
  // Any nonzero value counts as on. A toggle computed as 1 - active would store -6 here, while the
  // check below expects exactly 0.
  sql("UPDATE rates SET active = 7 WHERE id = ?", {id});
  testkit::LogCapture log;
  const auto off = rates_toggle(id);
  EXPECT_EQ(off.location(), "/rates?flash=toggled");
  EXPECT_EQ(details(off), R"({"active":false})");
  EXPECT_EQ(off.audit->target_id, db::Value(id));
  EXPECT_EQ(off.audit->target_kind, "rate");
  EXPECT_EQ(off.audit->action, "rate.toggle");
  EXPECT_EQ(count_rows("rates WHERE id = ? AND active = 0 AND updated_at = ?", {id, NOW}), 1);

  // The clock moves on by 5 so that the second toggle's updated_at differs from the first one's.
  // The check on minutes = 60 shows that toggling leaves the seeded minutes alone.
  clock::set_now_source([] { return NOW + 5; });
  EXPECT_EQ(details(rates_toggle(id)), R"({"active":true})");
  EXPECT_EQ(count_rows("rates WHERE id = ? AND active = 1 AND updated_at = ? AND minutes = 60", {id, NOW + 5}), 1);
  // The log writes the new state as 0 or 1, while the audit details carry it as a JSON boolean.
  EXPECT_THAT(at_level(log, "INFO"), ElementsAre(fmt::format("INFO rate {} toggled to active=0", id),
                                                 fmt::format("INFO rate {} toggled to active=1", id)));
}

TEST_F(Rates, DeleteRemovesTheRowAndAuditsWhatItWas) {
  const auto id = id_of(10);
  testkit::LogCapture log;
  const auto outcome = rates_delete(id);
  EXPECT_EQ(outcome.location(), "/rates?flash=deleted");
  // Once the row is gone, the audit details are where its coin amount and name can still be read,
  // so the action has to collect them from the row.
  EXPECT_EQ(details(outcome), R"({"coins":10,"name":"P10 = 120 min"})");
  EXPECT_EQ(count_rows("rates WHERE coins = 10"), 0);
  EXPECT_THAT(at_level(log, "INFO"), ElementsAre(fmt::format("INFO rate {} (₱10) deleted", id)));
  // The coin amount is free again.
  EXPECT_EQ(rates_add({10, 100, 200, "again"}).location(), "/rates?flash=added");
}

TEST_F(Rates, LockedMissingAndServerRoleAreRefusedWithoutChange) {
  const std::string before = rates_table();
  const auto locked = id_of(1);
  testkit::LogCapture log;
  // Both functions take just a rate id, so one loop covers them through function pointers.
  for (const auto& action : {rates_toggle, rates_delete}) {
    const auto refused = action(locked);
    EXPECT_EQ(refused.location(), "/rates?error=locked_rate");
    EXPECT_FALSE(refused.audit);
    EXPECT_EQ(action(9999).location(), "/rates?error=not_found");
  }
  settings_store::set_value("device_role", "server");
  for (const auto& action : {rates_toggle, rates_delete}) {
    // The 5 coin rate exists and is not locked, so the plain redirect without an error can only
    // come from the role.
    const auto back = action(id_of(5));
    EXPECT_EQ(back.location(), "/rates");
    EXPECT_FALSE(back.audit);
  }
  EXPECT_EQ(rates_add({20, 10, 10, "x"}).location(), "/rates");
  EXPECT_EQ(rates_edit(id_of(5), {0, 30, 30, "y"}).location(), "/rates");
  // One snapshot covers the locked, missing and server role calls together, because none of them
  // may write.
  EXPECT_EQ(rates_table(), before);
  EXPECT_THAT(at_level(log, "INFO"), IsEmpty());
}

TEST_F(Rates, AddChecksInOrderAndMarksItsErrorsForTheAddForm) {
  struct Case {
    RateForm form;
    const char* location;
  };
  // The first form also has an empty name but reports its coins, which shows that coins are
  // checked before the name. A validity of 0 passes and -1 does not, and a name made of blanks
  // counts as empty.
  const Case cases[] = {
      {{0, 10, 10, ""}, "/rates?error=invalid_coins&src=add"},
      {{20, 0, 10, "x"}, "/rates?error=invalid_minutes&src=add"},
      {{20, 10, -1, "x"}, "/rates?error=invalid_validity&src=add"},
      {{20, 10, 0, " \t "}, "/rates?error=name_required&src=add"},
      {{5, 10, 0, "taken"}, "/rates?error=duplicate&src=add"},
  };
  // A rate that is switched off still holds its coin amount, so adding 5 again stays a duplicate.
  // The snapshot is taken after this update, so it does not count as a change.
  sql("UPDATE rates SET active = 0 WHERE coins = 5");
  const std::string before = rates_table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    const auto outcome = rates_add(c.form);
    EXPECT_EQ(outcome.location(), c.location);
    EXPECT_FALSE(outcome.audit);
  }
  EXPECT_EQ(rates_table(), before);
}

TEST_F(Rates, AddStoresAnActiveUnlockedRateWithItsNameTrimmed) {
  testkit::LogCapture log;
  const auto outcome = rates_add({20, 240, 0, "  Promo 20 "});
  EXPECT_EQ(outcome.location(), "/rates?flash=added");
  EXPECT_EQ(outcome.audit->action, "rate.add");
  EXPECT_EQ(outcome.audit->target_id, db::Value(id_of(20)));
  EXPECT_EQ(details(outcome), R"({"coins":20,"minutes":240,"validity_minutes":0,"name":"Promo 20"})");
  EXPECT_EQ(count_rows("rates WHERE coins = 20 AND minutes = 240 AND validity_minutes = 0 AND name = 'Promo 20' "
                       "AND active = 1 AND locked = 0 AND created_at = ? AND updated_at = ?",
                       {NOW, NOW}),
            1);
  EXPECT_THAT(at_level(log, "INFO"), ElementsAre("INFO rate added: ₱20 = 240 min / 0 val (Promo 20)"));
}

TEST_F(Rates, EditChangesMinutesValidityAndNameOfAnyRate) {
  const auto locked = id_of(1);
  testkit::LogCapture log;
  // The form's coins are 0, which add would refuse; edit ignores them and the row keeps coins = 1.
  // A locked rate can be edited, and stays locked.
  const auto outcome = rates_edit(locked, {0, 15, 30, " Base "});
  EXPECT_EQ(outcome.location(), "/rates?flash=updated");
  EXPECT_EQ(details(outcome), R"({"minutes":15,"validity_minutes":30,"name":"Base"})");
  EXPECT_EQ(count_rows("rates WHERE id = ? AND coins = 1 AND minutes = 15 AND validity_minutes = 30 AND "
                       "name = 'Base' AND locked = 1 AND updated_at = ?",
                       {locked, NOW}),
            1);
  EXPECT_THAT(at_level(log, "INFO"), ElementsAre(fmt::format("INFO rate {} updated", locked)));

  // Edit errors lack the src=add mark, since that mark tells the page to show the error at the add
  // form.
  for (const auto& [form, location] :
       {std::pair{RateForm{0, 0, 30, "x"}, "/rates?error=invalid_minutes"},
        {RateForm{0, 10, -1, "x"}, "/rates?error=invalid_validity"},
        {RateForm{0, 10, 0, ""}, "/rates?error=name_required"}}) {
    EXPECT_EQ(rates_edit(locked, form).location(), location);
  }
  const auto missing = rates_edit(9999, {0, 10, 10, "x"});
  EXPECT_EQ(missing.location(), "/rates?error=not_found");
  EXPECT_FALSE(missing.audit);
}

TEST_F(Rates, ActionsAnswerServerWhenTheDatabaseFails) {
  // Writes fail while the role still reads.
  sql("CREATE TRIGGER no_rate_writes BEFORE UPDATE ON rates BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // SQLite reports the RAISE text as the error message, which is how "disk full" reaches the log
  // lines checked below. Toggle and edit both run into the update trigger.
  sql("CREATE TRIGGER no_rate_inserts BEFORE INSERT ON rates BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  sql("CREATE TRIGGER no_rate_deletes BEFORE DELETE ON rates BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  testkit::LogCapture log;
  EXPECT_EQ(rates_toggle(id_of(5)).location(), "/rates?error=server");
  EXPECT_EQ(rates_delete(id_of(5)).location(), "/rates?error=server");
  EXPECT_EQ(rates_add({20, 10, 10, "x"}).location(), "/rates?error=server&src=add");
  EXPECT_EQ(rates_edit(id_of(5), {0, 10, 10, "x"}).location(), "/rates?error=server");
  const auto errors = at_level(log, "ERROR");
  EXPECT_THAT(errors, ::testing::Contains("ERROR rate toggle failed: disk full"));
  EXPECT_THAT(errors, ::testing::Contains("ERROR rate delete failed: disk full"));
  EXPECT_THAT(errors, ::testing::Contains("ERROR rate add failed: disk full"));
  EXPECT_THAT(errors, ::testing::Contains("ERROR rate edit failed: disk full"));
  EXPECT_THAT(at_level(log, "INFO"), IsEmpty());
}

TEST_F(Rates, PageListsRatesByCoinsWithItsMessages) {
  sql("UPDATE rates SET active = 0 WHERE coins = 10");
  // The unknown error code yields no message, yet add_form_error is still true: it depends on an
  // error being present together with src=add, not on the code being known. The checks below show
  // that either one alone gives false.
  const auto context = rates_page_context(query_of({{"flash", "toggled"}, {"error", "nonsense"}, {"src", "add"}}));
  EXPECT_EQ(context["title"], "SBC Device Rates — Quillet Admin");
  EXPECT_EQ(context["current_page"], "rates");
  ASSERT_EQ(context["rates"].size(), 3u);
  // The comparison is on dumped text, so the order of the keys counts as well as their values.
  EXPECT_EQ(context["rates"][0].dump(), fmt::format(R"({{"id":{},"coins":1,"minutes":12,"validity_minutes":24,)"
                                                    R"("name":"P1 = 12 min","active":1,"locked":1}})",
                                                    id_of(1)));
  EXPECT_EQ(context["rates"][2]["active"], 0);
  EXPECT_EQ(context["flash_msg"], "Rate status changed.");
  EXPECT_TRUE(context["error_msg"].is_null());
  EXPECT_EQ(context["add_form_error"], true);

  EXPECT_EQ(rates_page_context(query_of({{"src", "add"}}))["add_form_error"], false);
  const auto locked = rates_page_context(query_of({{"error", "locked_rate"}}));
  EXPECT_EQ(locked["error_msg"], "Locked rates cannot be deactivated or deleted.");
  EXPECT_EQ(locked["add_form_error"], false);
}

TEST_F(Rates, PageOfAServerBoxIsTheNotApplicableNotice) {
  settings_store::set_value("device_role", "server");
  // The whole context is compared, so the query's error must leave no error_msg or add_form_error
  // key behind.
  EXPECT_EQ(rates_page_context(query_of({{"error", "duplicate"}, {"src", "add"}})).dump(),
            R"({"title":"SBC Device Rates — Quillet Admin","current_page":"rates","rates":[],)"
            R"("not_applicable":true,"device_role":"server"})");
}

TEST_F(Rates, PageWithoutADatabaseIsEmptyAndLogs) {
  // Only the rates table goes, so the role still reads as vendo and the page gets as far as its
  // failing query.
  sql("DROP TABLE rates");
  testkit::LogCapture log;
  const auto context = rates_page_context(query_of({}));
  EXPECT_TRUE(context["rates"].empty());
  EXPECT_TRUE(context["error_msg"].is_null());
  ASSERT_FALSE(at_level(log, "ERROR").empty());
  EXPECT_EQ(at_level(log, "ERROR")[0], "ERROR rates_page db error: no such table: rates");
}
