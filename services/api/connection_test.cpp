/*
 * Drives the API service over real TCP connections and checks its replies, the state it keeps and
 * the lines it logs. Clients connect over loopback, from a chosen 127.0.1.x address or from a
 * network namespace, send sentences and compare whole replies. What the service does in its own
 * time, such as logging, closing and giving back places, is awaited with eventually() and
 * eventually_logged() before anything depends on it. The limit tests open connections in an order
 * that leaves just one limit able to refuse the next one. Tests that need minutes to pass replace
 * the monotonic clock with a local variable and put the real source back at the end.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "api/test_fixture.h"
#include "fw_rules/fw_rules.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/version.h"
#include "settings_store/settings_store.h"
#include "tree_paths.h"

namespace quillet::quillet_api::testing {
namespace {

using Api = ApiServerTest;

// Builds raw wire bytes one at a time. With an explicit length of 1, byte(0x00) is a real one-byte
// string, where a "\x00" literal would convert to an empty one.
std::string byte(unsigned b) { return std::string(1, static_cast<char>(b)); }

// Gives nullopt as long as no address is recorded for the segment, which the tests use to show
// that nothing was written too early.
std::optional<std::string> recorded_unit(int vlan) { return remote_units::get_esp_ip(vlan); }

// The challenge of a bare "/login".
std::string challenge_of(const Sentences& reply) {
  // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in
  // functions returning void.
  EXPECT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].size(), 2u);
  EXPECT_TRUE(reply[0][1].starts_with("=ret="));
  // Drops the five characters of "=ret=" and leaves the bare challenge, ready for
  // challenge_response().
  return reply[0][1].substr(5);
}

// ---- Framing over TCP ----------------------------------------------------------

TEST_F(Api, WordsAroundTheTwoAndThreeByteBoundariesTravelBothWays) {
  add_unit(11);
  Client unit = unit_client(11);
  ASSERT_TRUE(unit.login());
  // The comment word carries exactly n bytes on the wire, and comes back in a
  // word of the same length plus "=comment=".
  int i = 0;
  // The length prefix takes one byte up to 0x7F, two from 0x80 to 0x3FFF and three from 0x4000, so
  // the first four values sit on both sides of each step. 0xFFFF is one below the 64 KiB limit on
  // a word.
  for (const std::size_t n : {0x7Fu, 0x80u, 0x3FFFu, 0x4000u, 0xFFFFu}) {
    const std::string name = "u" + std::to_string(i++);
    // "=comment=" takes 9 bytes of the word. For n = 0x7F = 127 the comment is 118 characters, and
    // 9 + 118 gives 127 again.
    const std::string comment(n - 9, 'c');
    const auto added = unit.call({"/ip/hotspot/user/add", "=name=" + name, "=comment=" + comment});
    ASSERT_EQ(added.size(), 1u) << n;
    ASSERT_EQ(added[0][0], "!done");
    EXPECT_EQ(unit.call({"/ip/hotspot/user/print", "?name=" + name, "=.proplist=comment"}),
              (Sentences{{"!re", "=comment=" + comment}, {"!done"}}))
        << n;
  }
}

TEST_F(Api, WordsOfTheLongerFormsAreDecodedThenRefusedAsOversize) {
  // The top bits of the first byte give the form and the rest belongs to the length. 0xDF keeps
  // 0x1F, so DF FF FF is 0x1FFFFF = 2097151, the largest three-byte length; E0 20 00 00 is
  // 0x200000, one more. After 0xF0 the next four bytes are the whole length, so F0 10 00 00 00 is
  // 0x10000000 = 268435456.
  const std::pair<std::string, std::string> cases[] = {
      {byte(0xDF) + byte(0xFF) + byte(0xFF), "word of 2097151 bytes"},
      {byte(0xE0) + byte(0x20) + byte(0x00) + byte(0x00), "word of 2097152 bytes"},
      {byte(0xEF) + byte(0xFF) + byte(0xFF) + byte(0xFF), "word of 268435455 bytes"},
      {byte(0xF0) + byte(0x10) + byte(0x00) + byte(0x00) + byte(0x00), "word of 268435456 bytes"},
      {byte(0xF0) + byte(0xFF) + byte(0xFF) + byte(0xFF) + byte(0xFF), "word of 4294967295 bytes"},
  };
  for (const auto& [prefix, text] : cases) {
    Client unit = Client::loopback();
    // Only the length goes out, with no word behind it and no login before it. The service has to
    // refuse on the number alone; if it waited for the announced bytes, closed_by_service() would
    // not see a close.
    unit.send_raw(prefix);
    EXPECT_TRUE(unit.closed_by_service()) << text;
    EXPECT_TRUE(eventually_logged(log_, "WARNING api: oversized request from 127.0.0.1: " + text + ", closing"))
        << log_.text();
  }
  // 64 KiB is the last length served; one byte more ends the connection.
  Client unit = Client::loopback();
  ASSERT_TRUE(unit.login());
  // "=x=" is 3 bytes, so the word is 3 + 65533 = 65536 bytes long and is still served. The next
  // request has one x more, 65537 bytes.
  EXPECT_EQ(unit.call({"/system/routerboard/print", "=x=" + std::string(0x10000 - 3, 'x')}).back(), Words{"!done"});
  // send() and not call(), since the connection ends here and no reply can be read.
  unit.send({"/system/routerboard/print", "=x=" + std::string(0x10000 - 2, 'x')});
  EXPECT_TRUE(unit.closed_by_service());
  EXPECT_TRUE(eventually_logged(log_, "word of 65537 bytes"));
}

TEST_F(Api, SplitAndCoalescedReadsGiveTheSameRequests) {
  Client unit = Client::loopback();
  // One byte per segment.
  const std::string login = encode({"/login", std::string("=name=") + USER, std::string("=password=") + PASSWORD});
  for (const char c : login) {
    unit.send_raw(std::string(1, c));
    // The pause gives the service time to read each byte by itself, so that its parser has to
    // carry a half-read length or word from one read to the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(unit.read_reply(), (Sentences{{"!done"}}));
  // Three requests in one segment, answered in order.
  unit.send_raw(encode({"/system/scheduler/add", ".tag=1"}) + encode({"/system/routerboard/print", ".tag=2"}) +
                encode({"/ip/hotspot/active/print", ".tag=3"}));
  // The three replies are read one by one. Their tags show that each belongs to its own request
  // and that the order of sending is kept.
  EXPECT_EQ(unit.read_reply(), (Sentences{{"!done", "=ret=*0", ".tag=1"}}));
  EXPECT_EQ(unit.read_reply(), (Sentences{{"!re", "=routerboard=false", ".tag=2"}, {"!done", ".tag=2"}}));
  EXPECT_EQ(unit.read_reply(), (Sentences{{"!done", ".tag=3"}}));
}

TEST_F(Api, ControlBytesAndCutSentencesEndTheConnectionQuietly) {
  // The 0x06 in front of "/login" is its length. In the third case 0x0A announces ten bytes and
  // only the four of "=nam" follow, so the word stays incomplete; the fourth is a complete word
  // without the zero byte that ends a sentence.
  const std::string cases[] = {
      byte(0xF8),                          // a RouterOS control byte
      byte(0xF1) + "\x06/login",           // none of 0xF1..0xFF is a length
      "\x06/login" + byte(0x0A) + "=nam",  // closed in the middle of a word
      "\x06/login",                        // closed before the terminator
  };
  // Counts the connections ended so far. It goes up before the wait, so each case has to add
  // exactly one "closed" line to the log.
  std::size_t n = 0;
  for (const auto& bytes : cases) {
    Client unit = Client::loopback();
    unit.send_raw(bytes);
    // The first two cases are invalid as they stand and the service closes by itself. The other
    // two could still be continued, so there the client has to hang up. The casts matter where
    // char is signed: bytes[0] is then negative and would never equal a plain 0xF8.
    if (bytes[0] == static_cast<char>(0xF8) || bytes[0] == static_cast<char>(0xF1))
      EXPECT_TRUE(unit.closed_by_service()) << n;
    else
      unit.close_now();
    ++n;
    EXPECT_TRUE(eventually([&] {
      return testkit::occurrences(log_.text(), "INFO api: closed 127.0.0.1 (vlan=10)") == n;
    })) << n;
  }
  // Waits until the last connection is gone, so that the checks below for absent lines do not run
  // while one is still being closed.
  EXPECT_TRUE(eventually([&] { return active_connections() == 0; }));
  EXPECT_FALSE(log_.contains("read error")) << log_.text();
  EXPECT_FALSE(log_.contains("ERROR")) << log_.text();
}

TEST_F(Api, AnEmptySentenceGetsNoReply) {
  Client unit = Client::loopback();
  // Each zero byte is a sentence without words, so this sends two. A reply to either would arrive
  // ahead of the tagged one and make the next comparison fail.
  unit.send_raw(byte(0x00) + byte(0x00));
  EXPECT_EQ(unit.call({"/system/routerboard/print", ".tag=x"}),
            (Sentences{{"!trap", "=message=not logged in", ".tag=x"}, {"!done", ".tag=x"}}));
}

// ---- Segments and the unit's address -------------------------------------------

TEST_F(Api, TheSegmentComesFromTheAddressTheConnectionArrivedOn) {
  add_unit(23, /*registered=*/false);
  {
    // Both clients live only in this block, so their connections are closed before the "closed"
    // lines are awaited.
    Client unit = unit_client(23);
    ASSERT_TRUE(unit.login());
    Client box = Client::loopback();
    ASSERT_TRUE(box.login());
  }
  EXPECT_TRUE(eventually_logged(log_, "INFO api: closed 10.0.23.50 (vlan=23)"));
  EXPECT_TRUE(eventually_logged(log_, "INFO api: closed 127.0.0.1 (vlan=10)"));
  const auto lines = log_.lines();
  // Gives the index of a line, or lines.size() when it is absent. "Less than size" therefore means
  // that the line was logged.
  const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  EXPECT_LT(at("INFO api: connect 10.0.23.50 on vlan 23 (gw 10.0.23.1)"), static_cast<long>(lines.size()));
  // Checks that the loopback line comes before its connect line. A missing connect line would
  // count as size and pass here, which is why its presence is checked separately below.
  EXPECT_LT(at("INFO api: loopback connection -> server vendo (vlan 10)"),
            at("INFO api: connect 127.0.0.1 on vlan 10 (gw 127.0.0.1)"));
  EXPECT_LT(at("INFO api: connect 127.0.0.1 on vlan 10 (gw 127.0.0.1)"), static_cast<long>(lines.size()));
}

TEST_F(Api, TheBoxLanAddressIsTheServerSegmentAndTheWanIsRefused) {
  testkit::make_peer_netns("lan");
  // A veth pair has one end in the box and the other in the namespace, so connections arrive on a
  // real interface with a source address other than the box's own.
  testkit::add_veth("eth1", "lan0", "lan");
  testkit::set_address("eth1", "10.0.10.1/24");
  testkit::run_in_netns("lan", {"ip", "addr", "add", "10.0.10.20/24", "dev", "lan0"});
  testkit::run_in_netns("lan", {"ip", "link", "set", "lan0", "up"});
  testkit::make_peer_netns("wan");
  testkit::add_veth("eth0", "wan0", "wan");
  testkit::set_address("eth0", "192.168.77.1/24");
  testkit::run_in_netns("wan", {"ip", "addr", "add", "192.168.77.2/24", "dev", "wan0"});
  testkit::run_in_netns("wan", {"ip", "link", "set", "wan0", "up"});

  Client lan = Client::from_netns("lan", "10.0.10.1");
  EXPECT_TRUE(lan.login());
  EXPECT_TRUE(eventually_logged(log_, "INFO api: connect 10.0.10.20 on vlan 10 (gw 10.0.10.1)"));

  Client wan = Client::from_netns("wan", "192.168.77.1");
  EXPECT_TRUE(wan.closed_by_service());
  EXPECT_TRUE(eventually_logged(log_, "WARNING api: REJECT 192.168.77.2 -> local 192.168.77.1 has no sub-vendo VLAN"));
  // A connection refused for its address gets the REJECT line only. The "closed" line belongs to
  // connections that were given a segment.
  EXPECT_FALSE(log_.contains("closed 192.168.77.2"));
}

TEST_F(Api, APppoeSubscriberIsNoSegment) {
  add_unit(11);
  // A subscriber's link as the PPPoE server makes it: the box 10.0.100.1,
  // the subscriber 10.0.100.5 (the default PPPoE subnet).
  testkit::make_peer_netns("sub");
  testkit::add_veth("ppp0", "sub0", "sub");
  testkit::set_address("ppp0", "10.0.100.1/24");
  testkit::run_in_netns("sub", {"ip", "addr", "add", "10.0.100.5/24", "dev", "sub0"});
  testkit::run_in_netns("sub", {"ip", "link", "set", "sub0", "up"});
  testkit::run_in_netns("sub", {"ip", "route", "add", "default", "via", "10.0.100.1"});

  for (const std::string gateway : {"10.0.100.1", "10.0.11.1"}) {
    Client subscriber = Client::from_netns("sub", gateway);
    EXPECT_TRUE(subscriber.closed_by_service()) << gateway;
    EXPECT_TRUE(eventually_logged(log_, "WARNING api: REJECT 10.0.100.5 -> local " + gateway + " has no sub-vendo VLAN"));
  }
  EXPECT_FALSE(log_.contains("connect 10.0.100.5")) << log_.text();

  // With the PPPoE subnet elsewhere, 10.0.100.x is an ordinary segment.
  settings_store::set_value("pppoe_subnet", "10.0.120.0/24");
  // The same peer and the same gateway as in the first refusal above. The new setting applies to
  // the next connection, with no restart in between.
  Client unit = Client::from_netns("sub", "10.0.100.1");
  EXPECT_TRUE(unit.login());
  EXPECT_TRUE(eventually_logged(log_, "INFO api: connect 10.0.100.5 on vlan 100 (gw 10.0.100.1)"));
}

TEST_F(Api, TheUnitAddressIsRecordedAfterALoginFromInsideTheSegment) {
  add_unit(11);
  Client unit = unit_client(11);
  // The unit has connected and sent a request by now, but neither may record its address; only a
  // successful login does.
  EXPECT_EQ(unit.call({"/ip/hotspot/user/print"}), (Sentences{{"!trap", "=message=not logged in"}, {"!done"}}));
  EXPECT_EQ(recorded_unit(11), std::nullopt) << "recorded before any login";
  EXPECT_EQ(unit.call({"/login", "=name=quillet", "=password=wrong"}).front().front(), "!trap");
  EXPECT_EQ(recorded_unit(11), std::nullopt) << "recorded after a failed login";
  ASSERT_TRUE(unit.login());
  EXPECT_EQ(recorded_unit(11), "10.0.11.50");

  // A device that reaches the segment's gateway from an address outside the
  // segment may log in, but is never taken for the segment's unit.
  remote_units::set_esp_ip(11, "10.0.11.50");
  // The second address sits on the unit's own link, so the stranger arrives on the right interface
  // and gateway and differs only in its source address.
  testkit::run_in_netns("unit11", {"ip", "addr", "add", "172.16.0.5/32", "dev", "u11"});
  ASSERT_EQ(command::run({"ip", "route", "add", "172.16.0.5/32", "dev", "eth0.11"}, std::chrono::seconds(5)).exit_code,
            0);
  Client stranger = Client::from_netns("unit11", "10.0.11.1", "172.16.0.5");
  EXPECT_TRUE(stranger.login());
  EXPECT_EQ(recorded_unit(11), "10.0.11.50");
}

// ---- Request loop ----------------------------------------------------------------

TEST_F(Api, EverySentenceOfAReplyCarriesTheTag) {
  Client unit = Client::loopback();
  EXPECT_EQ(unit.call({"/login", "=name=quillet", std::string("=password=") + PASSWORD, ".tag=7"}), (Sentences{{"!done", ".tag=7"}}));
  EXPECT_EQ(unit.call({"/system/routerboard/print", ".tag=7"}),
            (Sentences{{"!re", "=routerboard=false", ".tag=7"}, {"!done", ".tag=7"}}));
  // A tag lasts for one request. This one has none, so its reply has none, although the requests
  // before it on this connection were tagged.
  EXPECT_EQ(unit.call({"/system/routerboard/print"}), (Sentences{{"!re", "=routerboard=false"}, {"!done"}}));
}

TEST_F(Api, QuitEndsALoggedInConnectionOnly) {
  for (const std::string command : {"/quit", "/cancel"}) {
    Client unit = Client::loopback();
    EXPECT_EQ(unit.call({command}), (Sentences{{"!trap", "=message=not logged in"}, {"!done"}}));
    // Passes only if nothing happens, so it always waits the full time; hence the short 200 ms.
    EXPECT_FALSE(unit.closed_by_service(std::chrono::milliseconds(200))) << "closed before the login";
    ASSERT_TRUE(unit.login());
    EXPECT_EQ(unit.call({command, ".tag=q"}), (Sentences{{"!done", ".tag=q"}}));
    EXPECT_TRUE(unit.closed_by_service()) << command;
  }
  EXPECT_TRUE(eventually_logged(log_, "INFO api: closed 127.0.0.1 (vlan=10)"));
}

TEST_F(Api, AFailingCommandIsAnInternalErrorAndTheConnectionGoesOn) {
  Client unit = Client::loopback();
  ASSERT_TRUE(unit.login());
  {
    // The connection ends with the block, before the request is sent. The table is really gone, so
    // the print command fails inside the service with an error from the database.
    auto conn = db::open_db(false);
    conn->execute("DROP TABLE client_grants");
    conn->commit();
  }
  EXPECT_EQ(unit.call({"/ip/hotspot/user/print", ".tag=5"}),
            (Sentences{{"!trap", "=message=internal error", ".tag=5"}, {"!done", ".tag=5"}}));
  EXPECT_TRUE(eventually_logged(log_, "ERROR api: dispatch error for '/ip/hotspot/user/print': no such table"));
  // This command has a fixed reply that does not need the dropped table, so it shows that the loop
  // survived the failure.
  EXPECT_EQ(unit.call({"/system/routerboard/print"}), (Sentences{{"!re", "=routerboard=false"}, {"!done"}}));
}

// ---- Connection limits -------------------------------------------------------------

// "127.0.1.<n>": a peer address of its own on the loopback.
std::string peer_address(int n) { return "127.0.1." + std::to_string(n); }

TEST_F(Api, ConnectionsPastTheLimitAreClosedAtAccept) {
  // 64 logged-in units, four per address.
  std::vector<Client> open;
  for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i) {
    open.push_back(Client::loopback_from(peer_address(static_cast<int>(i / MAX_PER_PEER) + 1)));
    ASSERT_TRUE(open.back().login()) << i;
  }
  // An address that holds no connection yet, so only the total can be the reason for the close.
  Client extra = Client::loopback_from(peer_address(100));
  EXPECT_TRUE(extra.closed_by_service());
  EXPECT_TRUE(eventually_logged(log_, "WARNING api: 64 connections open, closing 127.0.1.100"));
  open.pop_back();
  // The service notices the hang-up a little later. Connecting before it has given the place back
  // could be refused as one too many.
  EXPECT_TRUE(eventually([&] { return active_connections() < MAX_CONNECTIONS; }));
  Client next = Client::loopback_from(peer_address(100));
  EXPECT_TRUE(next.login());
}

TEST_F(Api, OneAddressHoldsAtMostFourConnectionsWithOneWarningAMinute) {
  std::chrono::nanoseconds now{std::chrono::hours(1)};
  // The source reads now by reference, so adding to now below moves the time the service sees.
  clock::set_monotonic_source([&] { return now; });
  const std::string warning = "WARNING api: 127.0.1.1 has 4 connections open, closing another";
  std::vector<Client> held;
  for (std::size_t i = 0; i < MAX_PER_PEER; ++i) {
    held.push_back(Client::loopback_from(peer_address(1)));
    // Waiting for a reply proves that the connection is accepted and counted before the next one
    // is opened. Without a login it gets a trap, and that also ends in "!done".
    ASSERT_EQ(held.back().call({"/system/routerboard/print"}).back(), Words{"!done"}) << i;
  }
  // Three refusals at the same clock time, of which only the first may log the warning.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Client::loopback_from(peer_address(1)).closed_by_service()) << i;
  EXPECT_TRUE(eventually_logged(log_, warning));
  EXPECT_TRUE(Client::loopback_from(peer_address(2)).login()) << "another address is served";

  // Exactly 60 seconds is enough for the next refusal to be logged again, which makes the second
  // warning.
  now += std::chrono::seconds(60);
  EXPECT_TRUE(Client::loopback_from(peer_address(1)).closed_by_service());
  EXPECT_TRUE(eventually([&] { return testkit::occurrences(log_.text(), warning) == 2; })) << log_.text();

  held.pop_back();
  // MAX_PER_PEER - 1 is three: the one popped here is gone, and so is the brief login from
  // 127.0.1.2. Only then is there surely a free place for 127.0.1.1.
  EXPECT_TRUE(eventually([&] { return active_connections() == MAX_PER_PEER - 1; }));
  EXPECT_TRUE(Client::loopback_from(peer_address(1)).login()) << "a place given back";
  EXPECT_EQ(testkit::occurrences(log_.text(), warning), 2u) << log_.text();
  // The source refers to the local now, so it has to be removed before the test returns.
  clock::set_monotonic_source({});
}

TEST_F(Api, ConnectionsWaitingForALoginTakeAtMostSixteenPlaces) {
  std::vector<Client> waiting;
  for (std::size_t i = 0; i < MAX_WAITING_FOR_LOGIN; ++i) {
    // Sixteen connections over four addresses, four on each, so the limit per address is met but
    // not exceeded. The trap shows that each one is accepted and still waiting.
    waiting.push_back(Client::loopback_from(peer_address(static_cast<int>(i / MAX_PER_PEER) + 1)));
    ASSERT_EQ(waiting.back().call({"/system/routerboard/print"}).front(), (Words{"!trap", "=message=not logged in"}));
  }
  // This address holds nothing and only 16 connections are open in all, so neither of the other
  // two limits can be what refuses it.
  EXPECT_TRUE(Client::loopback_from(peer_address(50)).closed_by_service());
  EXPECT_TRUE(eventually_logged(log_, "WARNING api: 16 connections waiting for a login, closing 127.0.1.50"));
  // A login leaves the waiting share at once.
  ASSERT_TRUE(waiting.front().login());
  Client next = Client::loopback_from(peer_address(50));
  EXPECT_TRUE(next.login());
}

TEST_F(Api, ALoginMustComeWithinTenSecondsOfTheAcceptWhateverIsSent) {
  // Opened before the holder, so it is older than ten seconds when the holder is closed. Its login
  // is what exempts it from the deadline.
  Client unit = Client::loopback_from(peer_address(1));
  ASSERT_TRUE(unit.login());
  // One empty sentence at a time: no reply, and no more time.
  Client holder = Client::loopback_from(peer_address(2));
  // This test runs on the real clock. Each round sends one byte and then watches for up to 500 ms,
  // so the connection is never quiet for long; a limit on idle time alone would not end it.
  const bool closed = testkit::wait_until([&] {
    try {
      holder.send_raw(std::string(1, '\0'));
    } catch (const std::exception&) {
      // The service may close between two rounds, in which case the send fails. That counts as
      // closed as well.
      return true;
    }
    return holder.closed_by_service(std::chrono::milliseconds(500));
  });
  EXPECT_TRUE(closed);
  EXPECT_TRUE(eventually_logged(log_, "INFO api: no login within 10s, closing 127.0.1.2 (vlan=10)")) << log_.text();
  EXPECT_TRUE(eventually_logged(log_, "INFO api: closed 127.0.1.2 (vlan=10)"));
  EXPECT_EQ(unit.call({"/system/routerboard/print"}).back(), Words{"!done"}) << "a logged-in unit stays";
}

// An address a unit has logged in from always finds a waiting place, however
// many customer addresses hold what they can of the rest; an address no unit
// has used finds none while they hold it.
TEST_F(Api, AnAddressAUnitLoggedInFromAlwaysFindsAWaitingPlace) {
  const std::string unit = peer_address(200);
  // This connection ends at once. What matters later is that the service remembers the address
  // after it is gone.
  ASSERT_TRUE(Client::loopback_from(unit).login());
  std::vector<Client> held;
  // 16 addresses with 4 attempts each make 64 attempts for 16 places. The first 16 are held; for
  // the rest call() throws and c is dropped without being kept.
  for (int customer = 1; customer <= 16; ++customer)
    for (std::size_t i = 0; i < MAX_PER_PEER; ++i) {
      Client c = Client::loopback_from(peer_address(customer));
      try {
        EXPECT_EQ(c.call({"/system/routerboard/print"}).front(), (Words{"!trap", "=message=not logged in"}));
        held.push_back(std::move(c));
      } catch (const std::runtime_error&) {
        // closed at accept: the waiting share is full
      }
    }
  ASSERT_EQ(held.size(), MAX_WAITING_FOR_LOGIN);
  EXPECT_TRUE(Client::loopback_from(peer_address(100)).closed_by_service()) << "an unknown address";
  // Several rounds show that the place is not used up by connecting, waiting or logging in.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Its waiting connections take none of the shared places, up to its own
    // few at once.
    std::vector<Client> tries;
    for (std::size_t i = 0; i < MAX_PER_PEER; ++i) {
      tries.push_back(Client::loopback_from(unit));
      EXPECT_EQ(tries.back().call({"/system/routerboard/print"}).front(), (Words{"!trap", "=message=not logged in"}))
          << attempt;
    }
    // Only the last of the four logs in, while the other three are still waiting from the same
    // address.
    EXPECT_TRUE(tries.back().login()) << attempt;
    tries.clear();
    // All four must be gone before the next round, or the unit's address would run into its own
    // limit of four.
    EXPECT_TRUE(eventually([&] { return active_connections() == held.size(); }));
  }
  EXPECT_TRUE(Client::loopback_from(peer_address(100)).closed_by_service()) << "still full for the others";
}

// A unit is known by its address together with the MAC it logged in from:
// the same address from another device waits in the full share like anyone.
TEST_F(Api, TheUnitsAddressFromAnotherMacFindsNoReservedPlace) {
  add_unit(11);
  ASSERT_TRUE(unit_client(11).login());
  std::vector<Client> held;
  for (int customer = 1; customer <= 4; ++customer)
    for (std::size_t i = 0; i < MAX_PER_PEER; ++i) {
      // Four addresses with four connections each fill the 16 waiting places exactly, so a further
      // connection gets in only through a reserved place.
      held.push_back(Client::loopback_from(peer_address(customer)));
      held.back().call({"/system/routerboard/print"});
    }
  ASSERT_TRUE(eventually([&] { return active_connections() == MAX_WAITING_FOR_LOGIN; }));
  // Changes the MAC at the unit's end and then flushes the box's neighbour entries for the link.
  // Without the flush the box could still have the old MAC for 10.0.11.50.
  const auto device_mac = [](const std::string& mac) {
    testkit::run_in_netns("unit11", {"ip", "link", "set", "u11", "address", mac});
    command::run({"/usr/sbin/ip", "neigh", "flush", "dev", "eth0.11"}, std::chrono::seconds(5));
  };
  // Read before the change, since the last step has to restore exactly this MAC. A failed lookup
  // becomes an empty string and stops the test on the next line.
  const std::string unit_mac = fw_rules::lookup_mac_for_ip("10.0.11.50", "eth0.11").value_or("");
  ASSERT_FALSE(unit_mac.empty());
  device_mac("02:00:00:00:99:99");
  EXPECT_TRUE(unit_client(11).closed_by_service()) << "another device at the unit's address";
  device_mac(unit_mac);
  // The attempt from the other device did not take over the reserved place: with the old MAC back,
  // the unit gets in although the share is still full.
  EXPECT_TRUE(unit_client(11).login()) << "the unit itself";
}

// A client that sends requests and never reads their replies is closed at
// the login deadline, even when the service is blocked sending to it.
TEST_F(Api, AClientThatNeverReadsLosesItsPlaceAtTheLoginDeadline) {
  // A plain socket instead of Client, because this test needs its own buffer size and must leave
  // every reply unread.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  // Set before connect(), as the receive buffer limits the window that TCP offers from the start.
  // A small one makes the service's sends block early.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, peer_address(2).c_str(), &from.sin_addr);
  to.sin_port = htons(PORT);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port stays 0, so the kernel picks one. The fixed address is what the log lines below are
  // matched by.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Requests until neither side takes more (the service is then stuck
  // sending replies that nobody reads) or the service closes.
  std::string requests;
  for (int i = 0; i < 1000; ++i) requests += encode({"/system/routerboard/print"});
  std::string pending;
  for (;;) {
    if (pending.empty()) pending = requests;
    pollfd p{fd, POLLOUT, 0};
    // No room for two seconds means that both directions are full. The loop then stops and leaves
    // the connection open and unread.
    if (::poll(&p, 1, 2000) <= 0) break;
    // MSG_NOSIGNAL turns a close by the service into an error return, where SIGPIPE would end the
    // whole test program. MSG_DONTWAIT lets a send take only part of the data instead of blocking.
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    // Keeps the unsent rest, so the next send goes on in the middle of a word if need be and the
    // stream stays well formed.
    pending.erase(0, static_cast<std::size_t>(n));
  }
  // Waits for the "closed" line first; the line about the deadline is expected to be in the log by
  // then and is checked without a further wait.
  EXPECT_TRUE(testkit::wait_until([&] { return log_.contains("INFO api: closed 127.0.1.2 (vlan=10)"); }))
      << log_.text();
  EXPECT_TRUE(log_.contains("INFO api: no login within 10s, closing 127.0.1.2 (vlan=10)")) << log_.text();
  EXPECT_FALSE(log_.contains("write error")) << log_.text();
  EXPECT_TRUE(eventually([&] { return active_connections() == 0; }));
  ::close(fd);
}

TEST_F(Api, FiveFailedLoginsWithinAMinuteRefuseTheAddressForAMinute) {
  std::chrono::nanoseconds now{std::chrono::hours(1)};
  clock::set_monotonic_source([&] { return now; });
  const Sentences refused{{"!trap", "=message=cannot log in"}, {"!done"}};
  const Words right{"/login", std::string("=name=") + USER, std::string("=password=") + PASSWORD};

  // Failures further apart than a minute are never five.
  Client slow = Client::loopback_from(peer_address(1));
  // Four failures now and a fifth 61 seconds later. By then the first four are outside the minute,
  // so the right password is still accepted.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(slow.call({"/login", "=name=quillet", "=password=guess-a"}), refused);
  now += std::chrono::seconds(61);
  EXPECT_EQ(slow.call({"/login", "=name=quillet", "=password=guess-b"}), refused);
  EXPECT_EQ(slow.call(right), Sentences{{"!done"}});

  Client guesser = Client::loopback_from(peer_address(2));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(guesser.call({"/login", "=name=quillet", "=password=guess-" + std::to_string(i)}), refused);
  challenge_of(guesser.call({"/login"}));
  // The fifth failure uses the challenge form after four plain ones, so both forms count towards
  // the same limit.
  EXPECT_EQ(guesser.call({"/login", "=name=quillet", "=response=00" + std::string(32, '0')}), refused);
  const std::string warning = "WARNING api: 5 failed logins from 127.0.1.2 within 60s, refusing its logins for 60s";
  EXPECT_TRUE(eventually_logged(log_, warning));

  // Now the right password is refused too, on any connection from there.
  EXPECT_EQ(guesser.call(right), refused);
  Client again = Client::loopback_from(peer_address(2));
  EXPECT_EQ(again.call(right), refused);
  // Only logins are refused. The connection itself stays open and its requests are answered as
  // before any login.
  EXPECT_EQ(again.call({"/system/routerboard/print"}).front(), (Words{"!trap", "=message=not logged in"}));
  EXPECT_TRUE(Client::loopback_from(peer_address(3)).login()) << "another address";
  // At 59 seconds the address is still refused, at 60 it is let in. The refused attempts in
  // between did not prolong the minute.
  now += std::chrono::seconds(59);
  EXPECT_EQ(again.call(right), refused);
  now += std::chrono::seconds(1);
  EXPECT_EQ(again.call(right), Sentences{{"!done"}});

  EXPECT_EQ(testkit::occurrences(log_.text(), warning), 1u) << log_.text();
  // Every wrong password above contains "guess", so this one search shows that none of them was
  // logged.
  EXPECT_FALSE(log_.contains("guess")) << log_.text();
  EXPECT_FALSE(log_.contains(PASSWORD)) << log_.text();
  clock::set_monotonic_source({});
}

// ---- Login -------------------------------------------------------------------------

TEST_F(Api, ChallengeLoginAcceptsOneResponsePerChallengeIssuedHere) {
  Client unit = Client::loopback();
  const std::string first = challenge_of(unit.call({"/login"}));
  // 32 lower-case hex digits, which stand for 16 bytes.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string second = challenge_of(unit.call({"/login"}));
  EXPECT_NE(first, second);

  const Sentences refused{{"!trap", "=message=cannot log in"}, {"!done"}};
  // A response over the replaced challenge fails.
  EXPECT_EQ(unit.call({"/login", "=name=quillet", "=response=" + challenge_response(PASSWORD, first)}), refused);
  // That failure used up the current challenge too: its right answer now fails.
  EXPECT_EQ(unit.call({"/login", "=name=quillet", "=response=" + challenge_response(PASSWORD, second)}), refused);
  EXPECT_EQ(unit.call({"/system/routerboard/print"}).front(), (Words{"!trap", "=message=not logged in"}));

  const std::string third = challenge_of(unit.call({"/login"}));
  std::string upper = challenge_response(PASSWORD, third);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(unit.call({"/login", "=name=quillet", "=response=" + upper}), refused) << "case matters";
  // The refused upper-case response used up the third challenge, so a new one is needed before the
  // next attempt.
  const std::string fourth = challenge_of(unit.call({"/login"}));
  // The password attribute is ignored beside a response.
  EXPECT_EQ(
      unit.call({"/login", "=name=quillet", "=password=wrong", "=response=" + challenge_response(PASSWORD, fourth)}),
      (Sentences{{"!done"}}));
  EXPECT_EQ(unit.call({"/login", "=name=quillet", "=response=" + challenge_response(PASSWORD, fourth)}), refused)
      << "a challenge answers one response";
  EXPECT_EQ(unit.call({"/system/routerboard/print"}).front(), (Words{"!re", "=routerboard=false"}))
      << "a failed login keeps the connection logged in";
  EXPECT_TRUE(eventually_logged(log_, "INFO api: login ok [challenge] vlan=10 user=quillet"));
  EXPECT_TRUE(eventually_logged(log_, "WARNING api: login FAILED [challenge] vlan=10 user=quillet"));
}

TEST_F(Api, AResponseWithoutAChallengeOnThisConnectionFails) {
  Client other = Client::loopback();
  const std::string issued_elsewhere = challenge_of(other.call({"/login"}));
  Client unit = Client::loopback();
  // Both use the right password, so only the challenge can be at fault. This connection never
  // asked for one, and the second response answers a challenge that belongs to another connection,
  // still open.
  for (const auto& response : {challenge_response(PASSWORD, ""), challenge_response(PASSWORD, issued_elsewhere)})
    EXPECT_EQ(unit.call({"/login", "=name=quillet", "=response=" + response}),
              (Sentences{{"!trap", "=message=cannot log in"}, {"!done"}}));
}

TEST_F(Api, PlainLoginComparesNameAndPasswordExactly) {
  // One login attempt, whether it is accepted, and the line it must leave in the log. The last
  // case sends no name, which is logged as an empty user.
  struct Case {
    Words request;
    bool ok;
    std::string log_line;
  };
  const Case cases[] = {
      {{"/login", "=name=quillet", std::string("=password=") + PASSWORD}, true, "INFO api: login ok [plain] vlan=10 user=quillet"},
      {{"/login/", "=name=quillet", std::string("=password=") + PASSWORD}, true, "INFO api: login ok [plain] vlan=10 user=quillet"},
      {{"/login", "=name=Quillet", std::string("=password=") + PASSWORD},
       false,
       "WARNING api: login FAILED [plain] vlan=10 user=Quillet"},
      {{"/login", "=name=quillet", "=password=Unit-pass-7"},
       false,
       "WARNING api: login FAILED [plain] vlan=10 user=quillet"},
      {{"/login", std::string("=password=") + PASSWORD + "x"}, false, "WARNING api: login FAILED [plain] vlan=10 user="},
  };
  for (const auto& c : cases) {
    // A new capture for each case, made before the client connects. Some cases expect the same
    // line, and a shared log would let an earlier login satisfy a later check.
    testkit::LogCapture log;
    Client unit = Client::loopback();
    EXPECT_EQ(unit.call(c.request) == Sentences{{"!done"}}, c.ok) << c.log_line;
    EXPECT_TRUE(eventually_logged(log, c.log_line)) << log.text();
    EXPECT_FALSE(log.contains(PASSWORD)) << "the password reached the log";
  }
  // An empty password setting lets the name alone in; a changed password
  // applies at the next login.
  settings_store::set_value("rosapi_pass", "");
  Client unit = Client::loopback();
  EXPECT_EQ(unit.call({"/login", "=name=quillet"}), (Sentences{{"!done"}}));
  settings_store::set_value("rosapi_pass", "n3w-pass");
  // Changing the password does not end a session that is already logged in.
  EXPECT_EQ(unit.call({"/system/routerboard/print"}).front().front(), "!re");
  EXPECT_EQ(Client::loopback().call({"/login", "=name=quillet", "=password=n3w-pass"}), (Sentences{{"!done"}}));
}

// ---- Fixed commands ---------------------------------------------------------------------

TEST_F(Api, HousekeepingCommandsGetTheirFixedReplies) {
  Client unit = Client::loopback();
  ASSERT_TRUE(unit.login());
  // Each request is compared with its full reply. The resource request asks for the version only
  // and still gets the board name, as this reply does not follow the property list. Trailing
  // slashes do not keep "/ip/hotspot/user/print//" from being recognised.
  const std::pair<Words, Sentences> cases[] = {
      {{"/system/scheduler/print"}, {{"!done"}}},
      {{"/system/scheduler/add", "=name=x", "=interval=1m"}, {{"!done", "=ret=*0"}}},
      {{"/system/scheduler/remove", "=.id=*0"}, {{"!done"}}},
      {{"/system/routerboard/print"}, {{"!re", "=routerboard=false"}, {"!done"}}},
      {{"/system/resource/print", "=.proplist=version"},
       {{"!re", "=board-name=Quillet SBC", std::string("=version=") + SBC_VERSION}, {"!done"}}},
      {{"/ip/hotspot/active/print"}, {{"!done"}}},
      {{"/ip/hotspot/active/remove", "=.id=*1"}, {{"!done"}}},
      {{"/ip/hotspot/user/print//"}, {{"!done"}}},
      {{"/interface/print"}, {{"!done"}}},
      {{"/"}, {{"!done"}}},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(unit.call(request), reply) << request[0];
  EXPECT_TRUE(eventually_logged(log_, "WARNING api: unknown command '/interface/print' (vlan=10) -> empty !done"));
  EXPECT_TRUE(eventually_logged(log_, "WARNING api: unknown command '/' (vlan=10) -> empty !done"));
  // The tab is sent as a real byte and logged as a backslash and a "t", so a client's control
  // characters do not reach the log raw. The command appears as sent, with its trailing slash.
  unit.call({"/bad\tname/"});
  EXPECT_TRUE(eventually_logged(log_, "WARNING api: unknown command '/bad\\tname/' (vlan=10) -> empty !done"));
}

}  // namespace
}  // namespace quillet::quillet_api::testing

namespace quillet::quillet_api::testing {
namespace {

// An independent client, in Python, speaks to the service from a unit's
// segment: both login forms, tags, queries and property lists.
TEST_F(Api, AStandardRouterOsClientRunsAUnitSession) {
  add_unit(11);
  // Runs inside the unit's namespace, so the connection arrives from the segment of vlan 11. The
  // 30 seconds keep a client that hangs from blocking the test run.
  const auto r = command::run({"ip", "netns", "exec", "unit11", "/usr/bin/python3",
                               testkit::source_path(QUILLET_API_PYTHON_CLIENT), "10.0.11.1", USER, PASSWORD},
                              std::chrono::seconds(30));
  EXPECT_TRUE(r.ok()) << r.out << r.err;
  // The whole output has to match, so any extra line from the script fails the test even if it
  // exits with success.
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_TRUE(eventually_logged(log_, "INFO api: login ok [challenge] vlan=11 user=quillet"));
  EXPECT_TRUE(eventually_logged(log_, "INFO api: login ok [plain] vlan=11 user=quillet"));
}

}  // namespace
}  // namespace quillet::quillet_api::testing
