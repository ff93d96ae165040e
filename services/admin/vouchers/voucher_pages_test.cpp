/*
 * Checks the contexts of the list page and the print sheet against vouchers stored by each test.
 * Most tests run a table of queries through vouchers_page_context or vouchers_print and compare
 * codes, counts or dumped JSON, where key order matters as well as the values. Creation times are
 * set relative to NOW, since both pages sort by them, newest first. Two tests break the database
 * to check the fallback context and the logged error.
 */
#include "admin/vouchers/voucher_pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/vouchers/test_fixture.h"
#include "settings_store/settings_store.h"

using namespace quillet;
using namespace quillet::quillet_admin;
using namespace quillet::quillet_admin::testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// The expected local times in these tests are Manila times, eight hours ahead of UTC, so the zone
// is set for each test once the base fixture is ready.
class VoucherPages : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    manila_time();
  }
};

// Keeps the order of the rows, so comparing the result also checks the sorting.
std::vector<std::string> codes_of(const nlohmann::ordered_json& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row["code"]);
  return out;
}

// n vouchers V0000000.. with created_at rising, so the newest is the last.
std::vector<std::string> numbered_vouchers(int n, const std::string& status = "active") {
  std::vector<std::string> codes;
  for (int i = 0; i < n; ++i) {
    codes.push_back(fmt::format("V{:07d}", i));
    put_voucher({.code = codes.back(), .status = status, .created_at = NOW - 100000 + i});
  }
  // Reversed into the order of the list page, so the element at index i is the row at offset i.
  // The creation times differ by a second each, which leaves no ties in the sorting.
  return {codes.rbegin(), codes.rend()};
}

}  // namespace

TEST_F(VoucherPages, ListRowsCarryTheirColumnsAndLocalTimes) {
  // 1741154700 is 14:05:00 in Manila, and expires_at lies 7200 seconds later, at 16:05:00. The
  // total of 60 minutes and the validity of 120 are not set here; they come from the defaults of
  // put_voucher and show as "1h" and "2h".
  put_voucher({.code = "ABCD2345", .status = "paused", .mac = "aa:bb:cc:dd:ee:01", .created_at = 1741154700,
               .minutes_used = 5, .first_used_at = 1741154700, .expires_at = 1741161900, .paid_pesos = 10});
  const auto context = vouchers_page_context(query_of({}));
  // The dump fixes the key order too: the selected columns first, then the keys that list_row
  // adds. last_seen keeps its place among the columns although its value is replaced.
  EXPECT_EQ(context["rows"].dump(),
            R"([{"code":"ABCD2345","mac":"aa:bb:cc:dd:ee:01","status":"paused","source":"batch","source_vlan":null,)"
            R"("minutes_total":60,"minutes_used":5,"validity_minutes":120,"paid_pesos":10,"paid_coins":0,)"
            R"("created":"2025-03-05 14:05:00","last_seen":null,"expires":"2025-03-05 16:05:00",)"
            R"("used":"5m","minutes":"1h","validity":"2h","source_words":"Printed card","paid":"₱10"}])");
  // Names every key of the context in order, so a key added to vouchers_page_context must be added
  // here as well.
  std::vector<std::string> keys;
  for (const auto& [key, value] : context.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("title", "current_page", "rows", "counts", "status_filter", "search", "offset",
                                "page_size", "total", "flash_msg", "flash_code", "error_msg", "custom_form_error",
                                "batch_form_error"));
  EXPECT_EQ(context["title"], "Vouchers — Quillet Admin");
  EXPECT_EQ(context["current_page"], "vouchers");
  EXPECT_EQ(context["page_size"], 50);
}

// Billing stamps last_seen_at on the span clock, which a wall-clock step
// leaves where it was: the list shows the moment on the wall clock. A stamp
// from before this boot was taken when the span clock stood on the wall
// clock of its own boot, and shows as stamped.
TEST_F(VoucherPages, LastSeenOnTheSpanClockShowsAsTheWallClockMoment) {
  // The wall clock was put an hour forward after this boot placed the span
  // clock; the boot began a day ago.
  constexpr std::int64_t SPAN_NOW = NOW - 3600;
  // The readings are in milliseconds. The wall clock is 3600000 - 250 ms ahead of the span clock,
  // so a stamp of SPAN_NOW - 125 falls 125.25 seconds before NOW. Cut to whole seconds that is NOW
  // - 126, which is why the first row shows 06:11:14 and not 06:11:15.
  clock::set_span_source([] { return clock::SpanReading{SPAN_NOW * 1000 + 250, (NOW - 86400) * 1000}; });
  put_voucher({.code = "LOGD0UT1", .status = "paused", .created_at = NOW - 30, .last_seen_at = SPAN_NOW - 125});
  put_voucher({.code = "OLDB00T1", .status = "paused", .created_at = NOW - 40, .last_seen_at = NOW - 2 * 86400});
  put_voucher({.code = "NEVERSN1", .status = "pending", .created_at = NOW - 50});
  const auto rows = vouchers_page_context(query_of({}))["rows"];
  // Reset before the first ASSERT, which would leave the test early and keep the source in place
  // for later tests.
  clock::set_span_source({});
  ASSERT_EQ(rows.size(), 3u);
  // NOW is 2023-11-14 22:13:20 UTC, 06:13:20 the next day in Manila.
  EXPECT_EQ(rows[0]["last_seen"], "2023-11-15 06:11:14");
  // Two days old, so older than the boot a day ago: the stamp is shown unshifted, exactly two days
  // before NOW.
  EXPECT_EQ(rows[1]["last_seen"], "2023-11-13 06:13:20");
  EXPECT_EQ(rows[2]["last_seen"], nullptr);
}

TEST_F(VoucherPages, ListFiltersSearchesAndCountsPerStatus) {
  // Each voucher is ten seconds older than the one before, so the expected codes below stand in
  // the order of these lines.
  put_voucher({.code = "ABQQ2345", .status = "active", .mac = "aa:bb:cc:dd:ee:01", .created_at = NOW - 10});
  // Its code does not begin with "ab"; the search finds it through the "ab" inside its MAC.
  put_voucher({.code = "XYZZ2345", .status = "paused", .mac = "00:11:22:ab:00:02", .created_at = NOW - 20});
  put_voucher({.code = "QQQQ2345", .status = "expired", .mac = "", .created_at = NOW - 30});
  put_voucher({.code = "ABRR2345", .status = "revoked", .mac = "", .created_at = NOW - 40});
  // A status the page does not know: it is listed and counted under "all", which is why "all" is 5
  // while the named counts add up to 4.
  put_voucher({.code = "ODD00001", .status = "weird", .mac = "", .created_at = NOW - 50});
  struct Case {
    std::map<std::string, std::string> query;
    std::string status_filter, search;
    std::vector<std::string> codes;
    // Compared as text, which also fixes the order of the statuses with "all" at the end.
    const char* counts;
    std::int64_t total;
  };
  // The counts follow the search but not the status, while the total is the count of the selected
  // status: "revoked" with "ab" keeps 3 under "all" and has a total of 1. The "%" acts as a
  // wildcard and matches every code. The 40 letters are cut to 32 before the search.
  const Case cases[] = {
      {{}, "all", "", {"ABQQ2345", "XYZZ2345", "QQQQ2345", "ABRR2345", "ODD00001"},
       R"({"active":1,"paused":1,"pending":0,"expired":1,"revoked":1,"all":5})", 5},
      {{{"status", "PAUSED"}}, "paused", "", {"XYZZ2345"},
       R"({"active":1,"paused":1,"pending":0,"expired":1,"revoked":1,"all":5})", 1},
      {{{"status", " paused"}}, "all", "", {"ABQQ2345", "XYZZ2345", "QQQQ2345", "ABRR2345", "ODD00001"},
       R"({"active":1,"paused":1,"pending":0,"expired":1,"revoked":1,"all":5})", 5},
      {{{"status", "bogus"}, {"q", "  ab "}}, "all", "ab", {"ABQQ2345", "XYZZ2345", "ABRR2345"},
       R"({"active":1,"paused":1,"pending":0,"expired":0,"revoked":1,"all":3})", 3},
      {{{"status", "revoked"}, {"q", "ab"}}, "revoked", "ab", {"ABRR2345"},
       R"({"active":1,"paused":1,"pending":0,"expired":0,"revoked":1,"all":3})", 1},
      // A code typed in groups, as printed cards or customers write it.
      {{{"q", "abqq 2345"}}, "all", "abqq2345", {"ABQQ2345"},
       R"({"active":1,"paused":0,"pending":0,"expired":0,"revoked":0,"all":1})", 1},
      {{{"q", " ABQQ-23 45 "}}, "all", "ABQQ2345", {"ABQQ2345"},
       R"({"active":1,"paused":0,"pending":0,"expired":0,"revoked":0,"all":1})", 1},
      {{{"q", "%"}}, "all", "%", {"ABQQ2345", "XYZZ2345", "QQQQ2345", "ABRR2345", "ODD00001"},
       R"({"active":1,"paused":1,"pending":0,"expired":1,"revoked":1,"all":5})", 5},
      {{{"q", "  "}}, "all", "", {"ABQQ2345", "XYZZ2345", "QQQQ2345", "ABRR2345", "ODD00001"},
       R"({"active":1,"paused":1,"pending":0,"expired":1,"revoked":1,"all":5})", 5},
      {{{"q", std::string(40, 'z')}}, "all", std::string(32, 'z'), {},
       R"({"active":0,"paused":0,"pending":0,"expired":0,"revoked":0,"all":0})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.query).dump());
    const auto context = vouchers_page_context(query_of(c.query));
    EXPECT_EQ(context["status_filter"], c.status_filter);
    EXPECT_EQ(context["search"], c.search);
    EXPECT_THAT(codes_of(context["rows"]), ElementsAreArray(c.codes));
    EXPECT_EQ(context["counts"].dump(), c.counts);
    EXPECT_EQ(context["total"], c.total);
  }
}

// Centralized vouchers keep the codes their units wrote ("CD 34", "EF-12"):
// the search finds a code as typed first, and only when nothing matches,
// without the blanks and dashes of a code typed in groups.
TEST_F(VoucherPages, SearchFindsCodesAsTheUnitWroteThemThenCodesTypedInGroups) {
  put_voucher({.code = "CD 34", .created_at = NOW - 10});
  put_voucher({.code = "EF-12", .created_at = NOW - 20});
  put_voucher({.code = "EF12ABCD", .created_at = NOW - 30});
  put_voucher({.code = "P2NWQTVB", .created_at = NOW - 40});
  // The search looks at code and mac alone, so these two columns do not change which vouchers a
  // case finds.
  sql("UPDATE vouchers SET source = 'esp', source_vlan = 11 WHERE code IN ('CD 34', 'EF-12')");
  struct Case {
    std::string q, search;
    std::vector<std::string> codes;
  };
  // "ef 12" begins no stored code, so it is retried as "ef12", which finds EF12ABCD but not
  // "EF-12". "cd-34" would become "cd34", which does not match "CD 34" either, so the typed text
  // stays. "-" has nothing left without its dash and must not turn into an empty search that lists
  // everything.
  const Case cases[] = {
      {"cd 34", "cd 34", {"CD 34"}},
      {" CD 3", "CD 3", {"CD 34"}},
      {"ef-12", "ef-12", {"EF-12"}},
      {"ef 12", "ef12", {"EF12ABCD"}},
      {"p2nw-qtvb", "p2nwqtvb", {"P2NWQTVB"}},
      {"P2NW QT", "P2NWQT", {"P2NWQTVB"}},
      {"cd-34", "cd-34", {}},
      {"-", "-", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE('"' + c.q + '"');
    const auto context = vouchers_page_context(query_of({{"q", c.q}}));
    EXPECT_EQ(context["search"], c.search);
    EXPECT_THAT(codes_of(context["rows"]), ElementsAreArray(c.codes));
    EXPECT_EQ(context["counts"]["all"], c.codes.size());
    // The print sheet resolves its search through the same helper, so one query has to select the
    // same vouchers on both pages.
    const auto sheet = vouchers_print(query_of({{"q", c.q}}));
    EXPECT_THAT(codes_of(sheet.context["vouchers"]), ElementsAreArray(c.codes));
  }
}

TEST_F(VoucherPages, ListOffsetIsClampedToTheLastPageOnlyWhenSomethingMatches) {
  const auto codes = numbered_vouchers(120);
  struct Case {
    std::map<std::string, std::string> query;
    std::int64_t offset;
    std::size_t first, count;
  };
  // With 120 vouchers the last page starts at 100 and holds 20. An offset of 120 is already past
  // the end and moves back to 100, while 7 is in range and is not rounded to a page start.
  // Negative and non-numeric offsets count as 0.
  const Case cases[] = {
      {{{"offset", "-5"}}, 0, 0, 50},    {{{"offset", "abc"}}, 0, 0, 50},  {{{"offset", " 7 "}}, 7, 7, 50},
      {{{"offset", "500"}}, 100, 100, 20}, {{{"offset", "120"}}, 100, 100, 20}, {{{"offset", "100"}}, 100, 100, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.at("offset"));
    const auto context = vouchers_page_context(query_of(c.query));
    EXPECT_EQ(context["offset"], c.offset);
    EXPECT_THAT(codes_of(context["rows"]),
                ElementsAreArray(codes.begin() + c.first, codes.begin() + c.first + c.count));
  }
  // No voucher is pending, so there is no last page to move to and the offset comes back as given.
  const auto none = vouchers_page_context(query_of({{"offset", "500"}, {"status", "pending"}}));
  EXPECT_EQ(none["offset"], 500);
  EXPECT_EQ(none["total"], 0);
  EXPECT_TRUE(none["rows"].empty());
}

TEST_F(VoucherPages, ListMessagesAndFormFlagsFollowTheKeys) {
  struct Case {
    std::map<std::string, std::string> query;
    const char* expected;  // flash_msg .. batch_form_error
  };
  // "revoked" drops the code even though the query carries one. "invalid_shelf" raises both form
  // flags and "server" raises neither. The last case shows that a flash and an error can appear
  // together, and that flash_code is null when the query has no code.
  const Case cases[] = {
      {{{"flash", "custom_created"}, {"code", "ABCD2345"}},
       R"(["Custom voucher issued.","ABCD2345",null,false,false])"},
      {{{"flash", "extended"}, {"code", "XY Z"}}, R"(["Time added to the voucher.","XY Z",null,false,false])"},
      {{{"flash", "revoked"}, {"code", "ABCD2345"}},
       R"(["Voucher revoked. Any active session for its MAC has been deauthorized.",null,null,false,false])"},
      {{{"error", "invalid_shelf"}}, R"([null,null,"Shelf life must be a non-negative integer.",true,true])"},
      {{{"error", "invalid_quantity"}}, R"([null,null,"Batch quantity must be between 1 and 100.",false,true])"},
      {{{"error", "code_taken"}},
       R"([null,null,"That voucher code is already in use — pick another.",true,false])"},
      {{{"error", "invalid_price"}}, R"([null,null,"Price must be a non-negative integer (₱).",true,false])"},
      {{{"error", "nonsense"}, {"flash", "nonsense"}}, R"([null,null,null,false,false])"},
      {{{"error", "server"}, {"flash", "extended"}},
       R"(["Time added to the voucher.",null,"Server error. Try again.",false,false])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto context = vouchers_page_context(query_of(c.query));
    EXPECT_EQ(nlohmann::ordered_json({context["flash_msg"], context["flash_code"], context["error_msg"],
                                      context["custom_form_error"], context["batch_form_error"]})
                  .dump(),
              c.expected);
  }
}

TEST_F(VoucherPages, ListWithoutADatabaseShowsZerosAndLogs) {
  break_database();
  // Has to exist before the call below, so that it catches the error logged there.
  testkit::LogCapture log;
  const auto context = vouchers_page_context(query_of({{"offset", "30"}}));
  EXPECT_EQ(context["counts"]["all"], 0);
  EXPECT_EQ(context["total"], 0);
  // The offset is clamped only after the counts have been read, so a failed read leaves the
  // requested 30 alone.
  EXPECT_EQ(context["offset"], 30);
  EXPECT_TRUE(context["rows"].empty());
  ASSERT_FALSE(at_level(log, "ERROR").empty());
  // rfind with position 0 can match only at the start of the line, so this is a prefix test; the
  // text after it depends on the exception.
  EXPECT_EQ(at_level(log, "ERROR")[0].rfind("ERROR vouchers_page db error: ", 0), 0u);
}

TEST_F(VoucherPages, PrintRowGivesTheUseByOnlyWhileNeverUsed) {
  struct Case {
    // db::Value can hold null as well as 0, a difference that matters for first_used_at: null
    // means never used, while 0 counts as used.
    db::Value expires_at, first_used_at;
    nlohmann::ordered_json use_by;
  };
  // The second and third times are half past midnight and half past noon, where a 12-hour clock
  // must show 12 and not 0. The last three cases give no use-by time: two were used, one of them
  // at 0, and one has an expires_at of 0.
  const Case cases[] = {
      {1741154700, nullptr, "Mar 05, 2025 02:05 PM"},
      {1741105800, nullptr, "Mar 05, 2025 12:30 AM"},
      {1741149000, nullptr, "Mar 05, 2025 12:30 PM"},
      {1741154700, 0, nullptr},
      {1741154700, 1741150000, nullptr},
      {0, nullptr, nullptr},
  };
  // The rows are built by hand, with the columns in the order the print query selects them, so no
  // voucher has to be stored.
  const auto columns = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"code", "minutes_total", "validity_minutes", "expires_at", "first_used_at"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.use_by.dump());
    const db::Row row(columns, {"ABCD2345", 60, 120, c.expires_at, c.first_used_at});
    nlohmann::ordered_json expected = {{"code", "ABCD2345"},
                                       {"minutes_total", 60},
                                       {"validity_minutes", 120},
                                       {"expires_at", *c.expires_at.as_int()},
                                       {"first_used_at", nullptr},
                                       {"use_by", c.use_by}};
    // Assigning to an existing key keeps its position, so the dump still has use_by last.
    if (!c.first_used_at.is_null()) expected["first_used_at"] = *c.first_used_at.as_int();
    EXPECT_EQ(_mkrow(row).dump(), expected.dump());
  }
}

TEST_F(VoucherPages, PrintSelectsByCodesOrByFilter) {
  put_voucher({.code = "ABCD2345", .status = "expired", .created_at = NOW - 30});
  put_voucher({.code = "QWER6789", .status = "active", .created_at = NOW - 10});
  put_voucher({.code = "ZZZZ2345", .status = "active", .created_at = NOW - 20});
  std::string many;
  // The list ends with a comma, so the parser also meets an empty last piece. Its 250 codes exceed
  // the limit of 200.
  for (int i = 0; i < 250; ++i) many += fmt::format("C{:07d},", i);
  // Stored as revoked, so the case that filters on active still finds just two vouchers.
  for (int i = 0; i < 250; ++i) put_voucher({.code = fmt::format("C{:07d}", i), .status = "revoked"});
  struct Case {
    std::map<std::string, std::string> query;
    std::vector<std::string> codes;
    std::size_t count;
  };
  // In the first case the codes overrule both status and q, "nope" is ignored, and the order
  // follows created_at, not the list. Blanks alone count as no list and leave the filter in force,
  // whereas " , ," is a list without codes and prints nothing. The last case prints all 250 + 3
  // vouchers, as the filter's own limit is 500.
  const Case cases[] = {
      {{{"codes", "abcd2345, qwer6789,nope"}, {"status", "expired"}, {"q", "zz"}}, {"QWER6789", "ABCD2345"}, 2},
      {{{"codes", " , ,"}}, {}, 0},
      {{{"codes", "   "}, {"status", "ACTIVE"}}, {"QWER6789", "ZZZZ2345"}, 2},
      {{{"status", "bogus"}, {"q", "zz"}}, {"ZZZZ2345"}, 1},
      {{{"codes", "nope0001"}}, {}, 0},
      {{{"codes", many}}, {}, 200},
      {{}, {}, 253},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, because the case with 250 codes would put more than 2000 into every
    // failure message.
    SCOPED_TRACE(nlohmann::json(c.query).dump().substr(0, 80));
    const auto sheet = vouchers_print(query_of(c.query));
    EXPECT_EQ(sheet.context["vouchers"].size(), c.count);
    // An empty list here means that only the count is checked, as for the large sheets.
    if (!c.codes.empty()) {
      EXPECT_THAT(codes_of(sheet.context["vouchers"]), ElementsAreArray(c.codes));
    }
  }
}

TEST_F(VoucherPages, PrintReadsPriceLayoutAndBusinessName) {
  settings_store::set_value("portal_business_name", "Kanto WiFi");
  struct Case {
    std::map<std::string, std::string> query;
    const char* template_name;
    std::int64_t face_value;
  };
  // "-5" and "12.5" are not non-negative whole numbers and give a face value of 0. The format
  // ignores case but not blanks, so " thermal" gets the ordinary layout.
  const Case cases[] = {
      {{{"price", "20"}}, "vouchers-print.html", 20},
      {{{"price", "-5"}, {"format", "Thermal"}}, "vouchers-thermal.html", 0},
      {{{"price", "12.5"}, {"format", " thermal"}}, "vouchers-print.html", 0},
      {{}, "vouchers-print.html", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.template_name);
    const auto sheet = vouchers_print(query_of(c.query));
    EXPECT_EQ(sheet.template_name, c.template_name);
    // This test stores no vouchers, so the whole context can be compared as text, key order
    // included.
    EXPECT_EQ(sheet.context.dump(), nlohmann::ordered_json({{"title", "Print Vouchers"},
                                                            {"vouchers", nlohmann::ordered_json::array()},
                                                            {"business_name", "Kanto WiFi"},
                                                            {"face_value", c.face_value}})
                                        .dump());
  }
  // Comes after the cases above, which need a database that can be read.
  break_database();
  testkit::LogCapture log;
  const auto broken = vouchers_print(query_of({{"format", "thermal"}}));
  // The layout depends on the query alone, so a failed read still gives the thermal template, with
  // no cards.
  EXPECT_EQ(broken.template_name, "vouchers-thermal.html");
  EXPECT_TRUE(broken.context["vouchers"].empty());
  // An ASSERT, because the next line takes the first entry and needs one to be there.
  ASSERT_FALSE(at_level(log, "ERROR").empty());
  EXPECT_EQ(at_level(log, "ERROR")[0].rfind("ERROR vouchers_print db error: ", 0), 0u);
}
