// The voucher flows as the customer's page drives them: connect a code,
// log out, and read the session, against the real database, nft set,
// chains and tc classes of the sandbox.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <regex>
#include <thread>

#include "client_grants/client_grants.h"
#include "client_shaping/client_shaping.h"
#include "fake_coin_daemon.h"
#include "fw_rules/fw_rules.h"
#include "platform/version.h"
#include "portal/access_state.h"
#include "portal/coin_sessions.h"
#include "portal/coin_token.h"
#include "portal/rebuild.h"
#include "portal/session_view.h"
#include "running_program.h"
#include "box_fixture.h"
#include "portal/voucher_connect.h"
#include "portal/voucher_logout.h"
#include "portal/wrong_codes.h"
#include "remote_units/remote_units.h"
#include "shaper/shaper.h"

namespace quillet::quillet_portal {
namespace {

using namespace box_fixture;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::SizeIs;

const std::string MAC = "02:00:00:00:00:25", LAN_IP = "10.0.10.25";
const std::string OTHER_MAC = "02:00:00:00:00:26", OTHER_IP = "10.0.10.26";
const std::string SEG_MAC = "02:00:00:00:12:50", SEG_IP = "10.0.12.50";
// An address the neighbour table does not know.
const std::string STRANGER_IP = "10.0.10.99";

using Handler = void (*)(const web::Request&, web::Response&);

struct Answer {
  int status;
  std::string body;
  std::string retry_after;  // the header's value, empty when absent
};

Answer call(Handler handler, const std::string& peer, const std::string& body = "{}") {
  web::Request request;
  request.remote_addr = peer;
  request.body = body;
  web::Response response;
  handler(request, response);
  return {response.status, response.body, response.get_header_value("Retry-After")};
}

Answer connect(const std::string& peer, const std::string& code) {
  return call(voucher_connect, peer, nlohmann::json{{"code", code}}.dump());
}

std::string refusal(const std::string& error) { return R"({"ok":false,"error":")" + error + "\"}"; }

// A vouchers row; the defaults are a voucher in use on MAC since NOW - 600.
struct Stored {
  std::string code = "V1";
  std::string mac = MAC;
  std::string status = "active";
  std::int64_t minutes_total = 60;
  std::int64_t minutes_used = 0;
  std::int64_t validity_minutes = 120;
  std::int64_t created_at = NOW - 600;
  std::optional<std::int64_t> first_used_at = NOW - 600;
  std::optional<std::int64_t> last_seen_at = NOW - 60;
  std::int64_t expires_at = NOW + 3600;
  int manual_pause = 0;
  // The running minute: begun (active; none: at last_seen_at) or served (paused).
  std::optional<std::int64_t> minute_began_ms;
  std::int64_t minute_served_ms = 0;
};

void store(const Stored& v) {
  sql("INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, created_at, first_used_at, "
      "last_seen_at, expires_at, status, source, paid_pesos, paid_coins, client_ip, manual_pause, minute_began_ms, "
      "minute_served_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'vend', 5, 5, '10.0.10.9', ?, ?, ?)",
      {v.code, v.mac, v.minutes_total, v.minutes_used, v.validity_minutes, v.created_at, v.first_used_at,
       v.last_seen_at, v.expires_at, v.status, v.manual_pause, v.minute_began_ms, v.minute_served_ms});
}

// Never connected; the code may first be connected until NOW + 600.
Stored pending(const std::string& code = "V1") {
  return {.code = code, .mac = "", .status = "pending", .first_used_at = {}, .last_seen_at = {},
          .expires_at = NOW + 600};
}

template <class T, class Change>
T with(T value, Change change) {
  change(value);
  return value;
}

// Every column of a voucher row as text ("NULL" for none); empty when the row is gone.
std::map<std::string, std::string> row_of(const std::string& code) {
  std::map<std::string, std::string> out;
  const auto row = db::open_db(true)->execute("SELECT * FROM vouchers WHERE code = ?", {code}).fetchone();
  if (!row) return out;
  for (std::size_t i = 0; i < row->size(); ++i) out[row->columns()[i]] = (*row)[i].as_text().value_or("NULL");
  return out;
}

std::string text_of(const std::string& code, const std::string& column) {
  return voucher_column(code, column).as_text().value_or("NULL");
}

// The portal's own lines as "LEVEL message"; a line the message continues
// on (the failure's kind) stays part of it.
std::vector<std::string> portal_lines(const testkit::LogCapture& log) {
  static const std::regex head(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (\w+) ([^:]+): (.*))");
  std::vector<std::string> out;
  bool ours = false;
  std::istringstream in(log.text());
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, head)) {
      ours = m[2] == "quillet-portal";
      if (ours) out.push_back(m[1].str() + " " + m[3].str());
    } else if (ours && !out.empty()) {
      out.back() += "\n" + line;
    }
  }
  return out;
}

struct PortalLog : testkit::LogCapture {
  PortalLog() : testkit::LogCapture(logging::Level::Debug, "quillet-portal") {}
  std::vector<std::string> lines() const { return portal_lines(*this); }
};

// The box: LAN on eth1, segment 12 registered with its own vouchers only,
// three devices in the neighbour tables.
class VoucherFlow : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    // The portal counts wrong codes for the whole process: each test runs a
    // day after the last, on a clock that moves only when it says so.
    monotonic_now += std::chrono::hours(24);
    clock::set_monotonic_source([] { return monotonic_now; });
    started_box();
    testkit::plant_neighbour(LAN_IP, MAC, "eth1");
    testkit::plant_neighbour(OTHER_IP, OTHER_MAC, "eth1");
    testkit::plant_neighbour(SEG_IP, SEG_MAC, "eth0.12");
  }
  void TearDown() override {
    clock::set_monotonic_source({});
    StateDbTest::TearDown();
  }
  static void later(std::chrono::nanoseconds span) { monotonic_now += span; }
  static inline std::chrono::nanoseconds monotonic_now{};
  static void reset_state() {
    sql("DELETE FROM vouchers");
    sql("DELETE FROM client_grants");
    nft({"flush", "set", "inet", "quillet", "authorized_macs"});
  }
  static bool shaped_on_lan(const std::string& class_id = "1:19") { return tc_classes("eth1").count(class_id) > 0; }
};

// ---- connect ------------------------------------------------------------------

class VoucherConnect : public VoucherFlow {};

TEST_F(VoucherConnect, CodeThenAddressThenMacAreCheckedBeforeTheDatabase) {
  struct Case {
    const char* what;
    std::string peer, body, reply;
    std::vector<std::string> logged;
  };
  const std::string hint = refusal("could not determine your device's MAC — refresh and try again");
  const Case cases[] = {
      {"no code member, no address", "", "{}", refusal("voucher code required"), {}},
      {"blank code", LAN_IP, R"({"code":" \t "})", refusal("voucher code required"), {}},
      {"other members only", LAN_IP, R"({"voucher":"V1"})", refusal("voucher code required"), {}},
      {"no address", "", R"({"code":"V1"})", refusal("could not determine client IP"), {}},
      {"no neighbour entry", STRANGER_IP, R"({"code":"V1"})", hint,
       {"WARNING could not resolve MAC for client IP 10.0.10.99"}},
  };
  break_database();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PortalLog log;
    const auto answer = call(voucher_connect, c.peer, c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, c.reply);
    EXPECT_EQ(log.lines(), c.logged);
  }
  EXPECT_THAT(authorized_macs(), IsEmpty());
}

TEST_F(VoucherConnect, ABodyThatIsNoObjectOrACodeThatIsNoTextIsRefusedBeforeAnything) {
  break_database();
  for (const std::string body : {"", "[\"V1\"]", "not json", R"({"code":5})", R"({"code":null})"}) {
    SCOPED_TRACE(body);
    PortalLog log;
    web::Request request;
    request.remote_addr = "";
    request.body = body;
    web::Response response;
    try {
      voucher_connect(request, response);
      ADD_FAILURE() << "answered " << response.status << " " << response.body;
    } catch (const web::HttpError& e) {
      EXPECT_EQ(e.status(), 422);
    }
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

// Units keep their codes as they wrote them (a grant "ab-12", a centralized
// voucher "CD 34"): a code is looked up as typed first, and only when nothing
// matches without the blanks and dashes between its groups.
TEST_F(VoucherConnect, CodesAsTheUnitWroteThemAndBoxCodesTypedInGroupsConnect) {
  struct Case {
    const char* what;
    std::string peer, typed;
    std::string connected;  // "voucher <code>" or "grant <name>"; empty: not found
    std::string reply_code;
  };
  const Case cases[] = {
      {"unit's grant with a dash", LAN_IP, "ab-12", "grant ab-12", "AB-12"},
      {"unit's grant, upper case, blanks around", LAN_IP, " AB-12 ", "grant ab-12", "AB-12"},
      {"centralized voucher with a blank, from its segment", SEG_IP, "cd 34", "voucher CD 34", "CD 34"},
      {"centralized voucher with a blank, from the LAN", LAN_IP, "CD 34", "voucher CD 34", "CD 34"},
      {"box code typed in groups", LAN_IP, "p2nw-qtvb", "voucher P2NWQTVB", "P2NWQTVB"},
      {"box code typed in groups of blanks", LAN_IP, " p2nw qt vb", "voucher P2NWQTVB", "P2NWQTVB"},
      {"as typed beats without separators", LAN_IP, "ef-12", "grant ef-12", "EF-12"},
      {"without separators when as typed matches nothing", LAN_IP, "ef 12", "voucher EF12", "EF12"},
      {"neither form", LAN_IP, "cd-34", "", ""},
  };
  sql("DELETE FROM remote_units");
  remote_units::_insert_row(12);
  remote_units::set_centralize_vouchers(12, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    for (const std::string code : {"P2NWQTVB", "CD 34", "EF12"}) store(pending(code));
    sql("UPDATE vouchers SET source = 'esp', source_vlan = 12 WHERE code = 'CD 34'");
    for (const std::string name : {"ab-12", "ef-12"}) add_grant({.vlan = 10, .name = name, .mac = "", .status = "idle"});

    const auto reply = connect(c.peer, c.typed);

    std::vector<std::string> connected;
    for (const std::string code : {"P2NWQTVB", "CD 34", "EF12"})
      if (text_of(code, "status") == "active") connected.push_back("voucher " + code);
    for (const std::string name : {"ab-12", "ef-12"})
      if (client_grants::get_grant_by_name(10, name)->status == "active") connected.push_back("grant " + name);
    if (c.connected.empty()) {
      EXPECT_EQ(reply.status, 404) << reply.body;
      EXPECT_EQ(reply.body, refusal("voucher not found"));
      EXPECT_THAT(connected, IsEmpty());
    } else {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_THAT(reply.body, HasSubstr(R"("voucher":{"code":")" + c.reply_code + "\""));
      EXPECT_THAT(connected, ElementsAre(c.connected));
    }
  }
}

// Guessing codes: a device that takes a customer's address, or the MAC the
// customer's phone uses, and guesses there, never keeps that customer from
// its right code, whether the box saw the customer pay before or not.
TEST_F(VoucherConnect, AGuesserOnACustomersAddressOrMacNeverRefusesTheCustomersRightCode) {
  const std::string GUESSER_IP = "10.0.10.27", GUESSER_MAC = "02:00:00:00:00:27";
  struct Case {
    const char* what;
    std::string guesser_ip, guesser_mac;
    bool customer_paid_before;
  };
  const Case cases[] = {
      {"by address, a new customer", LAN_IP, GUESSER_MAC, false},
      {"by address, a customer who paid before", LAN_IP, GUESSER_MAC, true},
      {"by MAC, a new customer", GUESSER_IP, MAC, false},
      {"by MAC, a customer who paid before", GUESSER_IP, MAC, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    later(std::chrono::hours(1));
    store(pending("RIGHT234"));
    if (c.customer_paid_before) store({.code = "USED2345", .status = "expired"});
    testkit::plant_neighbour(c.guesser_ip, c.guesser_mac, "eth1");
    for (int i = 1; i <= 10; ++i) {
      later(SHARED_TRY_SPACING);
      EXPECT_EQ(connect(c.guesser_ip, fmt::format("WRONG{:03d}", i)).status, 404) << i;
    }
    // The guesser leaves; the customer comes back.
    testkit::plant_neighbour(LAN_IP, MAC, "eth1");
    const auto right = connect(LAN_IP, "RIGHT234");
    EXPECT_EQ(right.status, 200) << right.body;
    EXPECT_EQ(text_of("RIGHT234", "mac"), MAC);
  }
}

std::vector<std::string> warnings(const PortalLog& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.rfind("WARNING ", 0) == 0) out.push_back(line);
  return out;
}

// Made-up devices together get the box's allowance of wrong codes a minute,
// however many MACs they make up; a device the box saw paying tries on its
// own first, and only its tries past its own five draw on the allowance.
// With no room there, a try is looked up on its address's own few, so a
// right code connects at once whatever the others guessed.
TEST_F(VoucherConnect, DevicesNeverSeenPayingShareTheBoxsAllowanceOfWrongCodes) {
  const std::string STRANGER_MAC = "02:00:00:00:00:27", STRANGER2_MAC = "02:00:00:00:00:28";
  const std::string STRANGER2_IP = "10.0.10.28";
  store(pending("RIGHT234"));
  store(pending("OTHER234"));
  store({.code = "PAID2345", .mac = OTHER_MAC, .status = "expired"});
  testkit::plant_neighbour(LAN_IP, STRANGER_MAC, "eth1");
  testkit::plant_neighbour(STRANGER2_IP, STRANGER2_MAC, "eth1");
  PortalLog log;

  // Strangers' wrong codes, from two made-up devices: the tries saved, then
  // as fast as the allowance hands them out.
  for (std::size_t i = 1; i <= 2 * SHARED_TRIES_SAVED; ++i) {
    if (i > SHARED_TRIES_SAVED) later(SHARED_TRY_SPACING);
    EXPECT_EQ(connect(i % 2 ? LAN_IP : STRANGER2_IP, fmt::format("WRONG{:03d}", i)).status, 404) << i;
  }
  // No room left: a third made-up device's typo and then its right code
  // are looked up all the same.
  const std::string STRANGER3_IP = "10.0.10.29";
  testkit::plant_neighbour(STRANGER3_IP, "02:00:00:00:00:29", "eth1");
  EXPECT_EQ(connect(STRANGER3_IP, "TYPO2345").status, 404);
  EXPECT_EQ(connect(STRANGER3_IP, "RIGHT234").status, 200);
  EXPECT_EQ(text_of("RIGHT234", "status"), "active");
  EXPECT_THAT(warnings(log), IsEmpty());

  // A device seen paying has its own five, then draws on the allowance and
  // its address's few too.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(connect(OTHER_IP, fmt::format("OWN{:03d}", i)).status, 404) << i;
  EXPECT_THAT(warnings(log), ElementsAre("WARNING voucher connect: 5 wrong codes from 10.0.10.26 (02:00:00:00:00:26) "
                                         "within 60s, its tries draw on the box's allowance for 60s"));
  EXPECT_EQ(connect(OTHER_IP, "OTHER234").status, 200);
  EXPECT_THAT(warnings(log), SizeIs(1));
}

// Tries made at the same moment by many made-up devices never wait: the
// few saved of the allowance and each address's own few are looked up,
// each charged once however the tries interleave, and every other try is
// refused at once, saying how long to wait.
TEST_F(VoucherConnect, TriesAtOnceAreLookedUpWhileThereIsRoomAndTheRestRefusedAtOnce) {
  constexpr int AT_ONCE = 16;
  // Enough for each device to use up its address's few, whatever it got of the saved ones.
  constexpr int TRIES = ADDRESS_LOOKUPS_SAVED + SHARED_TRIES_SAVED + 1;
  for (int i = 0; i < AT_ONCE; ++i)
    testkit::plant_neighbour(fmt::format("10.0.10.{}", 100 + i), fmt::format("02:00:00:00:01:{:02x}", i), "eth1");
  std::vector<std::vector<Answer>> answers(AT_ONCE);
  PortalLog log;
  {
    std::vector<std::jthread> devices;
    for (int i = 0; i < AT_ONCE; ++i)
      devices.emplace_back([&, i] {
        for (int t = 0; t < TRIES; ++t)
          answers[i].push_back(connect(fmt::format("10.0.10.{}", 100 + i), fmt::format("ONCE{:02d}{:02d}", i, t)));
      });
  }
  std::size_t looked_up = 0, refused = 0;
  for (const auto& device : answers)
    for (const auto& a : device) {
      if (a.status == 404) ++looked_up;
      if (a.status != 429) {
        EXPECT_EQ(a.status, 404) << a.body;
        continue;
      }
      ++refused;
      EXPECT_THAT(a.body, HasSubstr(R"("error":"too many wrong codes")")) << a.body;
      EXPECT_THAT(a.body, HasSubstr(R"("message":"Too many wrong codes on this hotspot just now. Try again in 1 s.")"));
      EXPECT_EQ(a.retry_after, "1") << "the allowance's next try";
    }
  EXPECT_EQ(looked_up, SHARED_TRIES_SAVED + AT_ONCE * ADDRESS_LOOKUPS_SAVED);
  EXPECT_EQ(refused, AT_ONCE * TRIES - looked_up);
  EXPECT_THAT(log.text(), Not(HasSubstr("waits")));
  EXPECT_THAT(warnings(log), ElementsAre("WARNING voucher connect: 120 wrong codes within 60s from devices never "
                                         "seen paying or past their own 5, refusing their tries until there is room"))
      << "refusals are not logged one by one";
}

// The allowance step by step, on the caller's clock: devices asking as fast
// as they are answered get the saved tries, then one a spacing, and never
// more than the minute's bound in any minute.
TEST(SharedCodeTries, TriesComeOneASpacingAfterTheSavedAndTheMinutesBoundHolds) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  SharedCodeTries tries;
  const nanoseconds start = std::chrono::hours(1);
  std::deque<nanoseconds> charged;
  for (std::size_t i = 0; i < SHARED_TRIES_SAVED; ++i) ASSERT_TRUE(tries.take(start).charged) << i;
  const TryAnswer refused = tries.take(start);
  EXPECT_FALSE(refused.charged);
  EXPECT_EQ(refused.retry_after, std::chrono::seconds(1));
  for (nanoseconds now = start + milliseconds(10); now < start + std::chrono::minutes(3); now += milliseconds(10))
    for (int asking = 0; asking < 3; ++asking)
      if (const auto answer = tries.take(now); answer.charged) {
        charged.push_back(now);
      } else {
        EXPECT_GE(answer.retry_after, std::chrono::seconds(1));
      }
  for (std::size_t i = 0; i < charged.size(); ++i) {
    const auto in_minute = std::count_if(charged.begin() + i, charged.end(),
                                         [&](nanoseconds t) { return t - charged[i] < SHARED_WRONG_CODE_WINDOW; });
    ASSERT_LE(static_cast<std::size_t>(in_minute), SHARED_WRONG_CODES_PER_MINUTE) << i;
    if (i > 0) {
      EXPECT_GE(charged[i] - charged[i - 1], SHARED_TRY_SPACING - milliseconds(10)) << i;
    }
  }
  EXPECT_GE(charged.size(), 3 * (SHARED_WRONG_CODES_PER_MINUTE - SHARED_TRIES_SAVED) - 3);
}

// A right code gives its try back: the next one is free at once.
TEST(SharedCodeTries, ATryGivenBackIsFreeAgainAtOnce) {
  SharedCodeTries tries;
  const std::chrono::nanoseconds now = std::chrono::hours(1);
  for (std::size_t i = 0; i < SHARED_TRIES_SAVED; ++i) ASSERT_TRUE(tries.take(now).charged);
  ASSERT_FALSE(tries.take(now).charged);
  tries.give_back();
  EXPECT_TRUE(tries.take(now).charged);
  EXPECT_FALSE(tries.take(now).charged);
}

// Each address has its own few lookups, one more every spacing; another
// address is not held back by it, a lookup given back is there again, and
// a clock set back forgets what it cannot place.
TEST(AddressLookups, EachAddressHasItsOwnFewAndOneMoreEverySpacing) {
  AddressLookups lookups;
  const std::chrono::nanoseconds now = std::chrono::hours(1);
  for (std::size_t i = 0; i < ADDRESS_LOOKUPS_SAVED; ++i) ASSERT_TRUE(lookups.take("10.0.10.5", now).charged) << i;
  const TryAnswer refused = lookups.take("10.0.10.5", now);
  EXPECT_FALSE(refused.charged);
  EXPECT_EQ(refused.retry_after, ADDRESS_LOOKUP_SPACING);
  EXPECT_TRUE(lookups.take("10.0.10.6", now).charged);
  lookups.give_back("10.0.10.5");
  EXPECT_TRUE(lookups.take("10.0.10.5", now).charged);
  EXPECT_FALSE(lookups.take("10.0.10.5", now + ADDRESS_LOOKUP_SPACING - std::chrono::seconds(1)).charged);
  EXPECT_TRUE(lookups.take("10.0.10.5", now + ADDRESS_LOOKUP_SPACING).charged);
  EXPECT_FALSE(lookups.take("10.0.10.5", now + ADDRESS_LOOKUP_SPACING).charged);
  EXPECT_TRUE(lookups.take("10.0.10.5", now - std::chrono::minutes(5)).charged);
}

// Only a code that matches nothing counts: a customer retrying a code that
// exists, or typing one in groups, is never refused.
TEST_F(VoucherConnect, CodesThatExistNeverCountAsWrong) {
  store(with(pending("SPENT234"), [](Stored& v) { v.expires_at = NOW; }));
  store(with(pending("TAKEN234"), [](Stored& v) {
    v.status = "active";
    v.mac = OTHER_MAC;
  }));
  store(pending("P2NWQTVB"));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(connect(LAN_IP, "SPENT234").status, 403);
    EXPECT_EQ(connect(LAN_IP, "TAKEN234").status, 409);
    EXPECT_EQ(connect(LAN_IP, "p2nw qtvb").status, 200);
  }
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(connect(LAN_IP, fmt::format("WRONG{:03d}", i)).status, 404);
  EXPECT_EQ(connect(LAN_IP, "P2NWQTVB").status, 200);
}

// ---- resume by the row --------------------------------------------------------

Answer resume(const std::string& peer, const std::string& ref) {
  return call(voucher_resume, peer, nlohmann::json{{"resume", ref}}.dump());
}

// The pages resume a waiting code by the row they were given: the code
// connects for the device it waits on, as if typed there, and the answer
// names only its end. Another device's row, a running one, or one without
// time is not found, and nothing changes.
TEST_F(VoucherConnect, AWaitingCodeResumesByItsRowOnlyOnItsOwnDevice) {
  store({.code = "PAUSEDA2", .status = "paused", .minutes_used = 10, .manual_pause = 1});      // v1
  store({.code = "OTHERS23", .mac = OTHER_MAC, .status = "paused", .manual_pause = 1});        // v2
  store({.code = "USEDUP23", .status = "paused", .minutes_used = 60});                         // v3
  store(with(pending("SAVED234"), [](Stored& v) { v.mac = MAC; }));                            // v4
  add_grant({.vlan = 10, .name = "gr-77", .mac = OTHER_MAC, .status = "paused", .limit_uptime_s = 600});  // g1
  struct Refused {
    const char* what;
    std::string peer, ref;
  };
  const Refused refused[] = {
      {"another device's voucher", LAN_IP, "v2"},
      {"another device's grant", LAN_IP, "g1"},
      {"this device's row from another device", OTHER_IP, "v1"},
      {"no time left", LAN_IP, "v3"},
      {"no such row", LAN_IP, "v99"},
      {"a code in place of a row", LAN_IP, "PAUSEDA2"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto answer = resume(c.peer, c.ref);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, refusal("no such paused time on this device"));
  }
  EXPECT_THAT(authorized_macs(), IsEmpty());
  EXPECT_EQ(text_of("PAUSEDA2", "status"), "paused");
  EXPECT_EQ(text_of("OTHERS23", "status"), "paused");
  EXPECT_EQ(resume(LAN_IP, "").status, 404);
  EXPECT_EQ(call(voucher_resume, LAN_IP, "{}").status, 400);
  EXPECT_EQ(call(voucher_resume, LAN_IP, R"({"resume":1})").status, 400);

  const auto resumed = resume(LAN_IP, "v1");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_THAT(resumed.body, Not(HasSubstr("PAUSEDA2")));
  const auto reply = nlohmann::json::parse(resumed.body);
  EXPECT_EQ(reply["voucher"]["code_end"], "DA2");
  EXPECT_EQ(reply["voucher"]["minutes_used"], 10);
  EXPECT_EQ(text_of("PAUSEDA2", "status"), "active");
  EXPECT_EQ(text_of("PAUSEDA2", "mac"), MAC);
  EXPECT_THAT(authorized_macs(), ElementsAre(Pair(MAC, 30)));
  EXPECT_EQ(text_of("SAVED234", "status"), "pending");

  const auto grant = resume(OTHER_IP, "g1");
  ASSERT_EQ(grant.status, 200) << grant.body;
  EXPECT_THAT(grant.body, Not(HasSubstr("gr-77")));
  EXPECT_EQ(client_grants::get_grant_by_name(10, "gr-77")->status, "active");
}

TEST_F(VoucherConnect, FirstConnectStartsTheValidityLaterConnectsKeepIt) {
  store(pending("ABCD1234"));
  PortalLog log;

  const auto first = connect(LAN_IP, "  abcd1234 ");

  const std::string reply = fmt::format(
      R"({{"ok":true,"mac":"{}","timeout_seconds":30,"voucher":{{"code":"ABCD1234","minutes_total":60,)"
      R"("minutes_used":0,"validity_minutes":120,"expires_at":{}}}}})",
      MAC, NOW + 7200);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, reply);
  auto row = row_of("ABCD1234");
  EXPECT_EQ(row["status"], "active");
  EXPECT_EQ(row["mac"], MAC);
  EXPECT_EQ(row["client_ip"], LAN_IP);
  EXPECT_EQ(row["manual_pause"], "0");
  EXPECT_EQ(row["first_used_at"], std::to_string(NOW));
  EXPECT_EQ(row["last_seen_at"], std::to_string(NOW));
  EXPECT_EQ(row["minute_began_ms"], std::to_string(NOW * 1000));
  EXPECT_EQ(row["expires_at"], std::to_string(NOW + 7200));
  EXPECT_EQ(row["minutes_used"], "0");
  EXPECT_THAT(authorized_macs(), ElementsAre(Pair(MAC, 30)));
  EXPECT_EQ(chain_rules("client_mark").size(), 1u);
  EXPECT_EQ(tc_classes("eth1")["1:19"], "1:1 5Mbit");
  EXPECT_THAT(log.lines(), ElementsAre("INFO voucher ABCD1234 → MAC 02:00:00:00:00:25 authorized (presence window "
                                       "30s, client_ip=10.0.10.25, 60min remaining)"));

  clock::set_now_source([] { return NOW + 100; });
  const auto again = connect(LAN_IP, "ABCD1234");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, reply);
  row = row_of("ABCD1234");
  EXPECT_EQ(row["first_used_at"], std::to_string(NOW));
  EXPECT_EQ(row["expires_at"], std::to_string(NOW + 7200));
  // Connecting again goes on with the running minute: typing the code
  // anew never restarts it.
  EXPECT_EQ(row["last_seen_at"], std::to_string(NOW));
  EXPECT_EQ(row["minute_began_ms"], std::to_string(NOW * 1000));
}

// A remote unit may sell a voucher without a validity window: its time runs
// until its use-by deadline, not out at the first connect.
TEST_F(VoucherConnect, AVoucherWithoutValidityKeepsItsUseByDeadline) {
  const std::int64_t use_by = NOW + 7 * 24 * 3600;
  store(with(pending("UNIT1"), [&](Stored& v) {
    v.validity_minutes = 0;
    v.expires_at = use_by;
  }));

  const auto reply = connect(LAN_IP, "UNIT1");

  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find(fmt::format(R"("validity_minutes":0,"expires_at":{})", use_by)), std::string::npos)
      << reply.body;
  const auto row = row_of("UNIT1");
  EXPECT_EQ(row.at("status"), "active");
  EXPECT_EQ(row.at("first_used_at"), std::to_string(NOW));
  EXPECT_EQ(row.at("expires_at"), std::to_string(use_by));
}

// The router API stores a unit's code through the same case mapping.
TEST_F(VoucherConnect, ACodeIsUpperCasedAsTextNotAsAscii) {
  store(pending("\u00d1ANDU"));
  const auto answer = connect(LAN_IP, "\u00f1andu");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(row_of("\u00d1ANDU")["status"], "active");
}

TEST_F(VoucherConnect, WhichVouchersConnect) {
  struct Case {
    const char* what;
    Stored voucher;
    int status;
    std::string error;  // empty: connected
  };
  const Stored in_use;
  const Case cases[] = {
      {"revoked, even with its minutes used up", with(in_use, [](Stored& v) {
         v.status = "revoked";
         v.minutes_used = 60;
       }),
       403, "voucher is revoked"},
      {"expired", with(in_use, [](Stored& v) { v.status = "expired"; }), 403, "voucher is expired"},
      {"active on another device", with(in_use, [](Stored& v) { v.mac = OTHER_MAC; }), 409,
       "voucher is already in use on another device"},
      {"active on this device", in_use, 200, ""},
      {"active without a device", with(in_use, [](Stored& v) { v.mac = ""; }), 200, ""},
      {"paused by logout on another device", with(in_use, [](Stored& v) {
         v.status = "paused";
         v.mac = OTHER_MAC;
         v.manual_pause = 1;
       }),
       200, ""},
      {"paused for absence", with(in_use, [](Stored& v) { v.status = "paused"; }), 200, ""},
      {"paused with 40.5 s of its minute served", with(in_use, [](Stored& v) {
         v.status = "paused";
         v.minute_served_ms = 40500;
       }),
       200, ""},
      {"active with its minute begun 20.25 s ago", with(in_use, [](Stored& v) {
         v.minute_began_ms = NOW * 1000 - 20250;
       }),
       200, ""},
      {"activate-by deadline passed", with(pending(), [](Stored& v) { v.expires_at = NOW - 1; }), 403,
       "voucher has expired"},
      {"validity ends this second", with(in_use, [](Stored& v) { v.expires_at = NOW; }), 403,
       "voucher has expired"},
      {"validity ends next second", with(in_use, [](Stored& v) { v.expires_at = NOW + 1; }), 200, ""},
      {"minutes used up", with(in_use, [](Stored& v) { v.minutes_used = 60; }), 403, "voucher has expired"},
      {"more minutes used than bought", with(in_use, [](Stored& v) { v.minutes_used = 61; }), 403,
       "voucher has expired"},
      {"one minute left", with(in_use, [](Stored& v) { v.minutes_used = 59; }), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    store(c.voucher);
    const auto before = row_of("V1");

    const auto answer = connect(LAN_IP, "v1");

    EXPECT_EQ(answer.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(answer.body, refusal(c.error));
      EXPECT_EQ(row_of("V1"), before);
      EXPECT_THAT(authorized_macs(), IsEmpty());
      continue;
    }
    auto expected = before;
    expected["status"] = "active";
    expected["mac"] = MAC;
    expected["client_ip"] = LAN_IP;
    expected["manual_pause"] = "0";
    // An active voucher goes on with its running minute; another continues
    // what it had served of it from now.
    const std::int64_t began = c.voucher.status == "active"
                                   ? c.voucher.minute_began_ms.value_or(*c.voucher.last_seen_at * 1000)
                                   : NOW * 1000 - c.voucher.minute_served_ms;
    expected["minute_began_ms"] = std::to_string(began);
    expected["last_seen_at"] = std::to_string(began / 1000);
    expected["minute_served_ms"] = "0";
    expected["present_at_ms"] = std::to_string(NOW * 1000);
    // The entry's lease, from before it was added.
    expected["lease_ends_ms"] = std::to_string((NOW + 30) * 1000);
    EXPECT_EQ(row_of("V1"), expected);
    EXPECT_EQ(answer.body,
              fmt::format(R"({{"ok":true,"mac":"{}","timeout_seconds":30,"voucher":{{"code":"V1","minutes_total":60,)"
                          R"("minutes_used":{},"validity_minutes":120,"expires_at":{}}}}})",
                          MAC, c.voucher.minutes_used, c.voucher.expires_at));
    EXPECT_THAT(authorized_macs(), ElementsAre(Pair(MAC, 30)));
  }
}

TEST_F(VoucherConnect, CodesOutsideThePoolAreGrantsOfTheClientsOwnSegment) {
  struct Case {
    const char* what;
    std::string peer;
    std::optional<bool> centralized;  // segment 12's flag; no value: not registered
    std::optional<Stored> voucher;
    std::optional<Grant> grant;
    std::string reply;
    bool pool_used;
    std::string shaped_dev, shaped_class;  // empty: refused
  };
  const Grant lan_grant{.vlan = 10, .name = "v1", .mac = "", .status = "idle", .limit_uptime_s = 3600,
                        .used_s = 600};
  const std::string lan_grant_reply = fmt::format(
      R"({{"ok":true,"mac":"{}","timeout_seconds":30,"voucher":{{"code":"V1","minutes_total":60,)"
      R"("minutes_used":10,"validity_minutes":130,"expires_at":{}}}}})",
      MAC, NOW + 7200);
  const std::string seg_grant_reply = fmt::format(
      R"({{"ok":true,"mac":"{}","timeout_seconds":30,"voucher":{{"code":"V1","minutes_total":60,)"
      R"("minutes_used":10,"validity_minutes":130,"expires_at":{}}}}})",
      SEG_MAC, NOW + 7200);
  const std::string not_found = refusal("voucher not found");
  const Case cases[] = {
      {"LAN client, unit's lower-case code on VLAN 10", LAN_IP, false, {}, lan_grant, lan_grant_reply, false, "eth1", "1:19"},
      {"LAN client, grant of another VLAN", LAN_IP, false, {}, with(lan_grant, [](Grant& g) { g.vlan = 12; }),
       not_found, false, "", ""},
      {"LAN client, neither", LAN_IP, false, {}, {}, not_found, false, "", ""},
      {"isolated segment, pool code", SEG_IP, false, pending(), {}, not_found, false, "", ""},
      {"isolated segment, pool code that is also its grant", SEG_IP, false, pending(),
       with(lan_grant, [](Grant& g) { g.vlan = 12; }), seg_grant_reply, false, "eth0.12", "1:232"},
      {"unregistered segment, pool code", SEG_IP, std::nullopt, pending(), {},
       fmt::format(R"({{"ok":true,"mac":"{}","timeout_seconds":30,"voucher":{{"code":"V1","minutes_total":60,)"
                   R"("minutes_used":0,"validity_minutes":120,"expires_at":{}}}}})",
                   SEG_MAC, NOW + 7200),
       true, "eth0.12", "1:232"},
      {"centralized segment, pool code beats its grant", SEG_IP, true, pending(),
       with(lan_grant, [](Grant& g) { g.vlan = 12; }),
       fmt::format(R"({{"ok":true,"mac":"{}","timeout_seconds":30,"voucher":{{"code":"V1","minutes_total":60,)"
                   R"("minutes_used":0,"validity_minutes":120,"expires_at":{}}}}})",
                   SEG_MAC, NOW + 7200),
       true, "eth0.12", "1:232"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    sql("DELETE FROM remote_units");
    if (c.centralized) {
      remote_units::_insert_row(12);
      remote_units::set_centralize_vouchers(12, *c.centralized);
    }
    if (c.voucher) store(*c.voucher);
    if (c.grant) add_grant(*c.grant);
    const auto pool_before = row_of("V1");

    const auto answer = connect(c.peer, "V1");

    EXPECT_EQ(answer.body, c.reply);
    if (c.pool_used) {
      EXPECT_EQ(text_of("V1", "mac"), SEG_MAC);
    } else {
      EXPECT_EQ(row_of("V1"), pool_before);
    }
    if (c.shaped_dev.empty()) {
      EXPECT_EQ(answer.status, 404);
      EXPECT_THAT(authorized_macs(), IsEmpty());
    } else {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(tc_classes(c.shaped_dev).count(c.shaped_class), 1u);
    }
  }
}

TEST_F(VoucherConnect, AGrantConnectReportsItsOwnFigures) {
  struct Case {
    const char* what;
    Grant grant;
    std::string voucher;
  };
  const Grant base{.vlan = 10, .name = "G1", .mac = "", .status = "idle"};
  const Case cases[] = {
      {"uptime without an end", with(base, [](Grant& g) {
         g.limit_uptime_s = 5400;
         g.used_s = 59;
         g.expires_at = std::nullopt;
       }),
       R"({"code":"G1","minutes_total":90,"minutes_used":0,"validity_minutes":0,"expires_at":null})"},
      {"no uptime limit, created after its end", with(base, [](Grant& g) {
         g.limit_uptime_s = 0;
         g.used_s = 125;
         g.created_at = NOW + 120;
         g.expires_at = NOW + 60;
       }),
       fmt::format(R"({{"code":"G1","minutes_total":0,"minutes_used":2,"validity_minutes":0,"expires_at":{}}})",
                   NOW + 60)},
      {"limit and validity", with(base, [](Grant& g) {
         g.limit_uptime_s = 3599;
         g.used_s = 1800;
         g.created_at = NOW - 600;
         g.expires_at = NOW + 59;
       }),
       fmt::format(R"({{"code":"G1","minutes_total":59,"minutes_used":30,"validity_minutes":10,"expires_at":{}}})",
                   NOW + 59)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    add_grant(c.grant);
    PortalLog log;

    const auto answer = connect(LAN_IP, "g1");

    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body,
              fmt::format(R"({{"ok":true,"mac":"{}","timeout_seconds":30,"voucher":{}}})", MAC, c.voucher));
    const auto stored = client_grants::get_grant_by_name(10, "G1");
    EXPECT_EQ(stored->status, "active");
    EXPECT_EQ(stored->mac, MAC);
    EXPECT_EQ(stored->client_ip, LAN_IP);
    EXPECT_THAT(authorized_macs(), ElementsAre(Pair(MAC, 30)));
    EXPECT_THAT(log.lines(), ElementsAre("INFO grant G1 (vlan 10) → MAC 02:00:00:00:00:25 authorized (ESP-issued, "
                                         "presence 30s, client_ip=10.0.10.25)"));
  }
}

TEST_F(VoucherConnect, AGrantThatMayNotBeUsedIsNotFound) {
  const Grant base{.vlan = 10, .name = "G1", .mac = MAC, .status = "paused"};
  const Grant cases[] = {
      with(base, [](Grant& g) {
        g.status = "active";
        g.mac = OTHER_MAC;
      }),
      with(base, [](Grant& g) { g.status = "expired"; }),
      with(base, [](Grant& g) { g.status = "revoked"; }),
      with(base, [](Grant& g) { g.expires_at = NOW; }),
      with(base, [](Grant& g) { g.used_s = g.limit_uptime_s; }),
  };
  for (const auto& grant : cases) {
    SCOPED_TRACE(grant.status + " " + grant.mac);
    reset_state();
    add_grant(grant);
    // Each is a wrong code of the device: a minute apart, none is refused.
    later(std::chrono::minutes(1));
    const auto before = client_grants::get_grant_by_name(10, "G1");

    const auto answer = connect(LAN_IP, "G1");

    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, refusal("voucher not found"));
    EXPECT_EQ(client_grants::get_grant_by_name(10, "G1"), before);
  }
  EXPECT_THAT(authorized_macs(), IsEmpty());
}

TEST_F(VoucherConnect, IsolatedSegmentSkipsThePoolAndSaysSo) {
  store(pending());
  PortalLog log;
  EXPECT_EQ(connect(SEG_IP, "V1").status, 404);
  EXPECT_THAT(log.lines(), ElementsAre("INFO voucher_connect: skipping central pool — client 10.0.12.50 on "
                                       "non-centralized sub-vendo VLAN 12"));
  EXPECT_EQ(text_of("V1", "status"), "pending");
}

TEST_F(VoucherConnect, FirewallRefusalAnswers500AndWritesNothing) {
  wrap_tool("/usr/sbin/nft", "[ \"$1 $2\" = 'add element' ] && { echo 'Error: refused' >&2; exit 1; }");
  store(pending("V1"));
  add_grant({.vlan = 10, .name = "G1", .mac = "", .status = "idle"});
  const auto voucher_before = row_of("V1");
  PortalLog log;

  const auto voucher = connect(LAN_IP, "V1");
  const auto grant = connect(LAN_IP, "G1");

  const std::string reply = R"({"ok":false,"error":"could not authorize device","detail":"nft failed: Error: refused"})";
  EXPECT_EQ(voucher.status, 500);
  EXPECT_EQ(voucher.body, reply);
  EXPECT_EQ(grant.status, 500);
  EXPECT_EQ(grant.body, reply);
  EXPECT_EQ(row_of("V1"), voucher_before);
  EXPECT_EQ(client_grants::get_grant_by_name(10, "G1")->status, "idle");
  EXPECT_EQ(client_grants::get_grant_by_name(10, "G1")->mac, "");
  EXPECT_THAT(log.lines(),
              ElementsAre("ERROR nft add failed for 02:00:00:00:00:25: nft failed: Error: refused",
                          "ERROR nft add (grant) failed for 02:00:00:00:00:25: nft failed: Error: refused"));
  EXPECT_THAT(chain_rules("client_mark"), IsEmpty());
  EXPECT_FALSE(shaped_on_lan());
}

// Upload is held to its class only by the device's mark rule: a device is
// let through with it or not at all. When nft refuses the change as one
// command and then the mark rule alone, the connect lets nothing through,
// leaves no rule, writes nothing, and says it was the mark rule.
TEST_F(VoucherConnect, NoDeviceIsLetThroughWithoutItsMarkRule) {
  wrap_tool("/usr/sbin/nft", "case \"$*\" in *'rule inet quillet client_mark '*|'-f -') "
                             "echo 'Error: refused' >&2; exit 1;; esac");
  store(pending("V1"));
  add_grant({.vlan = 10, .name = "G1", .mac = "", .status = "idle"});
  const auto before = row_of("V1");
  PortalLog log;

  const auto answer = connect(LAN_IP, "V1");
  const auto grant = connect(LAN_IP, "G1");

  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body,
            R"({"ok":false,"error":"could not authorize device","detail":"nft failed: Error: refused"})");
  EXPECT_EQ(grant.status, 500);
  EXPECT_EQ(grant.body, answer.body);
  EXPECT_THAT(log.lines(), ElementsAre("ERROR nft mark add for 10.0.10.25 failed: nft failed: Error: refused",
                                       "ERROR nft mark add (grant) for 10.0.10.25 failed: nft failed: Error: refused"));
  EXPECT_EQ(client_grants::get_grant_by_name(10, "G1")->status, "idle");
  EXPECT_EQ(row_of("V1"), before);
  EXPECT_THAT(authorized_macs(), IsEmpty());
  EXPECT_THAT(chain_rules("client_mark"), IsEmpty());
  EXPECT_FALSE(shaped_on_lan());
}

// A rebuild of the rules that meets a connect whose mark rule nft refuses
// leaves the code where the connect's answer says it is: running with the
// device let through after a 200, not running and the device kept out after
// a 500. So does a second tap afterwards.
TEST_F(VoucherConnect, AConnectRefusedWhileARebuildRunsIsAnsweredAsItEnds) {
  const std::string dir = "/run/held-nft";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // nft refuses every mark rule; the connect's first change is held until
  // the rebuild has run (or could not, for as long as it is held).
  wrap_tool("/usr/sbin/nft", "case \"$*\" in '-f -') if [ ! -e " + dir + "/reached ]; then touch " + dir +
                                 "/reached; while [ ! -e " + dir + "/go ]; do sleep 0.05; done; fi; "
                                 "echo 'Error: refused' >&2; exit 1;; "
                                 "*'insert rule inet quillet client_mark '*) echo 'Error: refused' >&2; exit 1;; esac");
  store(pending("V1"));
  const auto before = row_of("V1");
  const auto expect_true_to_the_code = [&](const Answer& answer) {
    const bool runs = text_of("V1", "status") == "active" && authorized_macs().count(MAC) == 1;
    EXPECT_EQ(answer.status == 200, runs) << answer.body;
    if (answer.status == 200) return;
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(row_of("V1"), before);
    EXPECT_THAT(authorized_macs(), IsEmpty());
  };

  Answer answer{0, "not run"};
  std::thread connecting([&] { answer = connect(LAN_IP, "V1"); });
  for (int i = 0; i < 200 && !std::filesystem::exists(dir + "/reached"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(dir + "/reached"));
  // The rebuild runs while the connect is held: it finishes, or waits for
  // the connect (then the 3 s pass); either way the answers must hold.
  auto rebuild = std::async(std::launch::async, [] { _setup_bandwidth_tree(); });
  rebuild.wait_for(std::chrono::seconds(3));
  // The session service's pass bills the running code of a device it finds
  // let through.
  if (authorized_macs().count(MAC))
    sql("UPDATE vouchers SET minutes_used = minutes_used + 1 WHERE code = 'V1' AND status = 'active'");
  std::ofstream(dir + "/go").put('\n');
  connecting.join();
  rebuild.get();
  {
    SCOPED_TRACE("the connect");
    expect_true_to_the_code(answer);
  }
  {
    SCOPED_TRACE("a second tap");
    expect_true_to_the_code(connect(LAN_IP, "V1"));
  }
}

// A code typed again where it runs is answered from reads only while the
// device has its mark rule as well as its entry and classes; one without
// it gets it back.
TEST_F(VoucherConnect, ACodeTypedAgainPutsBackAMissingMarkRule) {
  store(pending("V1"));
  ASSERT_EQ(connect(LAN_IP, "V1").status, 200);
  fw_rules::remove_client_mark(LAN_IP);
  ASSERT_THAT(chain_rules("client_mark"), IsEmpty());

  const auto again = connect(LAN_IP, "V1");

  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_THAT(chain_rules("client_mark"), ElementsAre(HasSubstr("\"mark:10.0.10.25:")));
  EXPECT_THAT(authorized_macs(), ElementsAre(Pair(MAC, 30)));
  EXPECT_TRUE(shaped_on_lan());
}

TEST_F(VoucherConnect, OtherFailuresAnswerInternalError) {
  store(pending());
  sql("DROP TABLE vouchers");
  PortalLog log;

  const auto answer = connect(LAN_IP, "V1");

  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, refusal("internal error"));
  // The guessing bound could not tell whether the device paid before: its
  // try drew on the box's allowance, and was looked up.
  EXPECT_THAT(log.lines(), ElementsAre("WARNING voucher connect: could not tell whether 02:00:00:00:00:25 paid "
                                       "before: no such table: vouchers",
                                       "ERROR voucher connect failed: no such table: vouchers\n"
                                       "quillet::db::DbError: no such table: vouchers"));
  EXPECT_THAT(authorized_macs(), IsEmpty());
}

TEST_F(VoucherConnect, AValidityWhoseEndDoesNotFitAuthorizesNothing) {
  store(with(pending(), [](Stored& v) { v.validity_minutes = std::numeric_limits<std::int64_t>::max() / 60; }));
  const auto before = row_of("V1");
  PortalLog log;

  const auto answer = connect(LAN_IP, "V1");

  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, refusal("internal error"));
  EXPECT_EQ(row_of("V1"), before);
  EXPECT_THAT(log.lines(), ElementsAre("ERROR voucher connect failed: integer overflow\n"
                                       "quillet::checked::OverflowError: integer overflow"));
  EXPECT_THAT(authorized_macs(), IsEmpty());
}

// nft that stops at its 'add element' (or the step given) until the test
// lets it go.
class HeldNft {
 public:
  explicit HeldNft(const std::string& step = "add element") {
    std::filesystem::create_directories(dir_);
    wrap_tool("/usr/sbin/nft", "if [ \"$1 $2\" = '" + step + "' ]; then touch " + dir_ + "/reached; while [ ! -e " +
                                   dir_ + "/go ]; do sleep 0.05; done; fi");
  }
  // Runs the connect; while its firewall call is held, at_firewall runs.
  Answer connect_while(const std::string& code, const std::function<void()>& at_firewall) {
    return call_while([&] { return connect(LAN_IP, code); }, at_firewall);
  }
  // Runs request; while its firewall call is held, at_firewall runs.
  Answer call_while(const std::function<Answer()>& request, const std::function<void()>& at_firewall) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Answer answer{0, "not run"};
    std::thread handler([&] { answer = request(); });
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_ + "/reached"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    at_firewall();
    std::ofstream(dir_ + "/go").put('\n');
    handler.join();
    return answer;
  }

 private:
  const std::string dir_ = "/run/held-nft";
};

// The voucher's minute starts once the device is let through, not when the
// connect began: a slow firewall costs the customer nothing. A paused
// voucher goes on with what it had served of its minute.
TEST_F(VoucherConnect, TheMinuteStartsWhenTheDeviceIsLetThrough) {
  struct Case {
    const char* what;
    Stored voucher;
    std::int64_t began_ms;
    std::string first_used_at;
  };
  const Case cases[] = {
      {"first connect", pending(), (NOW + 7) * 1000, std::to_string(NOW)},
      {"paused with 12.5 s served", with(Stored{}, [](Stored& v) {
         v.status = "paused";
         v.minute_served_ms = 12500;
       }),
       (NOW + 7) * 1000 - 12500, std::to_string(NOW - 600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    clock::set_now_source([] { return NOW; });
    store(c.voucher);
    HeldNft nft_held;

    const auto answer = nft_held.connect_while("V1", [] { clock::set_now_source([] { return NOW + 7; }); });

    EXPECT_EQ(answer.status, 200) << answer.body;
    auto row = row_of("V1");
    EXPECT_EQ(row["minute_began_ms"], std::to_string(c.began_ms));
    EXPECT_EQ(row["last_seen_at"], std::to_string(c.began_ms / 1000));
    EXPECT_EQ(row["minute_served_ms"], "0");
    EXPECT_EQ(row["first_used_at"], c.first_used_at);
  }
}

// The connect judges the voucher under the write lock: a change that
// another writer makes while the connect waits for that lock is what it
// judges, and a voucher it refuses lets nothing through.
TEST_F(VoucherConnect, AChangeMadeWhileTheConnectWaitsForTheLockIsWhatItJudges) {
  struct Case {
    const char* what;
    Stored voucher;
    std::string change;
    int status;
    std::string reply;
    std::string status_after;  // empty: no row
  };
  const Stored in_use;
  const Stored paused = with(in_use, [](Stored& v) { v.status = "paused"; });
  const Case cases[] = {
      {"revoked by the operator", in_use, "UPDATE vouchers SET status='revoked'", 403, refusal("voucher is revoked"),
       "revoked"},
      {"ended by the session service", paused, "UPDATE vouchers SET status='expired'", 403,
       refusal("voucher is expired"), "expired"},
      {"validity cut short", in_use, fmt::format("UPDATE vouchers SET expires_at={}", NOW), 403,
       refusal("voucher has expired"), "active"},
      {"taken by another device", paused, "UPDATE vouchers SET status='active', mac='" + OTHER_MAC + "'", 409,
       refusal("voucher is already in use on another device"), "active"},
      {"first connected elsewhere", pending(),
       fmt::format("UPDATE vouchers SET status='active', mac='{}', first_used_at={}", OTHER_MAC, NOW - 5), 409,
       refusal("voucher is already in use on another device"), "active"},
      {"deleted", in_use, "DELETE FROM vouchers", 404, refusal("voucher not found"), ""},
      {"paused for absence meanwhile", in_use, "UPDATE vouchers SET status='paused'", 200,
       fmt::format(R"({{"ok":true,"mac":"{}","timeout_seconds":30,"voucher":{{"code":"V1","minutes_total":60,)"
                   R"("minutes_used":0,"validity_minutes":120,"expires_at":{}}}}})",
                   MAC, NOW + 3600),
       "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    store(c.voucher);
    auto held = db::open_db(false);
    held->executescript("BEGIN IMMEDIATE");

    Answer answer{0, "not run"};
    std::thread handler([&] { answer = connect(LAN_IP, "V1"); });
    held->execute(c.change);
    held->commit();
    handler.join();

    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.reply);
    EXPECT_EQ(row_of("V1")["status"], c.status_after);
    if (c.status != 200) {
      EXPECT_THAT(authorized_macs(), IsEmpty());
      // Only a connect writes the client's address.
      if (!c.status_after.empty()) {
        EXPECT_EQ(text_of("V1", "client_ip"), "10.0.10.9");
      }
    }
  }
}

// A device runs one code at a time. A second code connected on it (a second
// window, a purchase finished while a saved code was resumed) pauses what
// was running, as the customer's own pause with what it served of its
// minute kept; the answer says so. Nothing else of another device moves.
TEST_F(VoucherConnect, ASecondCodeOnTheDevicePausesTheRunningOne) {
  struct Case {
    const char* what;
    std::function<void()> running;
    std::string second;
  };
  const Case cases[] = {
      {"voucher, then another voucher",
       [] { store(with(Stored{.code = "V1"}, [](Stored& v) { v.minute_began_ms = NOW * 1000 - 20250; })); }, "V2"},
      {"grant, then a voucher", [] { add_grant({.vlan = 10, .name = "G1", .mac = MAC}); }, "V2"},
      {"voucher, then a grant",
       [] { store(with(Stored{.code = "V1"}, [](Stored& v) { v.minute_began_ms = NOW * 1000 - 20250; })); }, "G2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    c.running();
    store(with(Stored{.code = "OTHER", .mac = OTHER_MAC}, [](Stored&) {}));
    if (c.second == "V2") store(pending("V2"));
    if (c.second == "G2") add_grant({.vlan = 10, .name = "G2", .mac = "", .status = "idle"});

    const auto answer = connect(LAN_IP, c.second);

    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(nlohmann::json::parse(answer.body).value("paused_other", 0), 1);
    const auto second_status = c.second == "V2" ? text_of("V2", "status")
                                                : client_grants::get_grant_by_name(10, "G2")->status;
    EXPECT_EQ(second_status, "active");
    const auto running = db::open_db(true)
                             ->execute("SELECT code FROM vouchers WHERE mac=? AND status='active' UNION ALL "
                                       "SELECT name FROM client_grants WHERE mac=? AND status='active'",
                                       {MAC, MAC})
                             .fetchall();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].get_text("code"), c.second);
    if (std::string(c.what).starts_with("voucher")) {
      EXPECT_EQ(text_of("V1", "status"), "paused");
      EXPECT_EQ(text_of("V1", "manual_pause"), "1");
      EXPECT_EQ(text_of("V1", "minute_served_ms"), "20250");
    } else {
      EXPECT_EQ(client_grants::get_grant_by_name(10, "G1")->status, "paused");
      EXPECT_EQ(client_grants::get_grant_by_name(10, "G1")->manual_pause, 1);
    }
    EXPECT_EQ(text_of("OTHER", "status"), "active");
  }

  // A code whose time is up, still active until the next pass, ends
  // instead of waiting as a paused code with nothing left.
  reset_state();
  store(with(Stored{.code = "V1"}, [](Stored& v) { v.minutes_used = 60; }));
  store(pending("V2"));
  const auto answer = connect(LAN_IP, "V2");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_FALSE(nlohmann::json::parse(answer.body).contains("paused_other"));
  EXPECT_EQ(text_of("V1", "status"), "expired");
}

// ---- logout -------------------------------------------------------------------

class VoucherLogout : public VoucherFlow {
 protected:
  // The device as connect leaves it: let through and shaped.
  static void admitted(const std::string& mac, const std::string& ip) {
    fw_rules::add_authorized_mac(mac, 30);
    client_shaping::_apply_shaping(mac, ip);
  }
};

// Connects and logouts alike.
class AccessChange : public VoucherLogout {};

// A change of access is committed before the firewall is touched, and no
// transaction is open while nft works: another writer (the coin service
// recording a coin, a session pass) never waits on it, and a pass that
// reads the row then finds it as the change left it.
TEST_F(AccessChange, TheRowIsCommittedFirstAndNoWriterWaitsOnTheFirewall) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string held_step;
    std::function<Answer()> request;
    std::string row_sql;
    std::string status_at_firewall;
  };
  const std::string voucher_status = "SELECT status FROM vouchers WHERE code='V1'";
  const std::string grant_status = "SELECT status FROM client_grants WHERE name='V1'";
  const Case cases[] = {
      {"voucher connect", [] { store(pending()); }, "add element", [] { return connect(LAN_IP, "V1"); },
       voucher_status, "active"},
      {"grant connect", [] { add_grant({.vlan = 10, .name = "V1", .mac = "", .status = "idle"}); }, "add element",
       [] { return connect(LAN_IP, "V1"); }, grant_status, "active"},
      {"logout", [] {
         store({});
         admitted(MAC, LAN_IP);
       },
       "delete element", [] { return call(voucher_logout, LAN_IP); }, voucher_status, "paused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    c.setup();
    HeldNft nft_held(c.held_step);
    std::string status_seen;
    bool other_writer_got_in = false;

    const auto answer = nft_held.call_while(c.request, [&] {
      status_seen = db::open_db(true)->execute(c.row_sql).fetchone()->get_text("status").value_or("");
      other_writer_got_in = writes_at_once();
    });

    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(status_seen, c.status_at_firewall);
    EXPECT_TRUE(other_writer_got_in);
    EXPECT_EQ(db::open_db(true)->execute(c.row_sql).fetchone()->get_text("status"), c.status_at_firewall);
  }
}

// Lines of a file; none when it is missing.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A connect and a logout each run one nft and one tc process, since a
// crowd's changes wait on each other's, and leave the set, the rules, the
// classes and the filters exactly as the steps one by one do. Another
// device's access stays.
TEST_F(AccessChange, EachIsOneNftAndOneTcRunLeavingTheStateOfTheStepsOneByOne) {
  admitted(OTHER_MAC, OTHER_IP);
  admitted(MAC, LAN_IP);
  const std::string connected = data_plane();
  fw_rules::remove_authorized_mac(MAC);
  client_shaping::_remove_shaping(LAN_IP);
  const std::string logged_out = data_plane();
  ASSERT_NE(connected, logged_out);
  const std::string nft_runs = testkit::scratch_dir() + "/nft-runs", tc_runs = testkit::scratch_dir() + "/tc-runs";
  note_runs("/usr/sbin/nft", nft_runs);
  note_runs("/usr/sbin/tc", tc_runs);
  store(pending());

  const Answer connect_answer = connect(LAN_IP, "V1");
  EXPECT_EQ(connect_answer.status, 200) << connect_answer.body;
  EXPECT_THAT(lines_of(nft_runs), SizeIs(1));
  EXPECT_THAT(lines_of(tc_runs), SizeIs(1));
  EXPECT_EQ(data_plane(), connected);

  std::filesystem::remove(nft_runs);
  std::filesystem::remove(tc_runs);
  const Answer logout_answer = call(voucher_logout, LAN_IP);
  EXPECT_EQ(logout_answer.status, 200) << logout_answer.body;
  EXPECT_THAT(lines_of(nft_runs), SizeIs(1));
  EXPECT_THAT(lines_of(tc_runs), SizeIs(1));
  EXPECT_EQ(data_plane(), logged_out);
}

TEST_F(VoucherLogout, WithoutAddressOrMacNothingIsTouched) {
  store({});
  add_grant({.vlan = 10, .name = "G1", .mac = MAC});
  admitted(MAC, LAN_IP);
  const auto before = row_of("V1");
  struct Case {
    std::string peer, reply;
  };
  for (const auto& c : {Case{"", refusal("could not determine client IP")},
                        Case{STRANGER_IP, refusal("could not determine your device's MAC")}}) {
    SCOPED_TRACE(c.peer);
    PortalLog log;
    const auto answer = call(voucher_logout, c.peer);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, c.reply);
    EXPECT_THAT(log.lines(), IsEmpty());
  }
  EXPECT_EQ(row_of("V1"), before);
  EXPECT_EQ(client_grants::get_grant_by_name(10, "G1")->status, "active");
  EXPECT_THAT(authorized_macs(), ElementsAre(Pair(MAC, 30)));
  EXPECT_TRUE(shaped_on_lan());
}

TEST_F(VoucherLogout, PausesEveryActiveVoucherOfTheDeviceAndCutsItOff) {
  store({.code = "A", .minutes_used = 25, .last_seen_at = NOW - 60, .minute_began_ms = NOW * 1000 - 25300});
  store({.code = "B", .minutes_used = 5, .last_seen_at = NOW - 300});
  store({.code = "PAUSED", .status = "paused"});
  store({.code = "ENDED", .status = "expired"});
  store({.code = "OTHER", .mac = OTHER_MAC});
  add_grant({.vlan = 10, .name = "G1", .mac = MAC});
  admitted(MAC, LAN_IP);
  admitted(OTHER_MAC, OTHER_IP);
  const auto untouched = [] {
    return std::vector{row_of("PAUSED"), row_of("ENDED"), row_of("OTHER")};
  };
  const auto others_before = untouched();
  PortalLog log;

  const auto answer = call(voucher_logout, LAN_IP);

  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            R"({"ok":true,"vouchers_paused":2,"voucher":{"code":"A","minutes_used":25,"minutes_total":60,)"
            R"("minutes_remaining":35}})");
  for (const char* code : {"A", "B"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(text_of(code, "status"), "paused");
    EXPECT_EQ(text_of(code, "manual_pause"), "1");
    EXPECT_EQ(text_of(code, "last_seen_at"), std::to_string(NOW));
    EXPECT_EQ(text_of(code, "mac"), MAC);
    EXPECT_EQ(text_of(code, "expires_at"), std::to_string(NOW + 3600));
  }
  // Each keeps what it had served of its running minute (B's began at its
  // last_seen_at, as rows from before the minute's own column do); the five
  // whole minutes B served unbilled are billed.
  EXPECT_EQ(text_of("A", "minute_served_ms"), "25300");
  EXPECT_EQ(text_of("A", "minutes_used"), "25");
  EXPECT_EQ(text_of("B", "minute_served_ms"), "0");
  EXPECT_EQ(text_of("B", "minutes_used"), "10");
  EXPECT_EQ(untouched(), others_before);
  // A device with a voucher keeps its grant as it is.
  EXPECT_EQ(client_grants::get_grant_by_name(10, "G1")->status, "active");
  EXPECT_THAT(authorized_macs(), ElementsAre(Pair(OTHER_MAC, 30)));
  EXPECT_THAT(chain_rules("client_mark"), ElementsAre(HasSubstr("\"mark:10.0.10.26:")));
  EXPECT_FALSE(shaped_on_lan("1:19"));
  EXPECT_TRUE(shaped_on_lan("1:1a"));
  EXPECT_THAT(log.lines(), ElementsAre("INFO logout: MAC 02:00:00:00:00:25 (client_ip=10.0.10.25, 2 voucher(s) "
                                       "paused)"));
}

TEST_F(VoucherLogout, TheSummaryIsOfTheMostRecentlySeenVoucher) {
  struct Case {
    const char* what;
    std::vector<Stored> vouchers;
    std::string summary;
  };
  const Case cases[] = {
      {"more minutes used than bought", {{.code = "A", .minutes_used = 70}},
       R"({"code":"A","minutes_used":70,"minutes_total":60,"minutes_remaining":0})"},
      {"later seen wins", {{.code = "A", .last_seen_at = NOW - 500}, {.code = "B", .last_seen_at = NOW - 100}},
       R"({"code":"B","minutes_used":0,"minutes_total":60,"minutes_remaining":60})"},
      {"never seen comes last", {{.code = "A", .last_seen_at = {}}, {.code = "B", .last_seen_at = NOW - 9000}},
       R"({"code":"B","minutes_used":0,"minutes_total":60,"minutes_remaining":60})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    for (const auto& v : c.vouchers) store(v);
    const auto answer = call(voucher_logout, LAN_IP);
    EXPECT_EQ(answer.body, fmt::format(R"({{"ok":true,"vouchers_paused":{},"voucher":{}}})", c.vouchers.size(),
                                       c.summary));
  }
}

TEST_F(VoucherLogout, WithoutAVoucherTheActiveGrantIsPaused) {
  struct Case {
    const char* what;
    std::optional<Grant> grant;
    std::vector<std::string> logged;
  };
  const std::string summary = "INFO logout: MAC 02:00:00:00:00:25 (client_ip=10.0.10.25, 0 voucher(s) paused)";
  const Case cases[] = {
      {"active grant", Grant{.vlan = 12, .name = "G1", .mac = MAC},
       {"INFO logout: grant paused (manual) for MAC 02:00:00:00:00:25", summary}},
      {"paused grant", Grant{.vlan = 12, .name = "G1", .mac = MAC, .status = "paused"}, {summary}},
      {"nothing at all", std::nullopt, {summary}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    store({.status = "paused"});
    if (c.grant) add_grant(*c.grant);
    PortalLog log;

    const auto answer = call(voucher_logout, LAN_IP);

    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"ok":true,"vouchers_paused":0,"voucher":null})");
    if (c.grant) {
      const auto g = client_grants::get_grant_by_name(12, "G1");
      EXPECT_EQ(g->status, "paused");
      EXPECT_EQ(g->manual_pause, c.grant->status == "active" ? 1 : 0);
    }
    EXPECT_EQ(log.lines(), c.logged);
  }
}

TEST_F(VoucherLogout, AFirewallRefusalIsWorkedAround) {
  wrap_tool("/usr/sbin/nft", "[ \"$1 $2\" = 'delete element' ] && { echo 'Error: refused' >&2; exit 1; }");
  store({});
  PortalLog log;

  const auto answer = call(voucher_logout, LAN_IP);

  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(text_of("V1", "status"), "paused");
  EXPECT_THAT(log.lines(),
              ElementsAre("WARNING nft delete failed for 02:00:00:00:00:25: nft failed: Error: refused",
                          "INFO logout: MAC 02:00:00:00:00:25 (client_ip=10.0.10.25, 1 voucher(s) paused)"));
}

// The customer is online until the firewall has taken the device out: a
// slow removal on a busy box is served time, counted into the paused minute.
// A minute served whole before the pause (no pass has billed it yet) is
// billed by the pause itself: the code resumed would otherwise run on free
// until a pass saw it, and one with no minute left ends.
TEST_F(VoucherLogout, AMinuteServedWholeIsBilledByThePause) {
  clock::set_now_source([] { return NOW; });
  struct Case {
    const char* what;
    std::int64_t used;
    std::string status;
    std::string minutes_used;
    std::string served_ms;
  };
  const Case cases[] = {
      {"more minutes left", 10, "paused", "11", "5000"},
      {"its last minute", 59, "expired", "60", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    store({.minutes_used = c.used, .minute_began_ms = NOW * 1000 - 65000});
    admitted(MAC, LAN_IP);
    ASSERT_EQ(call(voucher_logout, LAN_IP).status, 200);
    EXPECT_EQ(text_of("V1", "status"), c.status);
    EXPECT_EQ(text_of("V1", "minutes_used"), c.minutes_used);
    EXPECT_EQ(text_of("V1", "minute_served_ms"), c.served_ms);
    EXPECT_THAT(authorized_macs(), IsEmpty());
  }
}

TEST_F(VoucherLogout, ThePausedMinuteRunsUntilAccessHasEnded) {
  clock::set_now_source([] { return NOW; });
  store({.minute_began_ms = NOW * 1000 - 25300});
  admitted(MAC, LAN_IP);
  HeldNft nft_held("delete element");

  const auto answer = nft_held.call_while([] { return call(voucher_logout, LAN_IP); },
                                          [] { clock::set_now_source([] { return NOW + 3; }); });

  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(text_of("V1", "status"), "paused");
  EXPECT_EQ(text_of("V1", "minute_served_ms"), "28300");
}

// The pause is written before access is taken away: when it cannot be
// written, the device keeps its access and its voucher or grant as they
// were (the customer tries again), rather than losing it to a pass that
// would take it for an absence.
TEST_F(VoucherLogout, ADatabaseFailureAnswers500AndLeavesAccessAsItWas) {
  add_grant({.vlan = 10, .name = "G1", .mac = MAC});
  admitted(MAC, LAN_IP);
  sql("DROP TABLE vouchers");
  PortalLog log;

  const auto answer = call(voucher_logout, LAN_IP);

  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body,
            R"({"ok":false,"error":"internal error","message":"Your time was not paused. Please try again."})");
  EXPECT_THAT(log.lines(), ElementsAre("ERROR logout DB update failed: no such table: vouchers\n"
                                       "quillet::db::DbError: no such table: vouchers"));
  EXPECT_THAT(authorized_macs(), ElementsAre(Pair(MAC, 30)));
  EXPECT_TRUE(shaped_on_lan());
  EXPECT_EQ(client_grants::get_grant_by_name(10, "G1")->status, "active");
}

TEST_F(VoucherLogout, TheCodeConnectsAgainFromAnyDevice) {
  for (const auto& [ip, mac] : {std::pair{LAN_IP, MAC}, std::pair{OTHER_IP, OTHER_MAC}}) {
    SCOPED_TRACE(ip);
    reset_state();
    store({});
    ASSERT_EQ(call(voucher_logout, LAN_IP).status, 200);

    EXPECT_EQ(connect(ip, "V1").status, 200);

    EXPECT_EQ(text_of("V1", "status"), "active");
    EXPECT_EQ(text_of("V1", "manual_pause"), "0");
    EXPECT_EQ(text_of("V1", "mac"), mac);
    EXPECT_EQ(text_of("V1", "expires_at"), std::to_string(NOW + 3600));
    EXPECT_THAT(authorized_macs(), ElementsAre(Pair(mac, 30)));
  }
}

// ---- session view ---------------------------------------------------------------

class SessionView : public VoucherFlow {
 protected:
  static std::string no_session() {
    return fmt::format(R"({{"ok":true,"voucher":null,"extend":null,"version":"{}","waiting":[]}})", SBC_VERSION);
  }
  // The view as the page that started the open extension asks for it.
  static nlohmann::json view(const std::string& peer = LAN_IP, const std::string& token = "page") {
    const auto answer = call(api_session, peer, nlohmann::json{{"token", token}}.dump());
    EXPECT_EQ(answer.status, 200);
    return nlohmann::json::parse(answer.body);
  }
  static void rates(const std::vector<std::array<int, 3>>& card) {
    sql("DELETE FROM rates");
    for (const auto& [coins, minutes, validity] : card)
      sql("INSERT INTO rates (coins, minutes, validity_minutes, name, created_at, updated_at) VALUES (?, ?, ?, "
          "'r', 0, 0)",
          {coins, minutes, validity});
  }
};

TEST_F(SessionView, NoSessionWithoutAddressMacOrAnythingActive) {
  store({.mac = MAC});
  // No address, an address the neighbour table does not know, a known
  // device without a voucher of its own.
  for (const std::string& peer : {std::string(), STRANGER_IP, OTHER_IP}) {
    SCOPED_TRACE(peer);
    const auto answer = call(api_session, peer);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, no_session());
  }
  EXPECT_EQ(view(LAN_IP)["voucher"]["code"], "V1");
}

TEST_F(SessionView, AVoucherReplyInItsOrder) {
  store({.code = "V1", .minutes_used = 20, .last_seen_at = NOW - 60});
  const auto answer = call(api_session, LAN_IP);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            fmt::format(R"({{"ok":true,"version":"{}","voucher":{{"code":"V1","mac":"{}","minutes_total":60,)"
                        R"("minutes_used":20,"minutes_remaining":39,"validity_minutes":120,"expires_at":{},)"
                        R"("first_used_at":{},"seconds_remaining_validity":2340,"effective_ends_at_unix":{},)"
                        R"("minute_seconds":60,"status":"active","on_sub_vendo":false}},"extend":null,"waiting":[]}})",
                        SBC_VERSION, MAC, NOW + 3600, NOW - 600, NOW + 2340));
}

TEST_F(SessionView, TheCountdownEndsWhenMinutesOrValidityRunOut) {
  struct Case {
    const char* what;
    std::int64_t used;
    std::optional<std::int64_t> last_seen, first_used;
    std::int64_t expires_at;
    std::int64_t remaining, ends_at, seconds;
  };
  const Case cases[] = {
      {"minutes used up", 60, NOW - 60, NOW - 600, NOW + 3600, 0, NOW, 0},
      {"more used than bought", 75, NOW - 60, NOW - 600, NOW + 3600, 0, NOW, 0},
      {"never seen nor used", 0, {}, {}, NOW + 900, 60, NOW + 900, 900},
      {"last seen 0 counts as unset", 30, 0, NOW - 100, NOW + 9000, 29, NOW + 1700, 1700},
      {"minutes outlast the validity", 0, NOW - 60, NOW - 600, NOW + 1000, 59, NOW + 1000, 1000},
      {"validity outlasts the minutes", 50, NOW - 60, NOW - 600, NOW + 1000, 9, NOW + 540, 540},
      // The minutes run out from the start of the running minute; one
      // served but not yet billed is no longer in the balance.
      {"end already past", 0, NOW - 4000, NOW - 5000, NOW + 3600, 0, NOW, 0},
      {"last minute served, not yet billed", 59, NOW - 62, NOW - 600, NOW + 3600, 0, NOW, 0},
      {"last minute running", 59, NOW - 45, NOW - 600, NOW + 3600, 1, NOW + 15, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    store({.minutes_used = c.used, .first_used_at = c.first_used, .last_seen_at = c.last_seen,
           .expires_at = c.expires_at});
    const auto voucher = view()["voucher"];
    EXPECT_EQ(voucher["minutes_remaining"], c.remaining);
    EXPECT_EQ(voucher["effective_ends_at_unix"], c.ends_at);
    EXPECT_EQ(voucher["seconds_remaining_validity"], c.seconds);
    EXPECT_EQ(voucher["first_used_at"], c.first_used ? nlohmann::json(*c.first_used) : nlohmann::json(nullptr));
  }
}

// The session service bills a minute of its billing interval; the clock
// counts the same minute.
TEST_F(SessionView, TheCountdownCountsTheBilledMinute) {
  sql("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES ('session_tick_interval_s', '20', 0)");
  store({.minutes_total = 2, .minutes_used = 0, .last_seen_at = NOW - 25, .expires_at = NOW + 3600});
  const auto voucher = view()["voucher"];
  EXPECT_EQ(voucher["minutes_remaining"], 1);
  EXPECT_EQ(voucher["effective_ends_at_unix"], NOW + 15);
  EXPECT_EQ(voucher["seconds_remaining_validity"], 15);
  EXPECT_EQ(voucher["minute_seconds"], 20);
}

TEST_F(SessionView, TheNewestActiveVoucherOfTheDeviceIsShown) {
  store({.code = "OLD", .created_at = NOW - 900, .last_seen_at = NOW - 10});
  store({.code = "NEW", .created_at = NOW - 100, .last_seen_at = NOW - 500});
  store({.code = "NEWER_PAUSED", .status = "paused", .created_at = NOW - 50});
  EXPECT_EQ(view()["voucher"]["code"], "NEW");
}

TEST_F(SessionView, OnSubVendoFollowsWhereTheClientIsNow) {
  store({.code = "LAN", .mac = MAC});
  store({.code = "SEG", .mac = SEG_MAC});
  EXPECT_EQ(view(LAN_IP)["voucher"]["on_sub_vendo"], false);
  EXPECT_EQ(view(SEG_IP)["voucher"]["on_sub_vendo"], true);
  sql("DELETE FROM remote_units");
  EXPECT_EQ(view(SEG_IP)["voucher"]["on_sub_vendo"], false);
}

TEST_F(SessionView, WithoutAVoucherTheActiveGrantIsShown) {
  add_grant({.vlan = 12, .name = "G1", .mac = MAC, .limit_uptime_s = 3600, .used_s = 600});
  const auto answer = call(api_session, LAN_IP);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, _grant_session_response(*_active_grant_for_client(LAN_IP)).dump());
  const auto voucher = nlohmann::json::parse(answer.body)["voucher"];
  EXPECT_EQ(voucher["code"], "G1");
  EXPECT_EQ(voucher["is_grant"], true);
  EXPECT_EQ(voucher["minutes_remaining"], 50);

  // Paused, it is no session but time the device can take up.
  sql("UPDATE client_grants SET status='paused'");
  const auto paused = view();
  EXPECT_EQ(paused["voucher"], nullptr);
  ASSERT_EQ(paused["waiting"].size(), 1u) << paused.dump();
  EXPECT_EQ(paused["waiting"][0]["resume"], "g1");
  EXPECT_EQ(paused["waiting"][0]["code_end"], "1");
  EXPECT_EQ(paused["waiting"][0]["minutes_remaining"], 50);
}

// The page names all the time the device holds besides what runs now, and
// once nothing runs it still does: the customer resumes any of it without
// typing a code. Each is named by its row and the end of its code, never
// the code: whoever copies the device's MAC reads this too.
TEST_F(SessionView, EveryPausedAndSavedCodeOfTheDeviceIsNamedByItsRowAndItsCodesEnd) {
  store({.code = "RUNNING2"});
  store({.code = "MINE2345", .status = "paused", .minutes_used = 10, .last_seen_at = NOW - 100, .manual_pause = 1});
  store({.code = "AWAY2345", .status = "paused", .minutes_used = 30, .last_seen_at = NOW - 50});
  store(with(pending("SAVED234"), [](Stored& v) { v.mac = MAC; v.minutes_total = 120; }));
  store({.code = "OVER2345", .status = "paused", .expires_at = NOW});
  store({.code = "USED2345", .status = "paused", .minutes_used = 60});
  store({.code = "OTHERS23", .mac = OTHER_MAC, .status = "paused"});
  const auto expected = nlohmann::json::parse(fmt::format(
      R"([{{"resume":"v3","code_end":"345","minutes_remaining":30,"expires_at":{0},"saved":false}},)"
      R"({{"resume":"v2","code_end":"345","minutes_remaining":50,"expires_at":{0},"saved":false}},)"
      R"({{"resume":"v4","code_end":"234","minutes_remaining":120,"expires_at":{1},"saved":true}}])",
      NOW + 3600, NOW + 600));
  const auto running = call(api_session, LAN_IP);
  EXPECT_EQ(nlohmann::json::parse(running.body)["voucher"]["code"], "RUNNING2");
  EXPECT_EQ(nlohmann::json::parse(running.body)["waiting"], expected);
  sql("UPDATE vouchers SET status = 'expired' WHERE code = 'RUNNING2'");
  const auto over = call(api_session, LAN_IP);
  EXPECT_EQ(nlohmann::json::parse(over.body)["voucher"], nullptr);
  EXPECT_EQ(nlohmann::json::parse(over.body)["waiting"], expected);
  for (const auto& body : {running.body, over.body})
    for (const char* code : {"MINE2345", "AWAY2345", "SAVED234"}) EXPECT_THAT(body, Not(HasSubstr(code)));
}

TEST_F(SessionView, AnOpenExtensionPreviewsWhatItsCoinsAdd) {
  struct Case {
    const char* what;
    std::vector<std::array<int, 3>> card;
    int coins_before, coins_after;
    std::string extend;
  };
  const std::vector<std::array<int, 3>> card = {{1, 10, 30}, {5, 60, 1440}};
  const Case cases[] = {
      {"no coin yet", card, 3, 0,
       R"("coins_inserted":0,"added_minutes":0,"added_validity_minutes":0,"summary":"","coins_used":0,)"
       R"("coins_forfeited":0,"base_rate_minutes":10,"base_rate_validity_minutes":30)"},
      {"seven coins", card, 3, 7,
       R"("coins_inserted":7,"added_minutes":80,"added_validity_minutes":1500,"summary":"P5 + 2xP1",)"
       R"("coins_used":7,"coins_forfeited":0,"base_rate_minutes":10,"base_rate_validity_minutes":30)"},
      {"no 1-coin rate", {{5, 60, 1440}}, 0, 7,
       R"("coins_inserted":7,"added_minutes":60,"added_validity_minutes":1440,"summary":"P5","coins_used":5,)"
       R"("coins_forfeited":2,"base_rate_minutes":0,"base_rate_validity_minutes":0)"},
      {"empty card", {}, 0, 3,
       R"j("coins_inserted":3,"added_minutes":0,"added_validity_minutes":0,"summary":"(none)","coins_used":0,)j"
       R"("coins_forfeited":3,"base_rate_minutes":0,"base_rate_validity_minutes":0)"},
  };
  store({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM coin_events");
    rates(c.card);
    testkit::FakeCoinDaemon::insert_coins(c.coins_before);
    coin_sessions().open_extension(LAN_IP, "V9", c.coins_before, 0, MAC, coin_token_hash("page"));
    testkit::FakeCoinDaemon::insert_coins(c.coins_after);

    const auto body = call(api_session, LAN_IP, R"({"token": "page"})").body;

    EXPECT_THAT(body, EndsWith(fmt::format(R"("extend":{{"voucher_code":"V9","started_at":{},{}}},"waiting":[]}})",
                                           NOW, c.extend)));
    coin_sessions().take_extension(LAN_IP, 0);
  }
}

TEST_F(SessionView, APreviewOnlyForTheClientsOwnExtension) {
  store({});
  store({.code = "V2", .mac = OTHER_MAC});
  coin_sessions().open_extension(OTHER_IP, "V2", 0, 0, OTHER_MAC, coin_token_hash("page"));
  EXPECT_EQ(view(LAN_IP)["extend"], nullptr);
  EXPECT_EQ(view(OTHER_IP)["extend"]["voucher_code"], "V2");
  // Its device without the page's token sees none of it either.
  EXPECT_EQ(view(OTHER_IP, "")["extend"], nullptr);
}

TEST_F(SessionView, ACoinCountBelowTheBaselineIsNoCoin) {
  store({});
  coin_sessions().open_extension(LAN_IP, "V1", 5, 0, MAC, coin_token_hash("page"));
  EXPECT_EQ(view()["extend"]["coins_inserted"], 0);
}

TEST_F(SessionView, ReadingThePreviewKeepsTheExtensionAlive) {
  store({});
  clock::set_now_source([] { return NOW - 100; });
  coin_sessions().open_extension(LAN_IP, "V1", 0, 0, MAC, coin_token_hash("page"));
  clock::set_now_source([] { return NOW; });

  view();

  EXPECT_THAT(coin_sessions().prune_extensions(NOW - WATCHDOG_TIMEOUT_SECS), IsEmpty());
  const auto session = coin_sessions().take_extension(LAN_IP, 0);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->last_poll_at, NOW);
  EXPECT_EQ(session->started_at, NOW - 100);
}

TEST_F(SessionView, AFailedPreviewCostsOnlyThePreview) {
  store({.last_seen_at = NOW - 30});
  coin_sessions().open_extension(LAN_IP, "V1", 0, 0, MAC, coin_token_hash("page"));
  sql("DROP TABLE rates");
  PortalLog log;

  const auto reply = view();

  EXPECT_EQ(reply["extend"], nullptr);
  EXPECT_EQ(reply["voucher"]["code"], "V1");
  EXPECT_EQ(reply["voucher"]["minutes_remaining"], 60);
  EXPECT_THAT(log.lines(), ElementsAre("WARNING extend preview failed: no such table: rates"));
}

TEST_F(SessionView, AFailedVoucherReadAnswers500) {
  sql("DROP TABLE vouchers");
  PortalLog log;

  const auto answer = call(api_session, LAN_IP);

  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, refusal("db error"));
  EXPECT_THAT(log.lines(), ElementsAre("ERROR api_session db error: no such table: vouchers\n"
                                       "quillet::db::DbError: no such table: vouchers"));
}

}  // namespace
}  // namespace quillet::quillet_portal
