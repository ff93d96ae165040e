// The sales report, the statistics, the audit log pages and the coin-box
// collections, over a small fixture of vouchers and audit rows; the CSV
// exports are read back with Python's csv module.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>

#include "admin/monitoring/monitoring.h"
#include "admin/pppoe_sales/business_stats.h"
#include "admin/pppoe_sales/csv.h"
#include "admin/pppoe_sales/reports.h"
#include "admin_fixture.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/command.h"

namespace quillet::quillet_admin {
namespace {

using AdminPages = testing::AdminRequestTest;

using json = nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

// 2025-12-14 12:00:00 UTC, 20:00 in Manila.
constexpr std::int64_t T = 1765713600;

// One voucher row, filled by position in the tests, so the order of the fields matters. After the
// first-use time come pesos, total minutes, used minutes and coins: `10, 60, 30` means 10 pesos
// for 60 minutes with 30 of them used. Trailing fields left out give an active one-hour voucher
// without a VLAN.
struct Sale {
  std::string code, mac, source;
  // The issue time. For a custom voucher the reports go by first_used_at instead, so these two
  // fields decide in which range a row falls, if it counts at all.
  std::int64_t created_at;
  std::optional<std::int64_t> first_used_at;
  std::int64_t paid_pesos, minutes_total = 60, minutes_used = 0, paid_coins = 0;
  std::string status = "active";
  std::optional<std::int64_t> source_vlan = std::nullopt;
};

// Adds to the rows already there, so a second call within a test builds on the first. Validity is
// fixed at 1440 minutes and the expiry at one day after issue, whatever the status says; a row
// issued 40 days ago can therefore still be stored as active.
void insert(const std::vector<Sale>& sales) {
  auto conn = db::open_db(false);
  for (const auto& s : sales)
    conn->execute("INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, created_at, "
                  "first_used_at, expires_at, status, source, source_vlan, paid_pesos, paid_coins) "
                  "VALUES (?, ?, ?, ?, 1440, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {s.code, s.mac, s.minutes_total, s.minutes_used, s.created_at, s.first_used_at,
                   s.created_at + 86400, s.status, s.source, s.source_vlan, s.paid_pesos, s.paid_coins});
  // One commit closes the whole batch, so the reports called next find every row of it.
  conn->commit();
}

// The body read back by a real CSV reader.
Rows read_csv(const std::string& body) {
  // The script decodes standard input as strict UTF-8, so a badly encoded body makes it fail. The
  // empty newline setting keeps a CRLF inside a quoted field as it was written, which the
  // round-trip test compares byte for byte. The result comes back as a JSON array of records,
  // header included.
  const auto r = command::run({"/usr/bin/python3", "-c",
                               "import csv,io,json,sys\n"
                               "text=sys.stdin.buffer.read().decode('utf-8')\n"
                               "print(json.dumps(list(csv.reader(io.StringIO(text,newline='')))))\n"},
                              std::chrono::seconds(20), body);
  // A fatal assertion cannot be used in a function that returns a value, so this one records the
  // failure and goes on. If the script printed no JSON, the parse below throws and ends the test.
  EXPECT_TRUE(r.ok()) << r.err;
  return json::parse(r.out).get<Rows>();
}

// Formats in the process time zone, which SetUp sets to Manila, so the expected texts follow the
// same zone as the pages. For T it gives 2025-12-14 20:00:00.
std::string local_time(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Base fixture for the report tests: it pins both the time zone and the clock, so that range
// limits, local days and local hours can be written as exact numbers. Tests that derive from it
// must let this SetUp run before they insert or read anything.
class Reports : public AdminPages {
 protected:
  void SetUp() override {
    AdminPages::SetUp();
    setenv("TZ", "Asia/Manila", 1);
    // localtime_r need not reread TZ by itself, so the change has to be announced here before a
    // local time is formatted.
    tzset();
    // With a clock that stands still, a row at T - 604800 lies exactly on the seven-day limit and
    // one at T - 604801 just past it. Several tests depend on that one second.
    clock::set_now_source([] { return T; });
  }
};

// Checks the record writer by itself: which fields get quotes, which get a leading apostrophe, and
// that each record ends in CRLF.
TEST(CsvRecords, QuoteOnlyWhereNeededAndDisarmFormulas) {
  // The -5 is an integer and stays a plain number. The text "-1" further down does get an
  // apostrophe, so the type of the field decides, not its look.
  EXPECT_EQ(csv_record({"a", std::int64_t{-5}, "", "b c"}), "a,-5,,b c\r\n");
  // A comma, a quote or a line break forces quotes around the field, and quotes inside it are
  // doubled.
  EXPECT_EQ(csv_record({"x,y", "say \"hi\"", "l1\r\nl2"}), "\"x,y\",\"say \"\"hi\"\"\",\"l1\r\nl2\"\r\n");
  // The apostrophe depends on the first character, so "a=b" is left alone. The field that starts
  // with a carriage return gets both treatments: the apostrophe in front, and quotes because a
  // line break is still inside.
  EXPECT_EQ(csv_record({"=1+1", "+1", "-1", "@SUM(A1)", "\tx", "\rx", "a=b"}),
            "'=1+1,'+1,'-1,'@SUM(A1),'\tx,\"'\rx\",a=b\r\n");
}

// Covers what counts as a sale and when. Revoked, expired and pending vouchers count like active
// ones. A custom voucher counts from its first use, so CUST0002 with its 50 pesos appears in no
// case.
TEST_F(Reports, SalesAreCountedBySaleTimeRangeAndSource) {
  insert({
      {"VEND0001", "aa:00:00:00:00:01", "vend", T - 100, std::nullopt, 10, 60},
      {"VEND0002", "aa:00:00:00:00:02", "vend", T - 3 * 86400, std::nullopt, 5, 30},
      {"CUST0001", "aa:00:00:00:00:03", "custom", T - 40 * 86400, T - 3600, 20, 120},
      {"CUST0002", "", "custom", T - 10, std::nullopt, 50, 120},
      {"BATCH001", "", "batch", T - 10 * 86400, std::nullopt, 0, 60, 0, 0, "revoked"},
      {"ESP00001", "aa:00:00:00:00:04", "esp", T - 31 * 86400, std::nullopt, 15, 90, 0, 0, "expired", 11},
      {"VEND0003", "", "vend", T - 604800, std::nullopt, 1, 10, 0, 0, "pending"},
  });
  // The codes are listed newest sale first. For seven days and all sources the sum is 10 + 20 + 5
  // + 1 = 36 pesos over 4 sales, an average of 9. VEND0003 lies exactly on the limit and is
  // included, while BATCH001 at ten days and ESP00001 at 31 days drop out. CUST0001, issued 40
  // days ago, counts as today's because it was first used an hour ago.
  const struct {
    std::string range, source;
    std::int64_t count, pesos, minutes;
    double avg;
    std::vector<std::string> codes;
  } cases[] = {
      {"all", "all", 6, 51, 370, 8.5, {"VEND0001", "CUST0001", "VEND0002", "VEND0003", "BATCH001", "ESP00001"}},
      {"30d", "all", 5, 36, 280, 7.2, {"VEND0001", "CUST0001", "VEND0002", "VEND0003", "BATCH001"}},
      {"7d", "all", 4, 36, 220, 9, {"VEND0001", "CUST0001", "VEND0002", "VEND0003"}},
      {"7d", "vend", 3, 16, 100, 5.33, {"VEND0001", "VEND0002", "VEND0003"}},
      {"today", "custom", 1, 20, 120, 20, {"CUST0001"}},
      {"all", "extend", 0, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    const auto ctx = sales_context(c.range, c.source);
    EXPECT_EQ(ctx["summary"]["count"], c.count) << c.range << c.source;
    EXPECT_EQ(ctx["summary"]["total_pesos"], c.pesos) << c.range << c.source;
    EXPECT_EQ(ctx["summary"]["total_minutes"], c.minutes) << c.range << c.source;
    // The average is rounded to two decimals: 16 pesos over 3 vend sales is 5.333..., shown as
    // 5.33.
    EXPECT_DOUBLE_EQ(ctx["summary"]["avg_pesos"].get<double>(), c.avg) << c.range << c.source;
    std::vector<std::string> codes;
    for (const auto& row : ctx["rows"]) codes.push_back(row["code"]);
    EXPECT_EQ(codes, c.codes) << c.range << c.source;
    EXPECT_FALSE(ctx["row_limit_hit"].get<bool>());
    // The export must hold the same sales in the same order as the page, after one header record.
    // The fatal size check guards the indexing in the loop below.
    const Rows csv = read_csv(sales_csv(c.range, c.source));
    ASSERT_EQ(csv.size(), c.codes.size() + 1);
    for (std::size_t i = 0; i < c.codes.size(); ++i) EXPECT_EQ(csv[i + 1][1], c.codes[i]);
  }
  // Without sales the average is the integer 0, not 0.0 and not the result of a division by zero.
  EXPECT_TRUE(sales_context("all", "extend")["summary"]["avg_pesos"].is_number_integer());
  const auto custom = sales_context("today", "custom")["rows"][0];
  // The time shown for a custom voucher is its first use, an hour before T, and not its issue 40
  // days earlier.
  EXPECT_EQ(custom["created"], local_time(T - 3600));
  EXPECT_EQ(custom["mac"], "aa:00:00:00:00:03");
}

// Checks the rounding of a tie first, then fills the table up to and past the page limit of 200
// rows.
TEST_F(Reports, SalesAverageRoundsHalfToEvenAndThePageStopsAt200Rows) {
  std::vector<Sale> sales;
  // One sale of 2 pesos and seven of 1 make 9 over 8, which is 1.125. Binary floating point holds
  // that value exactly, so it is a true tie: half to even gives 1.12, where rounding up would give
  // 1.13.
  for (int i = 0; i < 8; ++i) sales.push_back({"AVG" + std::to_string(i), "", "vend", T - i, std::nullopt, i == 0 ? 2 : 1});
  insert(sales);
  EXPECT_DOUBLE_EQ(sales_context("30d", "all")["summary"]["avg_pesos"].get<double>(), 1.12);

  // The first eight rows are already stored. Without this they would be inserted a second time,
  // and the 192 new ones would no longer bring the total to exactly 200.
  sales.clear();
  for (int i = 0; i < 192; ++i) sales.push_back({"ROW" + std::to_string(i), "", "vend", T - 1000 - i, std::nullopt, 1});
  insert(sales);
  auto ctx = sales_context("30d", "all");
  EXPECT_EQ(ctx["rows"].size(), 200u);
  // The flag is already set at exactly 200 rows, when no row has been left out yet.
  EXPECT_TRUE(ctx["row_limit_hit"].get<bool>());
  // The row that exceeds the limit. The list stays at 200 while the summary counts 201, and the
  // export has 202 records: 201 sales and the header.
  insert({{"ROWX", "", "vend", T - 5000, std::nullopt, 1}});
  ctx = sales_context("30d", "all");
  EXPECT_EQ(ctx["rows"].size(), 200u);
  EXPECT_EQ(ctx["summary"]["count"], 201);
  EXPECT_EQ(read_csv(sales_csv("30d", "all")).size(), 202u);
}

// The page reads minutes as durations; the export keeps the numbers.
TEST_F(Reports, TheSalesPageShowsMinutesAsDurations) {
  // Units that are zero are dropped, so 1440 minutes read "1d" and 1530, which is 1440 + 90, read
  // "1d 1h 30m". Zero itself still needs a unit and reads "0m".
  const struct {
    std::string code;
    std::int64_t minutes;
    std::string shown;
  } cases[] = {
      {"DUR00001", 90, "1h 30m"}, {"DUR00002", 1440, "1d"}, {"DUR00003", 1530, "1d 1h 30m"},
      {"DUR00004", 45, "45m"},    {"DUR00005", 0, "0m"},
  };
  std::vector<Sale> sales;
  for (const auto& c : cases) sales.push_back({c.code, "", "vend", T - 100, std::nullopt, 5, c.minutes});
  insert(sales);
  const auto page = call("GET", "/sales?range=all");
  ASSERT_EQ(page.status, 200);
  // The sum is 90 + 1440 + 1530 + 45 + 0 = 3105 minutes. Two days take 2880, and the remaining 225
  // are 3 hours 45 minutes.
  EXPECT_NE(page.body.find("<dd id=\"sum-minutes\">2d 3h 45m</dd>"), std::string::npos);  // 3105 minutes
  const Rows csv = read_csv(sales_csv("all", "all"));
  ASSERT_EQ(csv.size(), std::size(cases) + 1);
  for (const auto& c : cases) {
    // The adjacent cells are matched as one string, so the duration must stand under Time and next
    // to the price. Each duration occurs once among the cases, which ties a match to its own
    // voucher.
    EXPECT_NE(page.body.find("<td class=\"mono\" data-label=\"Device\"></td>"
                             "<td data-label=\"Source\">Coin sale</td>"
                             "<td data-label=\"Time\">" + c.shown + "</td><td data-label=\"Paid\">₱5</td>"),
              std::string::npos)
        << c.code;
    // The five sales share one time, so the record is looked up by its code instead of relying on
    // an order among them.
    const auto row = std::find_if(csv.begin(), csv.end(), [&](const auto& r) { return r[1] == c.code; });
    ASSERT_NE(row, csv.end()) << c.code;
    EXPECT_EQ((*row)[4], std::to_string(c.minutes)) << c.code;
  }
}

// Sends awkward field contents through the route and back through a real reader. It also covers
// how the query picks the file name, that a login is required, and that the page shows the same
// values with HTML escapes.
TEST_F(Reports, SalesExportRoundTripsThroughACsvReader) {
  insert({
      {"A,B\"C", "=HYPERLINK(\"http://x\")", "vend", T - 10, std::nullopt, 5, 30},
      {"LINES", "x\r\ny", "vend", T - 20, std::nullopt, 0, 0},
      {"NAME", "Ñoño-łódź", "vend", T - 30, std::nullopt, 7, 15},
      {"PLUS", "+1-555", "vend", T - 40, std::nullopt, 1, 1},
  });
  const auto res = call("GET", "/sales/export.csv?range=ALL&source=Vend");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(res.get_header_value("Content-Disposition"), "attachment; filename=\"quillet-sales-all-vend.csv\"");
  // The header must start at the very first byte, which leaves no room for a byte order mark. The
  // check after it names that case on its own.
  EXPECT_EQ(res.body.rfind("ts_iso,code,mac,source,minutes_total,paid_pesos\r\n", 0), 0u);
  EXPECT_NE(res.body.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(res.body.substr(res.body.size() - 2), "\r\n");
  // Quotes, commas, line breaks and accented letters come back unchanged. The two device values
  // that begin with = and + keep their added apostrophe, because it is part of the field and not
  // CSV quoting.
  EXPECT_EQ(read_csv(res.body), (Rows{
                                    {"ts_iso", "code", "mac", "source", "minutes_total", "paid_pesos"},
                                    {local_time(T - 10), "A,B\"C", "'=HYPERLINK(\"http://x\")", "vend", "30", "5"},
                                    {local_time(T - 20), "LINES", "x\r\ny", "vend", "0", "0"},
                                    {local_time(T - 30), "NAME", "Ñoño-łódź", "vend", "15", "7"},
                                    {local_time(T - 40), "PLUS", "'+1-555", "vend", "1", "1"},
                                }));
  // Unknown keys fall back to 30d and all. Here batch and esp are sources of stored vouchers but
  // not filter keys, and the encoded space in front of 7d is not trimmed, so that value is unknown
  // too. Upper case is accepted and comes out in lower case in the file name.
  const struct {
    std::string query, file;
  } names[] = {{"", "quillet-sales-30d-all.csv"},
               {"?range=week&source=batch", "quillet-sales-30d-all.csv"},
               {"?range=%207d&source=esp", "quillet-sales-30d-all.csv"},
               {"?range=Today&source=CUSTOM", "quillet-sales-today-custom.csv"}};
  for (const auto& n : names)
    EXPECT_EQ(call("GET", "/sales/export.csv" + n.query).get_header_value("Content-Disposition"),
              "attachment; filename=\"" + n.file + "\"")
        << n.query;
  // The last argument makes the request without a login. Every page and export in the list must
  // then redirect to the login page instead of answering.
  for (const char* target : {"/sales/export.csv", "/sales", "/audit", "/audit/export.csv", "/collections"}) {
    const auto refused = call("GET", target, "", false);
    EXPECT_EQ(refused.status, 302) << target;
    EXPECT_EQ(location(refused), "/login") << target;
  }
  const auto page = call("GET", "/sales?range=all&source=vend");
  ASSERT_EQ(page.status, 200);
  // On the page the device value appears without the apostrophe of the export; its quotes are
  // escaped for HTML instead.
  for (const char* text : {"<title>Sales — Quillet Admin</title>", "A,B&quot;C", "=HYPERLINK(&quot;http://x&quot;)",
                           "Ñoño-łódź", "/sales/export.csv?range=all&amp;source=vend"})
    EXPECT_NE(page.body.find(text), std::string::npos) << text;
}

// Checks the grouping against Manila time, eight hours ahead of UTC. S3 was sold at 00:30 local
// time on the 14th, which is still the 13th in UTC, so a grouping by UTC day would put it in the
// wrong bucket. S5 is an unused custom voucher and counts nowhere.
TEST_F(Reports, StatisticsGroupByLocalDayAndHour) {
  insert({
      {"S1", "aa:aa", "vend", T - 7200, std::nullopt, 10, 60, 30},
      {"S2", "aa:aa", "vend", T - 86400, std::nullopt, 5, 30, 30},
      {"S3", "bb:bb", "vend", 1765643400, std::nullopt, 3, 20, 0},
      {"S4", "", "batch", T - 2 * 86400, std::nullopt, 0, 60, 0, 0, "revoked"},
      {"S5", "cc:cc", "custom", T - 100, std::nullopt, 99, 60},
      {"S6", "", "vend", T - 604800, std::nullopt, 1, 10, 0},
      {"S7", "dd:dd", "vend", T - 604801, std::nullopt, 50, 10, 0},
  });
  EXPECT_EQ(_manila_utc_offset_secs(), 28800);
  // The key 90d is echoed in the result, but the figures are those of seven days: S7, one second
  // past that limit, is left out. The comparison with 7d further down confirms it for the revenue.
  const json week = get_business_stats("90d");
  EXPECT_EQ(week["range"], "90d");
  EXPECT_TRUE(week["by_day"].get<bool>());
  // Each ts is a local midnight as a Unix time, and days without a sale have no entry. 1765641600
  // is the 14th at 00:00 in Manila, with S1 and S3 making 13 pesos. The free card S4 still gives
  // its day an entry with a count of 1.
  EXPECT_EQ(week["revenue"], json::parse(R"([{"ts":1765036800,"pesos":1,"count":1},{"ts":1765468800,"pesos":0,"count":1},
      {"ts":1765555200,"pesos":5,"count":1},{"ts":1765641600,"pesos":13,"count":2}])"));
  // Unlike the days, the hours are complete: 24 entries, with zeros where nothing was sold.
  ASSERT_EQ(week["hours"].size(), 24u);
  for (int h = 0; h < 24; ++h) {
    // S2, S4 and S6 were all sold at 20:00 on different days, so hour 20 gathers 5 + 0 + 1 = 6
    // pesos from 3 sales.
    const json expected = h == 0    ? json{{"hour", 0}, {"pesos", 3}, {"count", 1}}
                          : h == 18 ? json{{"hour", 18}, {"pesos", 10}, {"count", 1}}
                          : h == 20 ? json{{"hour", 20}, {"pesos", 6}, {"count", 3}}
                                    : json{{"hour", h}, {"pesos", 0}, {"count", 0}};
    EXPECT_EQ(week["hours"][h], expected) << h;
  }
  // The mix groups sales by price in rising order. The card at 0 pesos has no entry here, though
  // it is part of the total count of 5.
  EXPECT_EQ(week["mix"], json::parse(R"([{"pesos":1,"count":1},{"pesos":3,"count":1},{"pesos":5,"count":1},
      {"pesos":10,"count":1}])"));
  EXPECT_EQ(week["total_pesos"], 19);
  EXPECT_EQ(week["total_count"], 5);
  // 19 pesos over 5 sales; the free card is in the divisor.
  EXPECT_DOUBLE_EQ(week["avg_pesos"].get<double>(), 3.8);
  EXPECT_EQ(week["minutes_sold"], 180);
  EXPECT_EQ(week["minutes_used"], 60);
  // The two cards never bound to a device are no customer.
  EXPECT_EQ(week["unique_customers"], 2);
  // The device aa:aa bought twice, bb:bb once.
  EXPECT_EQ(week["repeat_customers"], 1);
  EXPECT_EQ(json(get_business_stats("7d"))["revenue"], week["revenue"]);

  const json day = get_business_stats("24h");
  EXPECT_FALSE(day["by_day"].get<bool>());
  // Over 24 hours the buckets are local hours. S2 lies exactly on the limit and is included, and
  // S3 at 00:30 falls into the bucket that starts at midnight.
  EXPECT_EQ(day["revenue"], json::parse(R"([{"ts":1765627200,"pesos":5,"count":1},{"ts":1765641600,"pesos":3,"count":1},
      {"ts":1765706400,"pesos":10,"count":1}])"));
  // The five sales of the seven-day window and S7.
  EXPECT_EQ(get_business_stats("30d")["total_count"], 6);
}

// Goes through three states in turn: a database without sales, small sets that test the rounding,
// and a database that cannot be opened. The last one ruins the state file, so nothing that needs
// the database can follow it.
TEST_F(Reports, StatisticsAverageAndEmptyAndUnreadableDatabase) {
  const json empty = get_business_stats("7d");
  EXPECT_TRUE(empty["revenue"].empty());
  EXPECT_EQ(empty["hours"].size(), 24u);
  EXPECT_TRUE(empty["avg_pesos"].is_number_integer());
  EXPECT_EQ(empty["unique_customers"], 0);

  // These averages have one decimal, where the sales report has two. 9 over 4 is 2.25 and becomes
  // 2.2, while 11 over 4 is 2.75 and becomes 2.8: both are ties and go to the even digit.
  const struct {
    std::vector<std::int64_t> pesos;
    double avg;
  } cases[] = {{{3, 3, 4}, 3.3}, {{2, 2, 2, 3}, 2.2}, {{2, 3, 3, 3}, 2.8}};
  for (const auto& c : cases) {
    // Each set has to be averaged alone, and the codes AV0, AV1 and so on are used again.
    db::open_db(false)->executescript("DELETE FROM vouchers");
    std::vector<Sale> sales;
    for (std::size_t i = 0; i < c.pesos.size(); ++i)
      sales.push_back({"AV" + std::to_string(i), "", "vend", T - 10, std::nullopt, c.pesos[i]});
    insert(sales);
    EXPECT_DOUBLE_EQ(get_business_stats("7d")["avg_pesos"].get<double>(), c.avg);
  }

  std::filesystem::remove(db::STATE_DB_PATH);
  // A directory at the path of the database file makes opening it fail. The reports must still
  // answer, with empty figures and a line in the log.
  std::filesystem::create_directory(db::STATE_DB_PATH);
  testkit::LogCapture log;
  const json broken = get_business_stats("7d");
  // An unreadable database gives no hours at all, whereas one without sales gives 24 zero entries.
  // A caller can tell the two apart by this.
  EXPECT_TRUE(broken["hours"].empty());
  EXPECT_EQ(broken["total_count"], 0);
  EXPECT_TRUE(log.contains("DEBUG business stats failed: ")) << log.text();
  // The exports still return their header record when the query fails, and so remain valid CSV.
  EXPECT_EQ(read_csv(sales_csv("all", "all")).size(), 1u);
  EXPECT_TRUE(log.contains("ERROR sales_export db error: ")) << log.text();
  EXPECT_EQ(read_csv(audit_csv("all", "all")).size(), 1u);
  const auto page = call("GET", "/audit");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(log.contains("ERROR audit_page db error: ")) << log.text();
}

// Printed cards are sales from their printing on: the page counts those
// that nobody has used yet, for the selection shown.
TEST_F(Reports, TheSalesPageCountsThePrintedCardsNotUsedYet) {
  insert({
      {"CARD0001", "", "batch", T - 100, std::nullopt, 0},
      {"CARD0002", "", "batch", T - 100, std::nullopt, 0},
      {"CARD0003", "aa:aa", "batch", T - 100, T - 50, 0},
      {"VEND0001", "bb:bb", "vend", T - 200, std::nullopt, 7},
      {"CARD0004", "", "batch", T - 40 * 86400, std::nullopt, 0},
  });
  // In seven days CARD0001 and CARD0002 are unused, and CARD0003 joins them in the hand-sold
  // count, which makes 2 and 3. Over the whole time CARD0004 adds one to each. For vend both
  // values are null, so the page leaves the notes out.
  const struct {
    std::string range, source;
    json unused, hand_sold;
  } cases[] = {
      {"7d", "all", {{"count", 2}, {"one", false}}, {{"count", 3}, {"one", false}}},
      {"all", "all", {{"count", 3}, {"one", false}}, {{"count", 4}, {"one", false}}},
      {"7d", "vend", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const json sales = sales_context(c.range, c.source);
    EXPECT_EQ(sales["unused_cards"], c.unused) << c.range << " " << c.source;
    EXPECT_EQ(sales["hand_sold"], c.hand_sold) << c.range << " " << c.source;
  }
  const auto page = call("GET", "/sales?range=7d");
  EXPECT_NE(page.body.find(R"(<dd class="figure-note" id="unused-cards">2 printed cards not used yet</dd>)"),
            std::string::npos)
      << page.body;
  // The cards' price never reached the box: the total and the list say so
  // rather than ₱0, as the voucher list does.
  for (const char* shown : {R"(<dd class="figure-note" id="hand-sold">and 3 printed cards sold by hand, not recorded</dd>)",
                            R"(<td data-label="Paid">sold by hand, not recorded</td>)", R"(<td data-label="Paid">₱7</td>)",
                            R"(<span class="bar-value">sold by hand, not recorded · 3</span>)"})
    EXPECT_NE(page.body.find(shown), std::string::npos) << shown;
  EXPECT_EQ(page.body.find(R"(<td data-label="Paid">₱0</td>)"), std::string::npos);
  EXPECT_NE(page.body.find("<option value=\"7d\" selected>Last 7 days</option>"), std::string::npos) << page.body;
  EXPECT_EQ(call("GET", "/sales?range=7d&source=vend").body.find("unused-cards"), std::string::npos);
}

// A paid custom voucher is a sale only from its first use: beside the total,
// the page says how many issued in the range wait for it and their pesos.
TEST_F(Reports, TheSalesPageSaysWhichPaidCustomVouchersWaitForTheirFirstUse) {
  insert({
      {"CUST0001", "", "custom", T - 100, std::nullopt, 50},
      {"CUST0002", "", "custom", T - 200, std::nullopt, 20},
      {"CUST0003", "aa:aa", "custom", T - 300, T - 50, 30},
      {"FREE0001", "", "custom", T - 100, std::nullopt, 0},
      {"CUST0004", "", "custom", T - 40 * 86400, std::nullopt, 40},
      {"VEND0001", "bb:bb", "vend", T - 200, std::nullopt, 7},
  });
  // Seven days give 50 + 20 = 70 pesos from 2 vouchers. FREE0001 was not paid and CUST0003 is
  // already used, so neither waits. CUST0004 joins when the range is all, for 3 vouchers and 110
  // pesos.
  const struct {
    std::string range, source;
    json waiting;
  } cases[] = {
      {"7d", "all", {{"count", 2}, {"one", false}, {"pesos", 70}}},
      {"all", "custom", {{"count", 3}, {"one", false}, {"pesos", 110}}},
      {"7d", "vend", nullptr},
  };
  for (const auto& c : cases) {
    const json sales = sales_context(c.range, c.source);
    EXPECT_EQ(sales["waiting_custom"], c.waiting) << c.range << " " << c.source;
    // The used one is the only custom sale counted.
    if (c.source != "vend") {
      // With all sources the total is 30 from the used custom voucher and 7 from the coin sale;
      // the custom filter leaves the 30.
      EXPECT_EQ(sales["summary"]["total_pesos"], c.source == "all" ? 37 : 30) << c.range;
    }
  }
  const auto page = call("GET", "/sales?range=7d").body;
  EXPECT_NE(page.find(R"(<dd id="sum-pesos">37</dd><dd class="figure-note" id="waiting-custom">)"
                      R"(₱70 more in 2 custom vouchers, counted once used</dd>)"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("A paid custom voucher counts as a sale when a customer first uses it"), std::string::npos);
  EXPECT_EQ(call("GET", "/sales?range=7d&source=vend").body.find("waiting-custom"), std::string::npos);
}

// Totals past the int64 range stop at the bound: one such row never blanks
// a report, and every other figure still shows.
TEST_F(Reports, ARowWhoseSumsOverflowNeverBlanksAFigure) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  // The custom pesos alone are MAX - 3 + 10, already past the limit before the coin sale is added.
  // The minutes overflow in the same way from MAX - 5.
  insert({
      {"HUGE0001", "aa:aa", "custom", T - 100, T - 50, MAX - 3, MAX - 5},
      {"CUST0002", "bb:bb", "custom", T - 300, T - 40, 10, 60},
      {"VEND0001", "bb:bb", "vend", T - 200, std::nullopt, 7, 60, 0, 7},
  });
  const json sales = sales_context("7d", "all");
  EXPECT_EQ(sales["summary"]["count"], 3);
  EXPECT_EQ(sales["summary"]["total_pesos"], MAX);
  EXPECT_EQ(sales["summary"]["total_minutes"], MAX);
  EXPECT_EQ(sales["rows"].size(), 3u);
  // Each source stops at the limit on its own, and the shares still work out: 100 percent for
  // custom and 0 for the 7 pesos of the coin sale. The text is built from MAX so that the parser
  // reads it as an integer.
  EXPECT_EQ(sales["per_source"],
            json::parse(R"([{"source":"custom","pesos":)" + std::to_string(MAX) +
                        R"(,"count":2,"pct":100,"source_words":"Custom vouchers","paid":"₱)" + std::to_string(MAX) +
                        R"("},{"source":"vend","pesos":7,"count":1,"pct":0,"source_words":"Coins at the box",)"
                        R"("paid":"₱7"}])"));
  const auto page = call("GET", "/sales?range=7d");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("HUGE0001"), std::string::npos);

  const json stats = get_business_stats("7d");
  EXPECT_EQ(stats["total_count"], 3);
  EXPECT_EQ(stats["total_pesos"], MAX);
  EXPECT_EQ(stats["minutes_sold"], MAX);
  EXPECT_EQ(stats["revenue"], json::parse(R"([{"ts":1765641600,"pesos":)" + std::to_string(MAX) + R"(,"count":3}])"));
  // The three sales, counted at T - 50, T - 40 and T - 200, all fall in the last minutes before
  // 20:00 local time, so they share hour 19 and one day.
  EXPECT_EQ(stats["hours"][19], json::parse(R"({"hour":19,"pesos":)" + std::to_string(MAX) + R"(,"count":3})"));
  EXPECT_EQ(stats["mix"].size(), 3u);
  EXPECT_EQ(stats["repeat_customers"], 1);

  const auto dashboard = _load_dashboard_sales();
  EXPECT_EQ(dashboard.sales_lifetime_count, 3);
  EXPECT_EQ(dashboard.sales_lifetime_pesos, MAX);
  EXPECT_EQ(dashboard.sales_today_pesos, MAX);

  const auto own = cash_pickups::lifetime_totals(std::nullopt, true);
  // Coins and custom pesos are summed apart, so the 7 coins stay exact while the custom part stops
  // at the limit.
  EXPECT_EQ(own, (cash_pickups::CoinBoxTotals{7, 7, MAX, 3}));
  EXPECT_EQ(collections_context()["totals"]["custom_pesos"], MAX);
}

// Adds a writer for audit rows to the pinned clock and time zone of the base fixture.
class AuditPages : public Reports {
 protected:
  // Each call commits one row, so the row ids rise in the order of the calls, which settles the
  // order among rows of equal time. Details and target id are NULL unless given. The default kind
  // "k" has no wording of its own and shows up unchanged in the target text.
  static void audit_row(std::int64_t ts, const std::string& action, const db::Value& details = {},
                        const db::Value& target_id = {}, const std::string& target_kind = "k") {
    auto conn = db::open_db(false);
    conn->execute("INSERT INTO audit_log (ts_unix, actor, action, target_kind, target_id, details_json, ip) "
                  "VALUES (?, 'owner', ?, ?, ?, ?, '10.0.10.25')",
                  {ts, action, target_kind, target_id, details});
    conn->commit();
  }
};

// The counts per kind depend on the range alone, while the list and the export also follow the
// chosen kind. The kind is the part of an action before its first period.
TEST_F(AuditPages, CountsCoverTheRangeWhileTheListFollowsTheKind) {
  audit_row(T - 10, "auth.login", "{\"success\": true}");
  audit_row(T - 10, "auth.logout");
  audit_row(T - 20, "rate.add", "{");
  audit_row(T - 30, "network.segment.add");
  audit_row(T - 40, "noperiod");
  audit_row(T - 604800, "voucher.custom", "{\"code\": \"A,B\"}", "-5");
  audit_row(T - 604801, "voucher.batch");
  audit_row(T - 40 * 86400, "rate.edit");

  // Every kind has a count; those not named here are 0.
  const auto counts = [](const std::map<std::string, int>& named) {
    json all = json::object();
    for (const auto& kind : AUDIT_KINDS) all[kind] = named.contains(kind) ? named.at(kind) : 0;
    return all;
  };
  // In seven days the kinds add up to 5 but the count for all is 6: "noperiod" belongs to no kind
  // and is counted only there. The row at exactly 604800 seconds is included, the one a second
  // older is not. The two auth rows share a time, so the one written later comes first.
  const struct {
    std::string range, kind;
    json counts;
    std::vector<std::string> actions;
  } cases[] = {
      {"7d", "all", counts({{"all", 6}, {"auth", 2}, {"rate", 1}, {"voucher", 1}, {"network", 1}}),
       {"auth.logout", "auth.login", "rate.add", "network.segment.add", "noperiod", "voucher.custom"}},
      {"7d", "rate", counts({{"all", 6}, {"auth", 2}, {"rate", 1}, {"voucher", 1}, {"network", 1}}), {"rate.add"}},
      {"7d", "network", counts({{"all", 6}, {"auth", 2}, {"rate", 1}, {"voucher", 1}, {"network", 1}}),
       {"network.segment.add"}},
      {"30d", "voucher", counts({{"all", 7}, {"auth", 2}, {"rate", 1}, {"voucher", 2}, {"network", 1}}),
       {"voucher.custom", "voucher.batch"}},
      {"all", "all", counts({{"all", 8}, {"auth", 2}, {"rate", 2}, {"voucher", 2}, {"network", 1}}),
       {"auth.logout", "auth.login", "rate.add", "network.segment.add", "noperiod", "voucher.custom", "voucher.batch",
        "rate.edit"}},
  };
  for (const auto& c : cases) {
    const auto ctx = audit_context(c.range, c.kind);
    EXPECT_EQ(json(ctx["counts"]), c.counts) << c.range << c.kind;
    std::vector<std::string> actions;
    for (const auto& row : ctx["rows"]) actions.push_back(row["action"]);
    EXPECT_EQ(actions, c.actions) << c.range << c.kind;
    std::vector<std::string> exported;
    // Column 2 is the action. The header record goes through the same loop, and its entry is
    // erased afterwards.
    for (const auto& rec : read_csv(audit_csv(c.range, c.kind))) exported.push_back(rec.at(2));
    exported.erase(exported.begin());
    EXPECT_EQ(exported, c.actions) << c.range << c.kind;
  }
  const auto rows = audit_context("all", "rate")["rows"];
  // Details that do not parse as JSON are null, and the stored text is kept in details_raw. A row
  // stored without details, such as the logout, has no details_raw at all.
  EXPECT_TRUE(rows[0]["details"].is_null());
  EXPECT_EQ(rows[0]["details_raw"], "{");
  EXPECT_FALSE(audit_context("all", "auth")["rows"][0].contains("details_raw"));
  EXPECT_EQ(audit_context("all", "auth")["rows"][1]["details"], json({{"success", true}}));
  EXPECT_EQ(audit_context("all", "auth")["rows"][1]["ts"], local_time(T - 10));

  // The target id "-5" was stored as text and gets the apostrophe. The JSON details hold quotes
  // and a comma and come back exactly as stored.
  EXPECT_EQ(read_csv(audit_csv("all", "voucher"))[1],
            (std::vector<std::string>{local_time(T - 604800), "owner", "voucher.custom", "k", "'-5",
                                      "{\"code\": \"A,B\"}", "10.0.10.25"}));
  const auto res = call("GET", "/audit/export.csv?range=TODAY&kind=Voucher");
  EXPECT_EQ(res.get_header_value("Content-Disposition"), "attachment; filename=\"quillet-audit-today-voucher.csv\"");
  // The voucher rows are seven days old or older, so today's export is the header alone.
  EXPECT_EQ(res.body, "ts_iso,actor,action,target_kind,target_id,details_json,ip\r\n");
  for (const char* q : {"", "?range=1y&kind=nosuch", "?range=%207d&kind=all"})
    EXPECT_EQ(call("GET", std::string("/audit/export.csv") + q).get_header_value("Content-Disposition"),
              "attachment; filename=\"quillet-audit-30d-all.csv\"")
        << q;
  const auto page = call("GET", "/audit?range=all&kind=rate");
  ASSERT_EQ(page.status, 200);
  for (const char* text : {"<title>Audit log — Quillet Admin</title>", "rate.add", "/audit/export.csv?range=all&amp;kind=rate"})
    EXPECT_NE(page.body.find(text), std::string::npos) << text;
  EXPECT_EQ(page.body.find("auth.login"), std::string::npos);
}

// What an action acted on reads as words: a kind the operator would not
// say is named as the pages name it, a sign-in names none beside its action.
TEST_F(AuditPages, TargetsReadAsWords) {
  const struct {
    const char *kind, *id, *shown;
  } cases[] = {{"auth", nullptr, ""},
               {"ota", nullptr, "software update"},
               {"voucher", "ABCD1234", "voucher ABCD1234"},
               {"voucher", "4 vouchers", "4 vouchers"},
               {"pppoe_account", "7", "PPPoE account 7"},
               {"settings_store", nullptr, "portal settings"}};
  std::int64_t ts = T;
  {
    auto conn = db::open_db(false);
    for (const auto& c : cases)
      conn->execute("INSERT INTO audit_log (ts_unix, actor, action, target_kind, target_id, details_json, ip) "
                    "VALUES (?, 'owner', 'system.reboot', ?, ?, NULL, '10.0.10.25')",
                    {--ts, c.kind, c.id ? db::Value(c.id) : db::Value()});
    conn->commit();
  }
  const auto rows = audit_context("all", "all")["rows"];
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]["target"], cases[i].shown) << cases[i].kind;
}

// A rate is named as the operator named it; a row written without its name
// keeps its number.
TEST_F(AuditPages, ARateReadsAsItsName) {
  audit_row(T - 10, "rate.add", R"({"coins": 5, "minutes": 30, "validity_minutes": 60, "name": "Half hour"})", 22,
            "rate");
  audit_row(T - 20, "rate.edit", R"({"coins": 5})", 22, "rate");
  const auto rows = audit_context("all", "rate")["rows"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["target"], "rate Half hour");
  EXPECT_EQ(rows[1]["target"], "rate 22");
}

// Actions read as words, and a failure is marked in the action's own cell,
// which a phone shows without scrolling to the details.
TEST_F(AuditPages, ActionsReadAsWordsAndFailuresStandOut) {
  audit_row(T - 10, "auth.login", "{\"success\": false}");
  audit_row(T - 20, "auth.login", "{\"success\": true}");
  audit_row(T - 30, "voucher.batch", "{\"count\": 6}");
  audit_row(T - 40, "wizard.login_failed");
  audit_row(T - 50, "network.segment.add");
  audit_row(T - 60, "system.ota.check");
  audit_row(T - 70, "system.dhcp-reservation.pin");
  // A row of an action this version does not know still reads as words.
  audit_row(T - 80, "system.some-future_thing.done");
  const auto page = call("GET", "/audit?range=all&kind=all").body;
  const struct {
    std::string action, label;
    bool failed;
  } cases[] = {
      {"auth.login", "Sign-in refused: wrong password", true},
      {"auth.login", "Signed in", false},
      {"voucher.batch", "Cards issued to print", false},
      {"wizard.login_failed", "Sign-in refused during set-up", true},
      {"network.segment.add", "Segment added", false},
      {"system.ota.check", "Checked for updates", false},
      {"system.dhcp-reservation.pin", "Device kept at its address", false},
      {"system.some-future_thing.done", "System some future thing done", false},
  };
  const auto rows = audit_context("all", "all")["rows"];
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["action"], cases[i].action);
    EXPECT_EQ(rows[i]["action_label"], cases[i].label) << cases[i].action;
    EXPECT_EQ(rows[i]["failed"], cases[i].failed) << cases[i].label;
    // The angle brackets on both sides make sure that the label is the whole text of an element
    // and not part of a longer one.
    EXPECT_NE(page.find(">" + cases[i].label + "<"), std::string::npos) << cases[i].label;
  }
  // Two rows are marked: the refused sign-in and the failed one during set-up.
  std::size_t failed_rows = 0;
  for (auto at = page.find("<tr class=\"failed\">"); at != std::string::npos; at = page.find("<tr class=\"failed\">", at + 1))
    ++failed_rows;
  EXPECT_EQ(failed_rows, 2u);
  // The stored key stays out of the text: the label's tooltip holds it.
  EXPECT_NE(page.find(R"(<span class="action" title="system.ota.check">Checked for updates</span>)"), std::string::npos);
  EXPECT_EQ(page.find(">system.ota.check<"), std::string::npos);
}

// Details read as words and figures as an operator writes them; every kind
// with rows has its chip, the wizard's among them.
TEST_F(AuditPages, DetailsReadAsWordsAndEveryKindHasItsChip) {
  audit_row(T - 10, "voucher.custom", "{\"paid_pesos\": 10, \"minutes\": 90, \"validity_minutes\": 1440}",
            "ABCD1234");
  audit_row(T - 20, "wizard.wan_set", "{\"address\": \"192.168.1.10/24\", \"dns\": [\"8.8.8.8\", \"1.1.1.1\"]}",
            "static", "wizard");
  audit_row(T - 30, "auth.login", "{\"success\": true}");
  audit_row(T - 40, "abuse.unlock", "{\"found\": true}", "mac:aa:bb:cc:dd:ee:01");
  audit_row(T - 50, "wizard.device_role", "{\"role\": \"vendo\"}", {}, "config");
  audit_row(T - 60, "system.wan-mode", "{}", "pppoe", "wan");
  audit_row(T - 70, "wizard.hostname_set", "{\"value\": \"shop-box\"}", "shop-box", "wizard");
  const auto rows = audit_context("all", "all")["rows"];
  ASSERT_EQ(rows.size(), 7u);
  // Listed in row order, and the order of the pairs counts too: Paid comes before Time, although
  // the key minutes sorts before paid_pesos.
  const std::vector<std::vector<std::pair<std::string, std::string>>> expected = {
      {{"Paid", "₱10"}, {"Time", "1h 30m"}, {"Validity", "1d"}},
      {{"Address", "192.168.1.10/24"}, {"DNS", "8.8.8.8, 1.1.1.1"}},
      {},
      {{"Found", "yes"}},
      {{"Role", "Vendo (own coin slot)"}},
      {},
      {{"Name", "shop-box"}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::pair<std::string, std::string>> items;
    // A row may come without detail_items; the empty array stands in, so that such a row compares
    // equal to an expected empty list.
    for (const auto& item : rows[i].value("detail_items", json::array())) items.emplace_back(item["key"], item["value"]);
    EXPECT_EQ(items, expected[i]) << rows[i]["action"];
  }
  // Targets in words: the set-up's own rows name what was set, a mode by
  // its name.
  const std::vector<std::string> targets = {"k ABCD1234", "static address", "k", "k mac:aa:bb:cc:dd:ee:01",
                                            "settings", "internet connection: PPPoE", "shop-box"};
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]["target"], targets[i]) << rows[i]["action"];

  const auto page = call("GET", "/audit?range=all").body;
  for (const char* chip : {"data-kind=\"all\"", "data-kind=\"voucher\"", "data-kind=\"wizard\"",
                           "data-kind=\"auth\"", "data-kind=\"abuse\""})
    EXPECT_NE(page.find(chip), std::string::npos) << chip;
  // A kind without rows in the range has no chip.
  EXPECT_EQ(page.find("data-kind=\"pppoe\""), std::string::npos);
  const auto wizard = audit_context("all", "wizard")["rows"];
  ASSERT_EQ(wizard.size(), 3u);
  EXPECT_EQ(wizard[0]["action"], "wizard.wan_set");
}

// All rows share one second, so the order rests on the row id alone, and the loop number stored as
// target id shows which row came first.
TEST_F(AuditPages, ThePageStopsAt200RowsTheExportDoesNot) {
  for (int i = 0; i < 200; ++i) audit_row(T - 100, "voucher.extend", {}, i);
  auto ctx = audit_context("30d", "all");
  EXPECT_EQ(ctx["rows"].size(), 200u);
  // As on the sales page, the flag is set as soon as the list is full, at exactly 200 rows.
  EXPECT_TRUE(ctx["row_limit_hit"].get<bool>());
  EXPECT_EQ(ctx["rows"][0]["target_id"], "199") << "equal times: the higher id first";
  // This row pushes target 0 off the page. The count still shows 201, and the export has 202
  // records with the newest row, target 200, right after the header.
  audit_row(T - 100, "voucher.extend", {}, 200);
  ctx = audit_context("30d", "all");
  EXPECT_EQ(ctx["rows"].size(), 200u);
  EXPECT_EQ(ctx["counts"]["voucher"], 201);
  const Rows csv = read_csv(audit_csv("30d", "all"));
  EXPECT_EQ(csv.size(), 202u);
  EXPECT_EQ(csv[1][4], "200");
}

class Collections : public Reports {};

// Follows the coin box through two collections, then through input that is refused and input that
// is accepted, and checks the ledger after each stage. The stages build on each other, so their
// order matters.
TEST_F(Collections, BookedThroughThePageAndReadBackFromTheLedger) {
  insert({
      {"C1", "aa", "vend", T - 100, std::nullopt, 5, 60, 0, 5},
      {"C2", "bb", "vend", T - 200, std::nullopt, 7, 60, 0, 7},
      {"C3", "cc", "custom", T - 300, T - 50, 20, 60, 0, 0},
  });
  auto page = call("GET", "/collections");
  ASSERT_EQ(page.status, 200);
  for (const char* text : {"<title>Coin box — Quillet Admin</title>", "This vendo (coin slot)",
                           "name=\"device_key\" value=\"opi\""})
    EXPECT_NE(page.body.find(text), std::string::npos) << text;
  EXPECT_NE(page.body.find("(₱12 + ₱20 custom, 3 sales)"), std::string::npos);
  const json ctx = collections_context();
  // The coins are 5 + 7 = 12. The custom voucher brought 20 pesos but no coins, so it is kept
  // apart from what should be in the box.
  EXPECT_EQ(ctx["totals"], json::parse(R"({"uncollected_coins":12,"lifetime_coins":12,"custom_pesos":20,"device_count":1})"));

  // In a form body a plus sign is a space, so the values arrive padded. The tick, the count and
  // the note are trimmed, and the tick is read without regard to case.
  auto res = call("POST", "/collections/collect", "device_key=opi&record_count=+Yes+&counted_coins=+25+&note=+short+by+none+");
  EXPECT_EQ(location(res), "/collections?flash=collected");
  auto ledger = cash_pickups::history();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].device_key, "opi");
  EXPECT_EQ(ledger[0].expected_coins, 12);
  // The 12 coins and the 20 custom pesos together. The variance below is taken against the coins
  // alone: 25 - 12 = 13.
  EXPECT_EQ(ledger[0].expected_pesos, 32);
  EXPECT_EQ(ledger[0].counted_coins, 25);
  EXPECT_EQ(ledger[0].variance, 13);
  EXPECT_EQ(ledger[0].note, "short by none");

  // Again at once, counting off: nothing was sold in between.
  res = call("POST", "/collections/collect", "device_key=opi&record_count=off&counted_coins=abc");
  EXPECT_EQ(location(res), "/collections?flash=collected");
  ledger = cash_pickups::history();
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[0].expected_coins, 0);
  EXPECT_EQ(ledger[0].counted_coins, std::nullopt);
  // The details hold both figures as text, and an empty text stands for a pickup without a count.
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{
                              "collection.record device opi {\"expected_coins\": \"12\", \"counted_coins\": \"25\"}",
                              "collection.record device opi {\"expected_coins\": \"0\", \"counted_coins\": \"\"}"}));
  // After the pickup nothing is uncollected: no custom part, the pickup's local time.
  page = call("GET", "/collections?flash=collected");
  EXPECT_NE(page.body.find("Collection recorded."), std::string::npos);
  EXPECT_NE(page.body.find("(₱0, 0 sales)"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("₱0 custom"), std::string::npos);
  EXPECT_NE(page.body.find("<td>" + local_time(ledger[0].collected_at) + "</td>"), std::string::npos);

  // The device key is compared exactly, without trimming or ignoring case, and it is checked
  // before the count: the first row has a bad count too but reports the device. A requested count
  // must be a whole number of zero or more; an absent one, a fraction, a thousands comma and an
  // underscore are refused.
  const struct {
    std::string body, key;
  } refused[] = {
      {"device_key=+opi&record_count=1&counted_coins=x", "unknown_device"},
      {"device_key=OPI", "unknown_device"},
      {"device_key=vlan%3A11", "unknown_device"},
      {"device_key=opi&record_count=on", "bad_count"},
      {"device_key=opi&record_count=true&counted_coins=7.5", "bad_count"},
      {"device_key=opi&record_count=yes&counted_coins=1%2C000", "bad_count"},
      {"device_key=opi&record_count=1&counted_coins=-3", "bad_count"},
      {"device_key=opi&record_count=1&counted_coins=1_0", "bad_count"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(location(call("POST", "/collections/collect", r.body)), "/collections?error=" + r.key) << r.body;
  // None of the refusals above has written to the ledger, which still holds the two pickups.
  EXPECT_EQ(cash_pickups::history().size(), 2u);
  for (const char* ok : {"-0", "+7", "0"}) {
    EXPECT_EQ(location(call("POST", "/collections/collect", std::string("device_key=opi&record_count=1&counted_coins=") + ok)),
              "/collections?flash=collected")
        << ok;
  }
  // The newest entry is the "0", so index 1 is the one before it, sent as "+7". Its plus sign
  // arrives as a space and is trimmed away.
  EXPECT_EQ(cash_pickups::history()[1].counted_coins, 7);
  // A request without the device field is answered with 422 and not with a redirect that carries
  // an error key.
  EXPECT_EQ(call("POST", "/collections/collect", "note=x").status, 422);
  EXPECT_EQ(location(call("POST", "/collections/collect", "device_key=opi", false)), "/login");
}

}  // namespace
}  // namespace quillet::quillet_admin
