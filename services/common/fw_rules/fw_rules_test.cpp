/*
 * Runs the firewall operations against real nft and kernel state, then compares what nft lists,
 * what was logged and which commands were run. State is built with load() and nft() and read back
 * with helpers such as set_members() and chain_rules(), which reach the tool without the wrapper
 * under test. Where a refusal or a missing tool is wanted, fake_tool() or hide_sbin() takes the
 * place of /usr/sbin/nft; after that the helpers have no real tool either, so set-up and readings
 * through them come first. A LogCapture sees only what is logged while it lives, so it is created
 * after the set-up whose lines must not count.
 */
#include "fw_rules/fw_rules.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "fw_rules/netlink_dump.h"
#include "fw_rules/rule_handles.h"
#include "fw_rules/test_flows.h"
#include "fw_rules/test_seams.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/command.h"
#include "platform/text.h"
#include "running_program.h"
#include "sandbox.h"

namespace quillet::fw_rules {
namespace {

using testkit::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The table as the rule file declares it, reduced to what these operations touch.
const char* BASE_TABLE = R"(flush ruleset
table inet quillet {
    set authorized_macs {
        type ether_addr
        flags timeout
    }
    set vendo_bypass {
        type ipv4_addr . ether_addr
    }
    set walled_garden {
        type ipv4_addr
        flags timeout
    }
    chain input {
        type filter hook input priority filter; policy accept;
        iifname "eth0" tcp dport { 80, 8080, 8728 } drop
    }
}
)";

// Goes straight to command::run instead of _run_nft, so set-up and readings do not depend on the
// wrapper being tested. A refusal throws a plain std::runtime_error, which error_of() does not
// catch: a broken set-up fails the test instead of passing for an expected firewall error.
std::string nft(const std::vector<std::string>& args) {
  command::Argv argv{"/usr/sbin/nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = command::run(argv, std::chrono::seconds(5));
  if (!r.ok()) throw std::runtime_error("nft failed: " + r.err + r.error);
  return r.out;
}

// nft applies the whole file as one transaction. The stream is a temporary that ends with its
// statement, so the text is written out and closed before nft opens the path. Text without "flush
// ruleset", as crowded_table() passes, adds to what is already loaded.
void load(const std::string& ruleset) {
  const std::string path = testkit::scratch_dir() + "/rules.nft";
  std::ofstream(path) << ruleset;
  nft({"-f", path});
}

// Keeps the order of the text, so for a chain listing the result is in rule order and ElementsAre
// checks positions too. Lines are stripped so that expected strings need not carry nft's
// indentation.
std::vector<std::string> lines_with(const std::string& text, const std::string& fragment) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(fragment) != std::string::npos) out.push_back(text::strip(line));
  return out;
}

// Log lines other than the wrapper's per-command debug line.
std::vector<std::string> own_lines(const LogCapture& log) {
  std::vector<std::string> out;
  // rfind with position 0 can match only at the start of the line, so a message that merely quotes
  // "DEBUG nft: " further on still counts as its own line.
  for (const auto& l : log.lines())
    if (l.rfind("DEBUG nft: ", 0) != 0) out.push_back(l);
  return out;
}

// The counterpart of own_lines(): keeps just the wrapper's lines and cuts the 11 characters of
// "DEBUG nft: ", so "DEBUG nft: /usr/sbin/nft list tables" gives "/usr/sbin/nft list tables". An
// empty result shows that the wrapper was not asked to run anything.
std::vector<std::string> nft_commands(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.rfind("DEBUG nft: ", 0) == 0) out.push_back(l.substr(11));
  return out;
}

// nft leaves "elem" out of the JSON for an empty set, hence the test for it, and writes a plain
// element as a string but one with a time-out as an object holding "val". The result is sorted
// because a set's listing order is not to be relied on. A set that does not exist makes nft()
// throw.
std::vector<std::string> set_members(const std::string& set) {
  auto doc = nlohmann::json::parse(nft({"--json", "list", "set", "inet", "quillet", set}));
  std::vector<std::string> out;
  for (const auto& entry : doc["nftables"])
    if (entry.contains("set") && entry["set"].contains("elem"))
      for (const auto& e : entry["set"]["elem"]) out.push_back(e.is_string() ? e.get<std::string>() : e["elem"]["val"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

// Turns the message of an FwRulesError into a value that can be compared. Any other exception
// passes through and fails the test, and a call that raises nothing gives "(no error)", which
// matches none of the expected messages.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const FwRulesError& e) {
    return e.what();
  }
  return "(no error)";
}

// ---------------------------------------------------------------- wrapper

TEST(NftWrapper, NormalizeMacTrimsAndLowerCases) {
  EXPECT_EQ(_normalize_mac(" AA:BB:CC:DD:EE:0F\n"), "aa:bb:cc:dd:ee:0f");
  // The message quotes the text after trimming and lower-casing, not as it was passed in, so
  // cleaning comes before the check.
  EXPECT_EQ(error_of([] { _normalize_mac(" AA-BB-CC-DD-EE-FF "); }), "invalid MAC address: 'aa-bb-cc-dd-ee-ff'");
  EXPECT_EQ(error_of([] { _normalize_mac(""); }), "invalid MAC address: ''");
  // Each of these misses the form in one way: no separators, a group of one digit, five groups, a
  // digit that is not hexadecimal, and dots for colons.
  for (const char* bad : {"aabbccddeeff", "a:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:fg", "aa.bb.cc.dd.ee.ff"})
    EXPECT_THROW(_normalize_mac(bad), FwRulesError) << bad;
}

TEST(NftWrapper, PatternsMatchTheWholeText) {
  struct Case {
    const std::regex& re;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {IPV4_LITE_RE, "10.0.10.1", true},       {IPV4_LITE_RE, "999.999.999.999", true},
      {IPV4_LITE_RE, "010.000.010.001", true}, {IPV4_LITE_RE, "10.0.10.1 ", false},
      {IPV4_LITE_RE, "10.0.10.1\n", false},    {IPV4_LITE_RE, "10.0.10", false},
      {IPV4_LITE_RE, "1.2.3.4.5", false},      {IFACE_RE, "eth0.254", true},
      {IFACE_RE, "ppp0", true},                {IFACE_RE, std::string(15, 'a'), true},
      {IFACE_RE, std::string(16, 'a'), false}, {IFACE_RE, "", false},
      {IFACE_RE, "eth 1", false},              {IFACE_RE, "eth1;x", false},
      {MAC_RE, "aa:bb:cc:dd:ee:ff", true},     {MAC_RE, "AA:bb:cc:dd:ee:ff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(std::regex_match(c.text, c.re), c.ok) << c.text;
}

TEST(NftWrapper, ReturnsOutputUnchangedAndLogsTheCommand) {
  load(BASE_TABLE);
  LogCapture log;
  // The load flushed the ruleset, so this is the one table and the output can be compared in full.
  // The closing newline has to be there, since the wrapper hands the output on as it came.
  EXPECT_EQ(_run_nft({"list", "tables"}), "table inet quillet\n");
  EXPECT_THAT(log.lines(), ElementsAre("DEBUG nft: /usr/sbin/nft list tables"));
}

TEST(NftWrapper, RealRefusalCarriesNftsOwnWords) {
  // No table is loaded, so nft refuses for real. Only the start is compared, because nft adds
  // lines that point at the place in the command; the last check shows that the closing newline
  // was cut.
  const std::string e = error_of([] { _run_nft({"list", "table", "inet", "quillet"}); });
  EXPECT_EQ(e.rfind("nft failed: Error: No such file or directory", 0), 0u) << e;
  EXPECT_NE(e.back(), '\n');
}

TEST(NftWrapper, FailureTextsFromErrorThenOutput) {
  struct Case {
    std::string script, expected;
  };
  // The error text comes from standard error when there is any, otherwise from standard output.
  // With neither, the bare prefix is left, its closing space included.
  const Case cases[] = {
      {"echo 'Error: No such file or directory' >&2; echo ignored; exit 1", "nft failed: Error: No such file or directory"},
      {"echo x; exit 2", "nft failed: x"},
      {"exit 1", "nft failed: "},
  };
  fw_test::fake_tool("/usr/sbin/nft", "case \"$1\" in a) " + cases[0].script + ";; b) " + cases[1].script + ";; *) " +
                                          cases[2].script + ";; esac");
  EXPECT_EQ(error_of([] { _run_nft({"a"}); }), cases[0].expected);
  EXPECT_EQ(error_of([] { _run_nft({"b"}); }), cases[1].expected);
  EXPECT_EQ(error_of([] { _run_nft({"c"}); }), cases[2].expected);
}

TEST(NftWrapper, TimesOutAndLeavesNoChild) {
  // exec puts sleep in the place of the script's shell, so the process that hangs is the very one
  // the wrapper started. With a shell in between, stopping the shell could leave the sleep running
  // as a separate process.
  fw_test::fake_tool("/usr/sbin/nft", "exec sleep 30");
  EXPECT_EQ(error_of([] { _run_nft({"list", "ruleset"}); }), "nft timed out");
  // No child of ours is left, running or unreaped.
  const std::string me = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  while (auto* d = readdir(proc)) {
    // The fields read are the pid, the command name, the state and the parent's pid. Directory
    // entries that are not processes yield no such fields, so the extraction fails and they are
    // passed over. A child that has ended but was not waited for still shows up here with its
    // parent.
    std::ifstream stat(std::string("/proc/") + d->d_name + "/stat");
    std::string pid, comm, state, ppid;
    if (stat >> pid >> comm >> state >> ppid) {
      EXPECT_NE(ppid, me) << "left behind: " << comm;
    }
  }
  closedir(proc);
}

TEST(NftWrapper, MissingToolIsNamed) {
  // With the directory hidden the message is the bare path and "not found", without the "nft
  // failed: " prefix, so a missing tool can be told from a refusal by nft.
  fw_test::hide_sbin();
  EXPECT_EQ(error_of([] { _run_nft({"list", "ruleset"}); }), "/usr/sbin/nft not found");
  EXPECT_EQ(error_of([] { _run_nft({"flush", "ruleset"}); }), "/usr/sbin/nft not found");
}

TEST(NftWrapper, ToolThatCannotStartIsNoFirewallError) {
  // The file exists but has no execute bit, so starting it fails with a permission error and not
  // with "not found". That has to surface as a general runtime error.
  fw_test::cover_tool("/usr/sbin/nft", "", 0644);
  // The FwRulesError handler stands before the one for std::runtime_error so that a firewall error
  // is caught by its own type first. FAIL() records the failure and returns from the test.
  try {
    _run_nft({"list", "ruleset"});
    FAIL() << "no error";
  } catch (const FwRulesError& e) {
    FAIL() << "reported as a firewall error: " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Permission denied"));
  }
}

// ---------------------------------------------------------------- authorized_macs

TEST(AuthorizedMacs, AddNormalisesAndListsWithTimeouts) {
  load(BASE_TABLE);
  LogCapture log;
  add_authorized_mac(" AA:BB:CC:DD:EE:FF ", 30);
  EXPECT_THAT(nft_commands(log), ElementsAre("/usr/sbin/nft add element inet quillet authorized_macs "
                                             "{ aa:bb:cc:dd:ee:ff timeout 30s }"));
  EXPECT_THAT(own_lines(log), ElementsAre("INFO authorized MAC aa:bb:cc:dd:ee:ff for 30 seconds"));

  // An element without a time-out is listed as a bare string.
  nft({"add", "element", "inet", "quillet", "authorized_macs", "{ 02:00:00:00:00:01 }"});
  const auto records = list_authorized_macs();
  ASSERT_EQ(records.size(), 2u);
  // The listing order of a set is not fixed, so the two records are told apart by whether they
  // have a time-out, not by position.
  const auto timed = std::find_if(records.begin(), records.end(), [](auto& r) { return r.timeout_s.has_value(); });
  ASSERT_NE(timed, records.end());
  EXPECT_EQ(timed->mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(timed->timeout_s, 30);
  ASSERT_TRUE(timed->expires_s.has_value());
  // The remaining time is already counting down when it is read, so it is checked as a range,
  // above 0 and at most the 30 seconds given.
  EXPECT_GT(*timed->expires_s, 0);
  EXPECT_LE(*timed->expires_s, 30);
  const auto bare = std::find_if(records.begin(), records.end(), [](auto& r) { return !r.timeout_s.has_value(); });
  ASSERT_NE(bare, records.end());
  EXPECT_EQ(bare->mac, "02:00:00:00:00:01");
  EXPECT_FALSE(bare->expires_s.has_value());
}

TEST(AuthorizedMacs, ChecksComeBeforeAnyCommand) {
  load(BASE_TABLE);
  LogCapture log;
  // Zero is refused like a negative number, and the message carries the value: -5 gives "timeout
  // must be positive, got -5". Add and refresh have to agree on this, so both are called with each
  // value.
  for (std::int64_t t : {0, -5}) {
    const std::string expected = "timeout must be positive, got " + std::to_string(t);
    EXPECT_EQ(error_of([t] { add_authorized_mac("aa:bb:cc:dd:ee:ff", t); }), expected);
    EXPECT_EQ(error_of([t] { refresh_authorized_mac("aa:bb:cc:dd:ee:ff", t); }), expected);
  }
  EXPECT_EQ(error_of([] { add_authorized_mac("aa-bb-cc-dd-ee-ff", 30); }), "invalid MAC address: 'aa-bb-cc-dd-ee-ff'");
  EXPECT_EQ(error_of([] { remove_authorized_mac("nonsense"); }), "invalid MAC address: 'nonsense'");
  EXPECT_EQ(error_of([] { refresh_authorized_mac("", 30); }), "invalid MAC address: ''");
  // Two separate proofs that nothing happened: the wrapper logged no command, and the set as nft
  // lists it is still empty.
  EXPECT_THAT(nft_commands(log), IsEmpty());
  EXPECT_THAT(set_members("authorized_macs"), IsEmpty());
}

TEST(AuthorizedMacs, RemovePresentAndAbsent) {
  load(BASE_TABLE);
  add_authorized_mac("aa:bb:cc:dd:ee:01", 30);
  add_authorized_mac("aa:bb:cc:dd:ee:02", 30);
  {
    LogCapture log;
    remove_authorized_mac("AA:BB:CC:DD:EE:01");
    EXPECT_THAT(own_lines(log), ElementsAre("INFO revoked MAC aa:bb:cc:dd:ee:01"));
  }
  EXPECT_THAT(set_members("authorized_macs"), ElementsAre("aa:bb:cc:dd:ee:02"));
  {
    LogCapture log;
    // The entry has just been removed. A second call must return normally with a debug line, so
    // that a caller can revoke a MAC without first asking whether it is there.
    remove_authorized_mac("aa:bb:cc:dd:ee:01");
    EXPECT_THAT(own_lines(log), ElementsAre("DEBUG MAC aa:bb:cc:dd:ee:01 not in set; remove is no-op"));
  }
}

// ---------------------------------------------------------------- forwarded connections

// A device's connections through the box end, from each address of its
// own; what is not its own, or goes to the box or the walled garden, stays.
// Asked and done without a tool.
TEST(ForwardedFlows, OnlyTheDevicesConnectionsThroughTheBoxEnd) {
  load(BASE_TABLE);
  nft({"add", "element", "inet", "quillet", "walled_garden", "{ 198.51.100.4 }"});
  testkit::add_veth("eth1", "c1");
  testkit::set_address("eth1", "10.0.10.1/24");
  testkit::add_veth("eth0", "w0");
  testkit::set_address("eth0", "10.99.0.1/24");
  const std::string DEVICE = "aa:bb:cc:00:00:05";
  testkit::plant_neighbour("10.0.10.5", DEVICE, "eth1", "reachable");
  testkit::plant_neighbour("10.0.10.6", DEVICE, "eth1", "stale");
  testkit::plant_neighbour("10.0.10.7", "aa:bb:cc:00:00:07", "eth1", "reachable");
  const std::string WAN = "10.99.0.1";
  const struct {
    const char* what;
    std::string src, dst, reply_src, reply_dst;
    bool ends;
  } flows[] = {
      {"from its address", "10.0.10.5", "203.0.113.7", "203.0.113.7", WAN, true},
      {"from a second address of its own", "10.0.10.6", "203.0.113.8", "203.0.113.8", WAN, true},
      {"from the address it paid at, unknown to the tables", "10.0.10.8", "203.0.113.7", "203.0.113.7", WAN, true},
      {"from another device's address", "10.0.10.7", "203.0.113.7", "203.0.113.7", WAN, false},
      {"to the box itself", "10.0.10.5", "10.0.10.1", "10.0.10.1", "10.0.10.5", false},
      {"redirected to the portal", "10.0.10.5", "203.0.113.9", "10.0.10.1", "10.0.10.5", false},
      {"to the walled garden", "10.0.10.5", "198.51.100.4", "198.51.100.4", WAN, false},
  };
  // Written as "source destination" and sorted, the form in which tracked() is compared below.
  std::vector<std::string> staying;
  for (const auto& flow : flows) {
    ASSERT_NO_THROW(fw_test::track(flow.src, flow.dst, flow.reply_src, flow.reply_dst));
    if (!flow.ends) staying.push_back(flow.src + " " + flow.dst);
  }
  std::sort(staying.begin(), staying.end());
  // Makes sure that all seven connections exist before any is ended. If one had not been created,
  // its absence later would look like a success.
  ASSERT_EQ(fw_test::tracked().size(), std::size(flows));

  fw_test::hide_sbin();
  {
    LogCapture log;
    EXPECT_EQ(end_forwarded_flows("AA:BB:CC:00:00:05", "10.0.10.8"), 3u);
    EXPECT_THAT(log.lines(), ElementsAre("INFO ended 3 forwarded connection(s) of aa:bb:cc:00:00:05"));
  }
  EXPECT_EQ(fw_test::tracked(), staying);
  // An address the tables give another device is not this device's.
  EXPECT_EQ(end_forwarded_flows(DEVICE, "10.0.10.7"), 0u);
  EXPECT_EQ(fw_test::tracked(), staying);
}

// Taking a device out of the set ends its connections through the box,
// whether or not it was still there.
TEST(ForwardedFlows, EndWhenTheDeviceLeavesTheSet) {
  load(BASE_TABLE);
  testkit::add_veth("eth1", "c1");
  testkit::set_address("eth1", "10.0.10.1/24");
  testkit::plant_neighbour("10.0.10.5", "aa:bb:cc:00:00:05", "eth1", "reachable");
  // The first pass removes the entry it added, so the second one finds the MAC absent from the set
  // and must end the connections just the same.
  for (const bool in_set : {true, false}) {
    SCOPED_TRACE(in_set ? "in the set" : "not in the set");
    if (in_set) add_authorized_mac("aa:bb:cc:00:00:05", 30);
    ASSERT_NO_THROW(fw_test::track("10.0.10.5", "203.0.113.7", "203.0.113.7", "10.99.0.1"));
    ASSERT_NO_THROW(fw_test::track("10.0.10.9", "203.0.113.7", "203.0.113.7", "10.99.0.1"));
    remove_authorized_mac("aa:bb:cc:00:00:05", "10.0.10.9");
    EXPECT_THAT(fw_test::tracked(), IsEmpty());
    EXPECT_THAT(set_members("authorized_macs"), IsEmpty());
  }
}

// The kernel is asked without nft: with the tool gone, the answer is the
// set's as nft lists it, for an entry present, removed, expired or never
// added, and for a set that is not loaded.
TEST(AuthorizedMacs, PresenceIsAskedOfTheKernelWithoutATool) {
  load(BASE_TABLE);
  add_authorized_mac("aa:bb:cc:dd:ee:01", 30);
  add_authorized_mac("aa:bb:cc:dd:ee:02", 30);
  add_authorized_mac("aa:bb:cc:dd:ee:03", 1);
  remove_authorized_mac("aa:bb:cc:dd:ee:02");
  // Waits for the one-second entry to expire, which leaves just the first MAC. This has to come
  // before the tool is hidden, because set_members() runs nft.
  ASSERT_TRUE(testkit::wait_until([] { return set_members("authorized_macs").size() == 1; }, std::chrono::seconds(10)));
  fw_test::hide_sbin();
  struct Case {
    const char* mac;
    // Optional, like the answer it is compared with: a result without a value matches neither true
    // nor false, so it fails the check.
    std::optional<bool> present;
  };
  for (const Case& c : {Case{" AA:BB:CC:DD:EE:01 ", true}, Case{"aa:bb:cc:dd:ee:02", false},
                        Case{"aa:bb:cc:dd:ee:03", false}, Case{"aa:bb:cc:dd:ee:04", false}}) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(authorized_mac_present(c.mac), c.present);
  }
  EXPECT_EQ(error_of([] { authorized_mac_present("aa-bb-cc-dd-ee-01"); }), "invalid MAC address: 'aa-bb-cc-dd-ee-01'");
}

// Every family's tables, each with its comment or none, read without a tool.
TEST(Tables, CommentsAreReadOfEveryFamily) {
  // With nothing loaded the answer is an empty map, not an error.
  EXPECT_EQ(table_comments(), (std::map<std::string, std::string>{}));
  // Two tables share the name quillet, so the family has to be part of the key or one would
  // overwrite the other. One comment is long, to show that it comes back whole, and the last table
  // has none, which must give an empty string and still an entry.
  load("table inet quillet {\n    comment \"quillet rules 0123abcd\"\n}\n"
       "table arp quillet {\n    comment \"a longer comment: "
       "0123456789012345678901234567890123456789012345678901234567890123456789\"\n}\n"
       "table ip other {\n}\n");
  fw_test::hide_sbin();
  EXPECT_EQ(table_comments(),
            (std::map<std::string, std::string>{
                {"table inet quillet", "quillet rules 0123abcd"},
                {"table arp quillet", "a longer comment: "
                                      "0123456789012345678901234567890123456789012345678901234567890123456789"},
                {"table ip other", ""}}));
}

TEST(AuthorizedMacs, NoSetLoadedHoldsNoMac) {
  // A set that is not loaded gives a definite false and not an empty optional: without the set, no
  // MAC can be in it.
  EXPECT_EQ(authorized_mac_present("aa:bb:cc:dd:ee:01"), false);
}

TEST(AuthorizedMacs, RemoveRaisesWhenNftCannotRun) {
  fw_test::hide_sbin();
  // Only an absent entry is tolerated on removal. If nft cannot run, the MAC may still be in the
  // set, so the caller has to be told.
  EXPECT_EQ(error_of([] { remove_authorized_mac("aa:bb:cc:dd:ee:01"); }), "/usr/sbin/nft not found");
}

TEST(AuthorizedMacs, RefreshRenewsOrAdds) {
  load(BASE_TABLE);
  add_authorized_mac("aa:bb:cc:dd:ee:01", 5);
  // The entry exists with 5 seconds, so the 100 found below shows that its stored time-out was
  // replaced and not kept.
  refresh_authorized_mac("aa:bb:cc:dd:ee:01", 100);
  {
    LogCapture log;
    refresh_authorized_mac("AA:BB:CC:DD:EE:02", 60);
    EXPECT_THAT(own_lines(log), ElementsAre("DEBUG refreshed MAC aa:bb:cc:dd:ee:02 for 60 seconds"));
  }
  std::map<std::string, std::int64_t> timeouts;
  // -1 stands for an entry without a time-out, so a refresh that lost it would show up as a wrong
  // number in the comparison.
  for (const auto& r : list_authorized_macs()) timeouts[*r.mac] = r.timeout_s.value_or(-1);
  EXPECT_EQ(timeouts, (std::map<std::string, std::int64_t>{{"aa:bb:cc:dd:ee:01", 100}, {"aa:bb:cc:dd:ee:02", 60}}));
}

// A refresh that took the entry out before adding it again would leave the
// device briefly without access, and a pass reading the set then would take
// it for gone: one transaction adds before it deletes.
TEST(AuthorizedMacs, RefreshNeverTakesTheEntryOut) {
  const std::string calls = testkit::scratch_dir() + "/calls";
  fw_test::fake_tool("/usr/sbin/nft", "echo \"$*\" >> " + calls + "; cat >> " + calls);
  refresh_authorized_mac("aa:bb:cc:dd:ee:01", 30);
  std::ifstream in(calls);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The first add makes sure there is an entry to delete, since deleting an absent one would make
  // nft refuse the whole script. The delete drops the old time-out and the last add sets the new
  // one. As one "-f -" script the three steps take effect together, so no reader sees the set
  // without the entry.
  EXPECT_EQ(all,
            "-f -\n"
            "add element inet quillet authorized_macs { aa:bb:cc:dd:ee:01 }\n"
            "delete element inet quillet authorized_macs { aa:bb:cc:dd:ee:01 }\n"
            "add element inet quillet authorized_macs { aa:bb:cc:dd:ee:01 timeout 30s }\n");
}

TEST(AuthorizedMacs, BatchRefreshRenewsPresentAndAbsentTogether) {
  load(BASE_TABLE);
  add_authorized_mac("aa:bb:cc:dd:ee:01", 5);
  add_authorized_mac("aa:bb:cc:dd:ee:09", 5);
  // One MAC is present, one absent and written untidily; both must end up with 40 seconds. The
  // entry ending in 09 is not in the batch and has to keep its 5.
  refresh_authorized_macs({"aa:bb:cc:dd:ee:01", " AA:BB:CC:DD:EE:02"}, 40);
  std::map<std::string, std::int64_t> timeouts;
  for (const auto& r : list_authorized_macs()) timeouts[*r.mac] = r.timeout_s.value_or(-1);
  EXPECT_EQ(timeouts, (std::map<std::string, std::int64_t>{
                          {"aa:bb:cc:dd:ee:01", 40}, {"aa:bb:cc:dd:ee:02", 40}, {"aa:bb:cc:dd:ee:09", 5}}));
}

TEST(AuthorizedMacs, BatchRefreshIsAllOrNothing) {
  load(BASE_TABLE);
  add_authorized_mac("aa:bb:cc:dd:ee:01", 5);
  // A bad MAC is refused before nft runs; a refused transaction renews none.
  EXPECT_EQ(error_of([] { refresh_authorized_macs({"aa:bb:cc:dd:ee:01", "nonsense"}, 40); }),
            "invalid MAC address: 'nonsense'");
  EXPECT_EQ(error_of([] { refresh_authorized_macs({"aa:bb:cc:dd:ee:01"}, 0); }), "timeout must be positive, got 0");
  // Without the set nft itself refuses the script. The arguments are valid here, so the error
  // starts with "nft failed: " and is not one of the argument messages.
  nft({"delete", "set", "inet", "quillet", "authorized_macs"});
  EXPECT_THAT(error_of([] { refresh_authorized_macs({"aa:bb:cc:dd:ee:01"}, 40); }), HasSubstr("nft failed: "));
  load(BASE_TABLE);
  // An empty batch is no error and leaves the freshly loaded set empty.
  refresh_authorized_macs({}, 40);
  EXPECT_THAT(list_authorized_macs(), IsEmpty());
}

TEST(AuthorizedMacs, ListingFailuresGiveEmpty) {
  EXPECT_THAT(list_authorized_macs(), IsEmpty());  // no table
  // The two readers differ on failure: list_authorized_macs() gives an empty list, while
  // read_authorized_macs() gives no value. A caller that acts on a MAC being absent needs the
  // second, or it would take a failed read for an empty set.
  EXPECT_EQ(read_authorized_macs(), std::nullopt);
  // This tool exits with success but prints something that is not JSON, so a good exit status
  // alone does not make a good read.
  fw_test::fake_tool("/usr/sbin/nft", "echo 'not json'");
  EXPECT_THAT(list_authorized_macs(), IsEmpty());
  EXPECT_EQ(read_authorized_macs(), std::nullopt);
}

TEST(AuthorizedMacs, ReadingTellsAnEmptySetFromAFailure) {
  load(BASE_TABLE);
  const auto empty = read_authorized_macs();
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());
  add_authorized_mac("aa:bb:cc:dd:ee:01", 30);
  const auto one = read_authorized_macs();
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].mac, "aa:bb:cc:dd:ee:01");
}

TEST(AuthorizedMacs, ListingWithoutNftIsEmpty) {
  fw_test::hide_sbin();
  EXPECT_THAT(list_authorized_macs(), IsEmpty());
}

// ---------------------------------------------------------------- bypass, garden, probe

// The members of vendo_bypass as "address . MAC", sorted.
std::vector<std::string> bypass_members() {
  // A member of this set has a key of two parts, which nft writes as a "concat" array of address
  // and MAC. set_members() expects single values, hence a reader of its own.
  auto doc = nlohmann::json::parse(nft({"--json", "list", "set", "inet", "quillet", "vendo_bypass"}));
  std::vector<std::string> out;
  for (const auto& entry : doc["nftables"])
    if (entry.contains("set") && entry["set"].contains("elem"))
      for (const auto& e : entry["set"]["elem"])
        out.push_back(e["concat"][0].get<std::string>() + " . " + e["concat"][1].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

// Put in before a reset so that the outcome shows whether the flush took effect: gone after a
// successful reset, still there after a refused one.
const char* OLD_MEMBER = "{ 10.0.13.253 . 02:00:00:00:00:13 }";

TEST(VendoBypass, KeepsUnitsWithARealAddressAndAMacAndSkipsTheRest) {
  load(BASE_TABLE);
  nft({"add", "element", "inet", "quillet", "vendo_bypass", OLD_MEMBER});
  LogCapture log;
  EXPECT_TRUE(reset_vendo_bypass({{" 10.0.11.253 ", " 02:00:00:00:00:0B "},
                                  {"10.0.12.0/24", "02:00:00:00:00:0c"},
                                  {"word", "02:00:00:00:00:0c"},
                                  {"10.0.12.253", ""},
                                  {"10.0.12.253", "02:00:00:00:00"},
                                  {"10.0.12.253", "02:00:00:00:00:0c"},
                                  {"999.1.1.1", "02:00:00:00:00:0c"}}));
  // Flush and add are joined by a semicolon in one nft call, so they succeed or fail together and
  // the set is at no time seen empty in between.
  EXPECT_THAT(nft_commands(log),
              ElementsAre("/usr/sbin/nft flush set inet quillet vendo_bypass ; add element inet quillet vendo_bypass "
                          "{ 10.0.11.253 . 02:00:00:00:00:0b, 10.0.12.253 . 02:00:00:00:00:0c }"));
  EXPECT_THAT(own_lines(log),
              ElementsAre("WARNING reset_vendo_bypass: skipping invalid unit '10.0.12.0/24' '02:00:00:00:00:0c'",
                          "WARNING reset_vendo_bypass: skipping invalid unit 'word' '02:00:00:00:00:0c'",
                          "WARNING reset_vendo_bypass: skipping invalid unit '10.0.12.253' ''",
                          "WARNING reset_vendo_bypass: skipping invalid unit '10.0.12.253' '02:00:00:00:00'",
                          "WARNING reset_vendo_bypass: skipping invalid unit '999.1.1.1' '02:00:00:00:00:0c'"));
  EXPECT_THAT(bypass_members(), ElementsAre("10.0.11.253 . 02:00:00:00:00:0b", "10.0.12.253 . 02:00:00:00:00:0c"));
}

TEST(VendoBypass, EmptyListEmptiesTheSet) {
  load(BASE_TABLE);
  nft({"add", "element", "inet", "quillet", "vendo_bypass", OLD_MEMBER});
  LogCapture log;
  EXPECT_TRUE(reset_vendo_bypass({}));
  // With no units only the flush is sent; no add with an empty list follows it.
  EXPECT_THAT(nft_commands(log), ElementsAre("/usr/sbin/nft flush set inet quillet vendo_bypass"));
  EXPECT_THAT(bypass_members(), IsEmpty());
}

TEST(VendoBypass, RefusedAddLeavesTheOldMembers) {
  // A set that can hold one unit refuses two: the flush must not stick.
  std::string table = BASE_TABLE;
  // This text has to match BASE_TABLE to the letter. If it were not found, replace would get npos
  // as its position and throw std::out_of_range, so a changed table layout shows up at once.
  const std::string plain = "set vendo_bypass {\n        type ipv4_addr . ether_addr\n";
  table.replace(table.find(plain), plain.size(), plain + "        size 1\n");
  load(table);
  nft({"add", "element", "inet", "quillet", "vendo_bypass", OLD_MEMBER});
  LogCapture log;
  // nft's refusal comes back as false and a debug line, not as an exception. The add fails on the
  // size limit, and because the flush was in the same transaction it is undone as well.
  EXPECT_FALSE(reset_vendo_bypass({{"10.0.11.253", "02:00:00:00:00:0b"}, {"10.0.12.253", "02:00:00:00:00:0c"}}));
  ASSERT_FALSE(own_lines(log).empty());
  EXPECT_EQ(own_lines(log)[0].rfind("DEBUG reset_vendo_bypass skipped (2 unit(s)): nft failed: ", 0), 0u);
  EXPECT_THAT(bypass_members(), ElementsAre("10.0.13.253 . 02:00:00:00:00:13"));
}

TEST(VendoBypass, MissingSetIsReportedNotRaised) {
  LogCapture log;
  EXPECT_FALSE(reset_vendo_bypass({{"10.0.11.253", "02:00:00:00:00:0b"}}));
  ASSERT_FALSE(own_lines(log).empty());
  // Only the start of the message is compared, since the rest is nft's own wording.
  EXPECT_EQ(own_lines(log)[0].rfind("DEBUG reset_vendo_bypass skipped (1 unit(s)): nft failed: Error:", 0), 0u);
}

TEST(WalledGarden, FlushEmptiesOrReportsFailure) {
  load(BASE_TABLE);
  nft({"add", "element", "inet", "quillet", "walled_garden", "{ 93.184.216.34 timeout 1h }"});
  EXPECT_TRUE(flush_walled_garden());
  EXPECT_THAT(set_members("walled_garden"), IsEmpty());
  // Flushing a set that is already empty counts as success too, so false is left to mean that nft
  // could not do it.
  EXPECT_TRUE(flush_walled_garden());
  fw_test::hide_sbin();
  LogCapture log;
  EXPECT_FALSE(flush_walled_garden());
  // The wrapper logs the command before it tries to run it, so the command line appears even
  // though the tool is gone.
  EXPECT_THAT(log.lines(), ElementsAre("DEBUG nft: /usr/sbin/nft flush set inet quillet walled_garden",
                                       "DEBUG flush_walled_garden skipped: /usr/sbin/nft not found"));
}

// The rules go in front of the drop, because the first matching verdict decides and an accept
// behind it would not be reached. The added rule for eth0.11 has an interface name that begins
// with eth0, so a probe that compared only the beginning would trip over it.
std::string with_input_rules(const std::string& rules) {
  std::string table = BASE_TABLE;
  const std::string drop = "        iifname \"eth0\" tcp dport { 80, 8080, 8728 } drop\n";
  table.replace(table.find(drop), drop.size(), rules + drop + "        iifname \"eth0.11\" tcp dport 8080 drop\n");
  return table;
}

TEST(WanAdminProbe, ReadsTheLiveRule) {
  struct Case {
    std::string rules;
    bool present;
    std::string subnet;
  };
  const Case cases[] = {
      {"", false, ""},
      {"        iifname \"eth0\" ip saddr 192.168.1.0/24 tcp dport 8080 accept\n", true, "192.168.1.0/24"},
      {"        iifname \"eth0\" ip saddr . ether saddr @vendo_bypass tcp dport 8080 accept\n", true, ""},
      {"        iifname \"eth0\" ip saddr 10.1.0.0/16 tcp dport 8080 accept\n"
       "        iifname \"eth0\" ip saddr 192.168.1.0/24 tcp dport 8080 accept\n",
       true, "10.1.0.0/16"},
  };
  for (const auto& c : cases) {
    load(with_input_rules(c.rules));
    const auto state = wan_admin_rule_present();
    EXPECT_EQ(state.present, c.present) << c.rules;
    EXPECT_EQ(state.subnet, c.subnet) << c.rules;
    EXPECT_TRUE(state.known);
  }
}

TEST(WanAdminProbe, UnknownWithoutNft) {
  load(with_input_rules("        iifname \"eth0\" ip saddr 192.168.1.0/24 tcp dport 8080 accept\n"));
  fw_test::hide_sbin();
  LogCapture log;
  // The rule is loaded, yet present is false because nothing could be read. A caller has to look
  // at known before it takes present for an answer.
  const auto state = wan_admin_rule_present();
  EXPECT_FALSE(state.present);
  EXPECT_EQ(state.subnet, "");
  EXPECT_FALSE(state.known);
  EXPECT_THAT(own_lines(log), ElementsAre("DEBUG wan_admin_rule_present: ruleset read failed: /usr/sbin/nft not found"));
}

// ---------------------------------------------------------------- client_mark

std::string chain_rules(const std::string& chain) { return nft({"list", "chain", "inet", "quillet", chain}); }

const std::string MAC5 = "02:00:00:00:00:05", MAC50 = "02:00:00:00:00:50";
// The rule the mark chain ends with: it takes the mark off a connection
// whose device has no mark rule (any more).
const std::string UNMARK_RULE =
    "ct direction original meta mark 0x00000000 ct mark != 0x00000000 ct mark set 0x00000000";

// A client's mark rule as nft lists it.
std::string mark_line(const std::string& iface, const std::string& mac, const std::string& ip, std::int64_t mark) {
  char hex[11];
  std::snprintf(hex, sizeof hex, "0x%08llx", static_cast<unsigned long long>(mark));
  return "iifname \"" + iface + "\" ether saddr " + mac + " counter packets 0 bytes 0 meta mark set " + hex +
         " ct mark set meta mark comment \"mark:" + ip + ":" + std::to_string(mark) + "\"";
}

// Selects by comment, which leaves out UNMARK_RULE because that rule carries none.
std::vector<std::string> mark_rules() { return lines_with(chain_rules("client_mark"), "comment \"mark:"); }

// The class map's elements as nft lists them ("0x00000032 : 1:32").
std::vector<std::string> class_map() {
  std::vector<std::string> out;
  // nft prints no elements line for an empty map, which gives an empty result. Otherwise the text
  // between the braces is split at commas. The class number is the mark in hexadecimal: mark 50 is
  // 0x32 and belongs to class 1:32, mark 261 is 0x105 and belongs to 1:105.
  const std::string listing = nft({"list", "map", "inet", "quillet", "client_classes"});
  const auto open = listing.find("elements = { ");
  if (open == std::string::npos) return out;
  const std::string elements = listing.substr(open + 13, listing.find(" }", open) - open - 13);
  // The last element has no comma behind it: substr then takes everything to the end, and setting
  // the position to the size ends the loop. Stripping removes the line breaks nft may put between
  // elements.
  for (std::size_t at = 0; at < elements.size();) {
    const auto comma = elements.find(',', at);
    out.push_back(text::strip(elements.substr(at, comma == std::string::npos ? comma : comma - at)));
    at = comma == std::string::npos ? elements.size() : comma + 1;
  }
  return out;
}

// The mark chain keeps only its last rule, the class map is empty and the
// class chain sets a leaving packet's priority from it.
TEST(ClientMark, ResetCreatesOrEmptiesTheChain) {
  load(BASE_TABLE);
  // The first reset has to create the chain, the second has to empty it of the rule added in
  // between.
  reset_client_mark_chain();
  add_client_mark("10.0.10.5", MAC5, 261);
  reset_client_mark_chain();
  EXPECT_THAT(lines_with(chain_rules("client_mark"), "mark set"), ElementsAre(UNMARK_RULE));
  EXPECT_THAT(class_map(), IsEmpty());
  EXPECT_THAT(lines_with(chain_rules("client_class"), "priority"),
              ElementsAre("type filter hook postrouting priority filter; policy accept;",
                          "meta priority set ct mark map @client_classes"));
  auto doc = nlohmann::json::parse(nft({"--json", "list", "chain", "inet", "quillet", "client_mark"}));
  int chains = 0, rules = 0;
  for (const auto& e : doc["nftables"]) {
    if (e.contains("chain")) {
      ++chains;
      EXPECT_EQ(e["chain"]["type"], "filter");
      EXPECT_EQ(e["chain"]["hook"], "prerouting");
      // On the same hook lower numbers run first, so this chain sees a packet before the tether
      // chain, which sits at -140.
      EXPECT_EQ(e["chain"]["prio"], -150);
      EXPECT_EQ(e["chain"]["policy"], "accept");
    }
    rules += e.contains("rule");
  }
  EXPECT_EQ(chains, 1);
  EXPECT_EQ(rules, 1);
}

TEST(ClientMark, ResetWithoutTableRaises) {
  // The reset creates the chain but not the table, so the rule file has to be loaded before it.
  EXPECT_THAT(error_of(reset_client_mark_chain), ::testing::StartsWith("nft failed: "));
  EXPECT_THAT(error_of(reset_client_mark_chain), HasSubstr("Error: No such file or directory"));
}

// A device's rule matches its MAC and goes before the chain's last rule;
// its class is in the map while the rule is there.
TEST(ClientMark, AddReplacesAndRemoveIsExact) {
  load(BASE_TABLE);
  reset_client_mark_chain();
  add_client_mark("10.0.10.5", MAC5, 5, "eth1");
  add_client_mark("10.0.10.50", "02:00:00:00:00:50", 50, "eth1");
  EXPECT_THAT(class_map(), ElementsAre("0x00000005 : 1:5", "0x00000032 : 1:32"));
  {
    LogCapture log;
    // Same address, but a new MAC, mark and interface. The old rule is taken out and its class
    // leaves the map with it: 1:5 goes and 1:105 comes. The new rule is put at the front of the
    // chain, ahead of the one for 10.0.10.50.
    add_client_mark("10.0.10.5", "02:00:00:00:00:AB", 261, "eth0.11");
    EXPECT_THAT(own_lines(log), ElementsAre(::testing::MatchesRegex("INFO unmarked traffic from 10\\.0\\.10\\.5 \\(rule handle [0-9]+\\)"),
                                            "INFO marked traffic from 10.0.10.5 (via eth0.11) as 261"));
  }
  EXPECT_THAT(lines_with(chain_rules("client_mark"), "mark set"),
              ElementsAre(mark_line("eth0.11", "02:00:00:00:00:ab", "10.0.10.5", 261),
                          mark_line("eth1", MAC50, "10.0.10.50", 50), UNMARK_RULE));
  EXPECT_THAT(class_map(), ElementsAre("0x00000032 : 1:32", "0x00000105 : 1:105"));
  remove_client_mark("10.0.10.5");
  EXPECT_THAT(lines_with(chain_rules("client_mark"), "mark set"),
              ElementsAre(mark_line("eth1", MAC50, "10.0.10.50", 50), UNMARK_RULE));
  EXPECT_THAT(class_map(), ElementsAre("0x00000032 : 1:32"));
}

TEST(ClientMark, RemoveDeletesEveryRuleOfTheAddress) {
  load(BASE_TABLE);
  reset_client_mark_chain();
  // Added with nft directly, since add_client_mark replaces an address's rule and so would not
  // leave two. The comment is what ties a rule to its address, and each rule that carries it must
  // go.
  for (int i = 0; i < 2; ++i)
    nft({"add", "rule", "inet", "quillet", "client_mark", "iifname", "eth1", "ether", "saddr", MAC5, "counter", "meta",
         "mark", "set", "7", "comment", "\"mark:10.0.10.7:7\""});
  remove_client_mark("10.0.10.7");
  EXPECT_THAT(mark_rules(), IsEmpty());
}

TEST(ClientMark, ArgumentChecksInOrderBeforeAnyCommand) {
  load(BASE_TABLE);
  reset_client_mark_chain();
  add_client_mark("10.0.10.5", MAC5, 261);
  struct Case {
    std::string ip, mac;
    std::int64_t mark;
    std::string iface, expected;
  };
  // The checks run in the order address, MAC, mark, interface. The first row is wrong in all four
  // and reports the address, and the third and fourth are each wrong from one argument onward,
  // which pins the order down. The interface name of 16 letters is one over the limit.
  const Case cases[] = {
      {"10.0.10", "nonsense", 0, "bad iface!", "invalid IPv4 address: '10.0.10'"},
      {"", MAC5, 261, "eth1", "invalid IPv4 address: ''"},
      {"10.0.10.5", "02:00:00:00:05", 0, "bad iface!", "invalid MAC address: '02:00:00:00:05'"},
      {"10.0.10.5", MAC5, 0, "bad iface!", "mark must be 1..65535, got 0"},
      {"10.0.10.5", MAC5, -1, "eth1", "mark must be 1..65535, got -1"},
      {"10.0.10.5", MAC5, 65536, "eth1", "mark must be 1..65535, got 65536"},
      {"10.0.10.5", MAC5, 7, "abcdefghijklmnop", "invalid interface name: 'abcdefghijklmnop'"},
      {"10.0.10.5", MAC5, 7, "", "invalid interface name: ''"},
  };
  LogCapture log;
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { add_client_mark(c.ip, c.mac, c.mark, c.iface); }), c.expected);
  EXPECT_THAT(nft_commands(log), IsEmpty());
  EXPECT_THAT(mark_rules(), ElementsAre(mark_line("eth1", MAC5, "10.0.10.5", 261)));
}

TEST(ClientMark, LimitsAcceptedAndNftRefusalRaised) {
  load(BASE_TABLE);
  reset_client_mark_chain();
  // A traffic class has a 16-bit minor number, so 65535, class 1:ffff, is the highest mark that
  // can have a class of its own.
  add_client_mark("10.0.10.6", MAC5, 65535, "eth0.100");
  EXPECT_THAT(mark_rules(), ElementsAre(mark_line("eth0.100", MAC5, "10.0.10.6", 65535)));
  EXPECT_THAT(class_map(), ElementsAre("0x0000ffff : 1:ffff"));
  // This address has the shape IPV4_LITE_RE accepts, yet the call refuses it with its own message,
  // so the numbers are checked too.
  EXPECT_EQ(error_of([] { add_client_mark("999.1.1.1", MAC5, 7); }), "invalid IPv4 address: '999.1.1.1'");
}

TEST(ClientMark, RemoveIsQuietWhenNothingToDo) {
  {
    LogCapture log;
    remove_client_mark("10.0.10.5");  // no table, no chain
    // Text that is not an address can have no rule, so removal ends quietly before any command is
    // built from it.
    remove_client_mark("");
    remove_client_mark("10.0.10.5; flush ruleset");
    EXPECT_THAT(own_lines(log), IsEmpty());
    EXPECT_EQ(nft_commands(log).size(), 1u);  // only the listing of the first call
  }
  load(BASE_TABLE);
  reset_client_mark_chain();
  add_client_mark("10.0.10.50", MAC50, 50);
  LogCapture log;
  remove_client_mark("10.0.10.5");
  EXPECT_THAT(nft_commands(log), ElementsAre("/usr/sbin/nft -a list chain inet quillet client_mark"));
  EXPECT_THAT(own_lines(log), IsEmpty());
}

// nft's refusals that the chain operations must tolerate, log or pass on;
// real nft never reports an existing chain, so a stand-in words them.
TEST(RunTimeChains, ResetToleratesAnExistingChainOnly) {
  const std::string calls = testkit::scratch_dir() + "/calls";
  const std::string mode = testkit::scratch_dir() + "/mode";
  // Adding a chain fails with whatever the mode file holds at that moment, so the loop can change
  // the refusal without making a new tool. Flushing always fails, and each call is written to the
  // calls file.
  fw_test::fake_tool("/usr/sbin/nft", "echo \"$*\" >> " + calls +
                                          "\ncase \"$1 $2\" in\n"
                                          "'add chain') cat " + mode + " >&2; exit 1;;\n"
                                          "'flush chain') echo 'Error: flush refused' >&2; exit 1;;\n"
                                          "esac");
  struct Case {
    std::function<void()> reset;
    std::string chain, priority;
  };
  const Case cases[] = {{reset_tether_chain, "tether_watch", "-140"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    const std::string add = "add chain inet quillet " + c.chain + " { type filter hook prerouting priority " + c.priority + " ; }";
    // "File exists" means that the chain is already there, so the reset goes on to flush it. The
    // flush is refused as well, which is only logged as a warning, and the reset returns normally.
    std::ofstream(mode) << "Error: Could not process rule: File exists\n";
    std::filesystem::remove(calls);
    LogCapture log;
    c.reset();
    EXPECT_THAT(own_lines(log), ElementsAre("WARNING flush " + c.chain + " chain failed: nft failed: Error: flush refused"));
    std::ifstream in(calls);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), add + "\nflush chain inet quillet " + c.chain + "\n");

    // Any other refusal to add the chain is passed on, and the calls file then holds the add
    // alone: no flush is tried after it.
    std::ofstream(mode) << "Error: Operation not permitted\n";
    std::filesystem::remove(calls);
    EXPECT_EQ(error_of(c.reset), "nft failed: Error: Operation not permitted");
    std::ifstream again(calls);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), add + "\n");
  }
}

TEST(RunTimeChains, FailedDeleteIsLoggedAndThePassGoesOn) {
  // Two rules of 10.0.10.5 in each chain; the first delete is refused.
  fw_test::fake_tool("/usr/sbin/nft",
                     "case \"$1 $2\" in\n"
                     "'-a list') echo 'table inet quillet {'\n"
                     "  echo '\tchain x {'\n"
                     "  echo '\t\tiifname \"eth1\" ether saddr 02:00:00:00:00:05 counter packets 0 bytes 0 meta mark set "
                     "0x00000005 ct mark set meta mark comment \"mark:10.0.10.5:5\" # handle 4'\n"
                     "  echo '\t\tiifname \"eth1\" ether saddr 02:00:00:00:00:50 counter packets 0 bytes 0 meta mark set "
                     "0x00000032 ct mark set meta mark comment \"mark:10.0.10.50:50\" # handle 5'\n"
                     "  echo '\t\tip ttl { 64, 128, 255 } counter packets 0 bytes 0 comment \"tether-own:10.0.10.5\" # handle 6'\n"
                     "  echo '\t\tip ttl { 63, 127, 254 } counter packets 0 bytes 0 comment \"tether-hop:10.0.10.5\" # handle 7'\n"
                     "  echo '\t\tip ttl { 63, 127, 254 } counter packets 0 bytes 0 comment \"tether-hop:10.0.10.50\" # handle 8'\n"
                     "  echo '\t\tiifname \"eth1\" ether saddr 02:00:00:00:00:06 counter packets 0 bytes 0 meta mark set "
                     "0x00000005 ct mark set meta mark comment \"mark:10.0.10.5:5\" # handle 9'\n"
                     "  echo '\t}'; echo '}';;\n"
                     "'-f -') grep -q ' handle 4$' || exit 0; echo 'Error: gone' >&2; exit 1;;\n"
                     "'delete rule') [ \"$7\" = 6 ] || exit 0; echo 'Error: gone' >&2; exit 1;;\n"
                     "esac");
  {
    LogCapture log;
    // The refusal for handle 4 is logged as a warning and handle 9 is still deleted, so one
    // stubborn rule does not keep the others in place.
    remove_client_mark("10.0.10.5");
    EXPECT_THAT(own_lines(log), ElementsAre("WARNING nft delete mark rule for 10.0.10.5 (handle 4): nft failed: Error: gone",
                                            "INFO unmarked traffic from 10.0.10.5 (rule handle 9)"));
    EXPECT_THAT(nft_commands(log), ElementsAre("/usr/sbin/nft -a list chain inet quillet client_mark",
                                               "/usr/sbin/nft -f -", "/usr/sbin/nft -f -"));
  }
  {
    LogCapture log;
    // For the counters a refused delete is only a debug line, and a delete that works is not
    // logged. Handle 7 is tried although 6 failed.
    remove_client_tether_counters("10.0.10.5");
    EXPECT_THAT(own_lines(log), ElementsAre("DEBUG tether counter delete for 10.0.10.5 failed: nft failed: Error: gone"));
    EXPECT_THAT(nft_commands(log), ElementsAre("/usr/sbin/nft -a list chain inet quillet tether_watch",
                                               "/usr/sbin/nft delete rule inet quillet tether_watch handle 6",
                                               "/usr/sbin/nft delete rule inet quillet tether_watch handle 7"));
  }
}

TEST(ClientMark, AddFailsWithoutChain) {
  load(BASE_TABLE);
  // Adding does not create the chain; the reset has to have run first, and nft's refusal is passed
  // on when it has not.
  EXPECT_THAT(error_of([] { add_client_mark("10.0.10.5", MAC5, 261); }), HasSubstr("nft failed: "));
}

// ---------------------------------------------------------------- tether_watch

std::vector<std::string> tether_rules() { return lines_with(chain_rules("tether_watch"), "tether-"); }

TEST(TetherCounters, ResetCreatesOrEmptiesTheChain) {
  load(BASE_TABLE);
  reset_tether_chain();
  add_client_tether_counters("10.0.10.5");
  reset_tether_chain();
  EXPECT_THAT(tether_rules(), IsEmpty());
  auto doc = nlohmann::json::parse(nft({"--json", "list", "chain", "inet", "quillet", "tether_watch"}));
  // The first entry of nft's JSON describes nft itself, so the chain is at index 1.
  EXPECT_EQ(doc["nftables"][1]["chain"]["prio"], -140);
  EXPECT_EQ(doc["nftables"][1]["chain"]["hook"], "prerouting");
}

TEST(TetherCounters, AddTwiceKeepsOnePairAndRemoveIsExact) {
  load(BASE_TABLE);
  reset_tether_chain();
  add_client_tether_counters("10.0.10.5", "eth1");
  add_client_tether_counters("10.0.10.50", "eth1");
  add_client_tether_counters("10.0.10.5", "eth0.11");
  EXPECT_THAT(tether_rules(),
              ElementsAre("iifname \"eth1\" ip saddr 10.0.10.50 ip ttl { 64, 128, 255 } counter packets 0 bytes 0 comment "
                          "\"tether-own:10.0.10.50\"",
                          "iifname \"eth1\" ip saddr 10.0.10.50 ip ttl { 63, 127, 254 } counter packets 0 bytes 0 comment "
                          "\"tether-hop:10.0.10.50\"",
                          "iifname \"eth0.11\" ip saddr 10.0.10.5 ip ttl { 64, 128, 255 } counter packets 0 bytes 0 "
                          "comment \"tether-own:10.0.10.5\"",
                          "iifname \"eth0.11\" ip saddr 10.0.10.5 ip ttl { 63, 127, 254 } counter packets 0 bytes 0 "
                          "comment \"tether-hop:10.0.10.5\""));
  remove_client_tether_counters("10.0.10.5");
  EXPECT_EQ(tether_rules().size(), 2u);
  EXPECT_THAT(tether_rules()[0], HasSubstr("tether-own:10.0.10.50"));
}

// A client's mark rule and both counters go in or out together in one
// transaction, found without a listing: one nft run where the steps one by
// one take six. Another address's rules (one that shares its first digits
// among them) stay, whatever chain they are in.
TEST(ClientRules, SetReplacesAndClearRemovesOneClientsRulesInOneRun) {
  load(BASE_TABLE);
  reset_client_mark_chain();
  reset_tether_chain();
  // These rules are put in by the single-step functions on purpose: set_client_rules has to find
  // and replace them as well as its own.
  add_client_mark("10.0.10.5", MAC5, 5, "eth1");
  add_client_tether_counters("10.0.10.5", "eth1");
  set_client_rules("10.0.10.50", MAC50, 50, "eth1");
  {
    LogCapture log;
    set_client_rules("10.0.10.5", MAC5, 261, "eth0.11");
    EXPECT_EQ(nft_commands(log).size(), 1u);
    EXPECT_THAT(own_lines(log), ElementsAre(::testing::MatchesRegex("INFO unmarked traffic from 10\\.0\\.10\\.5 \\(rule handle [0-9]+\\)"),
                                            "INFO marked traffic from 10.0.10.5 (via eth0.11) as 261"));
  }
  EXPECT_THAT(lines_with(chain_rules("client_mark"), "mark set"),
              ElementsAre(mark_line("eth0.11", MAC5, "10.0.10.5", 261), mark_line("eth1", MAC50, "10.0.10.50", 50),
                          UNMARK_RULE));
  EXPECT_THAT(class_map(), ElementsAre("0x00000032 : 1:32", "0x00000105 : 1:105"));
  EXPECT_EQ(tether_rules().size(), 4u);
  EXPECT_THAT(tether_rules()[2], HasSubstr("iifname \"eth0.11\" ip saddr 10.0.10.5 ip ttl { 64, 128, 255 }"));
  {
    LogCapture log;
    clear_client_rules("10.0.10.5");
    EXPECT_EQ(nft_commands(log).size(), 1u);
  }
  EXPECT_THAT(mark_rules(), ElementsAre(mark_line("eth1", MAC50, "10.0.10.50", 50)));
  EXPECT_THAT(class_map(), ElementsAre("0x00000032 : 1:32"));
  EXPECT_EQ(tether_rules().size(), 2u);
  EXPECT_THAT(tether_rules()[0], HasSubstr("tether-own:10.0.10.50"));
  {
    LogCapture log;
    clear_client_rules("10.0.10.5");
    EXPECT_THAT(nft_commands(log), IsEmpty()) << "nothing left to remove: no transaction";
  }
}

// nft refusing the transaction changes nothing and says so, so that the
// caller can take the steps one by one.
TEST(ClientRules, ARefusedTransactionChangesNothing) {
  load(BASE_TABLE);
  reset_client_mark_chain();
  add_client_mark("10.0.10.5", MAC5, 5, "eth1");
  // No counter chain: the counters cannot go in, so neither does the mark.
  EXPECT_THAT(error_of([] { set_client_rules("10.0.10.5", MAC5, 6, "eth1"); }), HasSubstr("nft failed: "));
  // The old rule with mark 5 is still there, so even its removal was part of the refused
  // transaction.
  EXPECT_THAT(mark_rules(), ElementsAre(mark_line("eth1", MAC5, "10.0.10.5", 5)));
  EXPECT_THAT(class_map(), ElementsAre("0x00000005 : 1:5"));
  EXPECT_EQ(error_of([] { set_client_rules("10.0.10.5", MAC5, 0, "eth1"); }), "mark must be 1..65535, got 0");
}

// ---------------------------------------------------------------- one client's change

// What a client's change leaves: the set's members and every rule as nft
// lists it (handles aside).
std::string client_state() {
  // The whole listings are compared as text, which works because no packets pass and the counters
  // stay at zero. From the set only the MACs are taken, since the remaining times would differ
  // from one run to the next.
  std::string out;
  for (const auto& member : set_members("authorized_macs")) out += member + "\n";
  return out + chain_rules("client_mark") + chain_rules("tether_watch") +
         nft({"list", "map", "inet", "quillet", "client_classes"});
}

// A table where 10.0.10.5 still has rules of an earlier address lease, and
// neighbours whose rules stay: one sharing its first digits, one matched by
// destination.
void client_table() {
  // The load flushes everything, so each call gives the same starting point and states reached in
  // different ways can be compared.
  load(BASE_TABLE);
  reset_client_mark_chain();
  reset_tether_chain();
  set_client_rules("10.0.10.5", "aa:bb:cc:dd:ee:05", 5, "eth1");
  set_client_rules("10.0.10.50", "aa:bb:cc:dd:ee:50", 50, "eth1");
  nft({"add", "rule", "inet", "quillet", "client_mark", "ip", "daddr", "10.0.10.5", "counter"});
  add_authorized_mac("aa:bb:cc:dd:ee:50", 30);
}

// A connect and a logout are each one nft run, and leave the table exactly
// as the steps one by one do.
TEST(ClientChange, AdmitAndDismissAreOneRunEachWithTheStatesOfTheSteps) {
  const ClientRules rules{"10.0.10.5", 261, "eth0.11"};
  client_table();
  add_authorized_mac("AA:BB:CC:DD:EE:05", 30);
  set_client_rules(rules.ip, "aa:bb:cc:dd:ee:05", rules.mark, rules.iface);
  // The states after the single steps serve as the yardstick. The table is then built afresh, and
  // the one-run versions must reach the same text at both points.
  const std::string admitted = client_state();
  remove_authorized_mac("aa:bb:cc:dd:ee:05");
  clear_client_rules(rules.ip);
  const std::string dismissed = client_state();

  client_table();
  {
    LogCapture log;
    admit_client("AA:BB:CC:DD:EE:05", 30, rules);
    EXPECT_EQ(nft_commands(log).size(), 1u);
    EXPECT_THAT(own_lines(log),
                ElementsAre("INFO authorized MAC aa:bb:cc:dd:ee:05 for 30 seconds",
                            ::testing::MatchesRegex("INFO unmarked traffic from 10\\.0\\.10\\.5 \\(rule handle [0-9]+\\)"),
                            "INFO marked traffic from 10.0.10.5 (via eth0.11) as 261"));
  }
  EXPECT_EQ(client_state(), admitted);
  {
    LogCapture log;
    dismiss_client("aa:bb:cc:dd:ee:05", rules.ip);
    EXPECT_EQ(nft_commands(log).size(), 1u);
  }
  EXPECT_EQ(client_state(), dismissed);
  EXPECT_THAT(set_members("authorized_macs"), ElementsAre("aa:bb:cc:dd:ee:50"));
  EXPECT_EQ(lines_with(chain_rules("client_mark"), "10.0.10.5 ").size(), 1u) << "the destination rule stays";

  // A MAC already gone: the rules still go, and no error.
  client_table();
  LogCapture log;
  dismiss_client("aa:bb:cc:dd:ee:05", std::string("10.0.10.5"));
  EXPECT_THAT(own_lines(log), ::testing::Contains("DEBUG MAC aa:bb:cc:dd:ee:05 not in set; remove is no-op"));
  EXPECT_THAT(tether_rules(), ::testing::Each(HasSubstr("10.0.10.50")));
  // Without rules, the set alone.
  admit_client("aa:bb:cc:dd:ee:06", 30, std::nullopt);
  // Without an address only the set entry goes. The entry ending in 50 leaves and the one just
  // admitted stays.
  dismiss_client("aa:bb:cc:dd:ee:50", std::nullopt);
  EXPECT_THAT(set_members("authorized_macs"), ElementsAre("aa:bb:cc:dd:ee:06"));
}

// A refused change changes nothing, the set entry included, and says so.
TEST(ClientChange, ARefusedChangeChangesNothing) {
  load(BASE_TABLE);
  reset_client_mark_chain();
  // No counter chain: the counters cannot go in, so neither does the rest.
  EXPECT_THAT(error_of([] { admit_client("aa:bb:cc:dd:ee:05", 30, ClientRules{"10.0.10.5", 6, "eth1"}); }),
              HasSubstr("nft failed: "));
  // The set exists and would have taken the entry, so its being empty shows that the entry went in
  // the same transaction as the refused rules.
  EXPECT_THAT(set_members("authorized_macs"), IsEmpty());
  EXPECT_EQ(error_of([] { admit_client("aa:bb:cc:dd:ee:05", 30, ClientRules{"10.0.10.5", 6, "eth 1"}); }),
            "invalid interface name: 'eth 1'");
  fw_test::hide_sbin();
  // A MAC that is already gone is tolerated, but a tool that cannot run is not: the rules may
  // still be in place, so the caller is told.
  EXPECT_EQ(error_of([] { dismiss_client("aa:bb:cc:dd:ee:05", std::string("10.0.10.5")); }),
            "/usr/sbin/nft not found");
}

// ---------------------------------------------------------------- one client's rules read while others change

// 10.0.10.5's mark rule 300 times over (as stale ones piled up would be),
// behind two other clients' rules, and its counters: the kernel sends the
// table in several datagrams, and wherever it resumes, the rule it resumes
// at is 10.0.10.5's.
void crowded_table() {
  load(BASE_TABLE);
  reset_client_mark_chain();
  reset_tether_chain();
  set_client_rules("10.0.11.1", "02:00:00:00:11:01", 7, "eth1");
  set_client_rules("10.0.11.2", "02:00:00:00:11:02", 8, "eth1");
  // Collected into one script so that a single nft run adds all 300. It has no flush in front, so
  // load() puts the rules on top of the table as built so far.
  std::string script;
  for (int mark = 1; mark <= 300; ++mark)
    script += "add rule inet quillet client_mark iifname eth1 ether saddr " + MAC5 + " counter meta mark set " +
              std::to_string(mark) + " comment \"mark:10.0.10.5:" + std::to_string(mark) + "\"\n";
  load(script);
  add_client_tether_counters("10.0.10.5", "eth1");
}

// The handles nft lists in chain for the rules with fragment, in order.
std::vector<std::string> listed_handles(const std::string& chain, const std::string& fragment) {
  std::vector<std::string> out;
  // With -a nft ends each rule with "# handle" and the number, so the text after the last space is
  // the handle.
  for (const auto& line : lines_with(nft({"-a", "list", "chain", "inet", "quillet", chain}), fragment))
    out.push_back(line.substr(line.rfind(' ') + 1));
  return out;
}

// 10.0.10.5's rules as nft lists them.
ClientRuleHandles listed_client_handles() {
  return {listed_handles("client_mark", "\"mark:10.0.10.5:"), listed_handles("tether_watch", ":10.0.10.5\"")};
}

// How a read's handles differ from those listed: "" when they do not.
std::string misread(const std::vector<std::string>& read, const std::vector<std::string>& listed) {
  // With {4, 4, 7} read and {4, 5} listed this gives "missing 5; repeated 4 2 times; stray 7; ".
  // Handles that are all there but in another sequence give "out of order".
  std::string out;
  for (const auto& handle : listed)
    if (std::count(read.begin(), read.end(), handle) == 0) out += "missing " + handle + "; ";
  for (const auto& handle : read) {
    const auto times = std::count(read.begin(), read.end(), handle);
    // Compares addresses, not values, so a repeated handle is reported once, at its first place.
    if (times > 1 && &handle == &*std::find(read.begin(), read.end(), handle))
      out += "repeated " + handle + " " + std::to_string(times) + " times; ";
    if (std::count(listed.begin(), listed.end(), handle) == 0) out += "stray " + handle + "; ";
  }
  if (out.empty() && read != listed) out = "out of order";
  return out;
}

// Runs change in the gaps between a dump's datagrams while it lives.
class BetweenDatagrams {
 public:
  // The hook is one global, so only one of these may live at a time. Clearing it in the destructor
  // also covers a test that returns early on a failed assertion; otherwise later reads would call
  // a function whose captured locals are gone.
  explicit BetweenDatagrams(std::function<void()> change) { _between_datagrams = std::move(change); }
  ~BetweenDatagrams() { _between_datagrams = nullptr; }
  // A copy would clear the hook when it ended, while the object it was copied from still counted
  // on it.
  BetweenDatagrams(const BetweenDatagrams&) = delete;
  BetweenDatagrams& operator=(const BetweenDatagrams&) = delete;
};

void put_in_another_rule_first() {
  nft({"insert", "rule", "inet", "quillet", "client_mark", "ip", "saddr", "10.0.11.3", "counter"});
}

// Another client's change made between the datagrams of a read of
// 10.0.10.5's handles: the kernel resumes its dump at a count of rules, so
// a rule gone before that point would skip one of 10.0.10.5's and one come
// in would send one twice. The read still gives exactly 10.0.10.5's rules.
TEST(RuleHandles, AReadDuringAnotherClientsChangeIsWhole) {
  crowded_table();
  int gaps = 0;
  {
    BetweenDatagrams count([&] { ++gaps; });
    read_client_rule_handles("10.0.10.5");
  }
  // Two gaps mean at least three datagrams. With a smaller table the changes below would come too
  // late to disturb the read, and the cases would pass without testing anything.
  ASSERT_GE(gaps, 2) << "a change in the first gap reaches the third datagram only";

  struct Interleaving {
    const char* change;
    std::function<void()> make;
  };
  const Interleaving cases[] = {
      {"none", [] {}},
      {"a logout before", [] { clear_client_rules("10.0.11.1"); }},
      {"a reconnect before", [] { set_client_rules("10.0.11.2", "02:00:00:00:11:02", 9, "eth1"); }},
      {"a rule put in first", put_in_another_rule_first},
      {"a connect after", [] { set_client_rules("10.0.11.4", "02:00:00:00:11:04", 10, "eth1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Built anew for each case, since the change made by the case before has altered the table.
    crowded_table();
    bool made = false;
    ClientRuleHandles read;
    {
      // Once: the change's own reads of handles pass through here as well.
      BetweenDatagrams once([&] {
        // exchange sets the flag before the change is made and returns its old value, so the hook
        // being called again by the change's own reads does nothing.
        if (!std::exchange(made, true)) c.make();
      });
      read = read_client_rule_handles("10.0.10.5");
    }
    ASSERT_TRUE(made);
    const ClientRuleHandles listed = listed_client_handles();
    ASSERT_EQ(listed.mark.size(), 300u);
    EXPECT_EQ(misread(read.mark, listed.mark), "");
    EXPECT_EQ(misread(read.tether, listed.tether), "");
  }
}

// A table that changes in every read gives no answer rather than a wrong one.
TEST(RuleHandles, ATableThatNeverHoldsStillIsNotRead) {
  crowded_table();
  // One more rule goes in at each gap, so each attempt sees the table change. After ten attempts
  // the read raises an error instead of returning a list that may have gaps.
  BetweenDatagrams every(put_in_another_rule_first);
  EXPECT_EQ(error_of([] { read_client_rule_handles("10.0.10.5"); }),
            "nft rules of 10.0.10.5 not read: the table changed during each of 10 reads");
}

// Another client coming and going as fast as nft can while 10.0.10.5's
// handles are read over and over: no read misses or repeats a rule.
TEST(RuleHandles, ReadsWhileAnotherClientComesAndGoesAreWhole) {
  crowded_table();
  const ClientRuleHandles listed = listed_client_handles();
  std::atomic<bool> done = false;
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) {
      // With --echo and --handle nft prints the new rule together with its handle, so the delete
      // can name exactly that rule without a listing.
      const std::string echoed = nft({"--echo", "--handle", "insert", "rule", "inet", "quillet", "client_mark", "ip",
                                      "saddr", "10.0.11.3", "counter"});
      // 9 is the length of "# handle ", so this is where the number starts; it runs to the end of
      // the line.
      const auto handle = echoed.find("# handle ") + 9;
      nft({"delete", "rule", "inet", "quillet", "client_mark", "handle",
           echoed.substr(handle, echoed.find('\n', handle) - handle)});
    }
    done = true;
  });
  int reads = 0, wrong = 0;
  std::string first_wrong;
  while (!done) {
    const ClientRuleHandles read = read_client_rule_handles("10.0.10.5");
    ++reads;
    const std::string difference = misread(read.mark, listed.mark) + misread(read.tether, listed.tether);
    if (difference.empty()) continue;
    // Only the first difference is kept for the message, and the verdict is given after the other
    // thread has been joined.
    if (++wrong == 1) first_wrong = difference;
  }
  other.join();
  EXPECT_EQ(wrong, 0) << "of " << reads << " reads; the first: " << first_wrong;
}

TEST(TetherCounters, BadArgumentsChangeNothing) {
  load(BASE_TABLE);
  reset_tether_chain();
  add_client_tether_counters("10.0.10.5");
  LogCapture log;
  // Adding normally removes the old pair first. The arguments are checked before that, so a bad
  // call leaves the counters that are there, and the final count is still two.
  EXPECT_EQ(error_of([] { add_client_tether_counters("10.0.10.5", "abcdefghijklmnop"); }),
            "invalid interface name: 'abcdefghijklmnop'");
  EXPECT_EQ(error_of([] { add_client_tether_counters("10.0.10.x"); }), "invalid IPv4 address: '10.0.10.x'");
  EXPECT_THAT(nft_commands(log), IsEmpty());
  EXPECT_EQ(tether_rules().size(), 2u);
}

TEST(TetherCounters, RemoveAndReadAreQuietWithoutChain) {
  LogCapture log;
  // The reads go through three stages: no table, a table without the chain, and an empty chain.
  // Each gives an empty map and no message of its own.
  remove_client_tether_counters("10.0.10.5");
  remove_client_tether_counters("");
  EXPECT_THAT(read_tether_counters(), IsEmpty());
  load(BASE_TABLE);
  EXPECT_THAT(read_tether_counters(), IsEmpty());
  reset_tether_chain();
  EXPECT_THAT(read_tether_counters(), IsEmpty());
  EXPECT_THAT(own_lines(log), IsEmpty());
}

TEST(TetherCounters, AddFailsUntilTheChainIsReset) {
  load(BASE_TABLE);
  EXPECT_THAT(error_of([] { add_client_tether_counters("10.0.10.5"); }), HasSubstr("nft failed: "));
}

// Real packets from a client namespace with chosen TTLs.
TEST(TetherCounters, CountsPacketsByTtl) {
  load(BASE_TABLE);
  // The client gets a network stack of its own, so its packets really arrive at the box through
  // eth1 and pass the prerouting hook the counters sit on.
  testkit::make_peer_netns("client");
  testkit::add_veth("eth1", "c0", "client");
  testkit::set_address("eth1", "10.0.10.1/24");
  testkit::run_in_netns("client", {"/usr/sbin/ip", "addr", "add", "10.0.10.5/24", "dev", "c0"});
  testkit::run_in_netns("client", {"/usr/sbin/ip", "link", "set", "c0", "up"});
  reset_tether_chain();
  add_client_tether_counters("10.0.10.5", "eth1");
  add_client_tether_counters("10.0.10.9", "eth1");
  // Only the hop rule of 10.0.10.9 stays.
  for (const auto& line : lines_with(nft({"-a", "list", "chain", "inet", "quillet", "tether_watch"}), "tether-own:10.0.10.9"))
    nft({"delete", "rule", "inet", "quillet", "tether_watch", "handle", line.substr(line.rfind(' ') + 1)});

  testkit::run_in_netns("client", {"/usr/sbin/ip", "addr", "add", "10.0.10.9/24", "dev", "c0"});
  // Each ping is answered, so its request passed the counters before they
  // are read; the first may wait a while on neighbour resolution.
  const auto ping = [](const std::string& from, int ttl) {
    // ASSERT_EQ returns from the lambda only, which is why the callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test.
    ASSERT_EQ(testkit::run_in_netns("client", {"/usr/bin/busybox", "ping", "-c", "1", "-W", "10", "-I", from, "-t",
                                               std::to_string(ttl), "10.0.10.1"}),
              0);
  };
  // 128 and 64 count as own, which makes 2, and 127 as hop, which makes 1. 62, 65 and 253 are in
  // neither set and must not be counted.
  for (int ttl : {128, 64, 127, 62, 65, 253}) ASSERT_NO_FATAL_FAILURE(ping("10.0.10.5", ttl));
  // 254 and 63 make 2 for hop. 64 would count as own, but that rule was deleted, so the own count
  // has to read 0 and the address must still be reported.
  for (int ttl : {254, 63, 64}) ASSERT_NO_FATAL_FAILURE(ping("10.0.10.9", ttl));

  const auto counts = read_tether_counters();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts.at("10.0.10.5").own_packets, 2u);
  EXPECT_EQ(counts.at("10.0.10.5").hop_packets, 1u);
  EXPECT_EQ(counts.at("10.0.10.9").own_packets, 0u);
  EXPECT_EQ(counts.at("10.0.10.9").hop_packets, 2u);
}

TEST(TetherCounters, OtherInterfaceIsNotCounted) {
  load(BASE_TABLE);
  testkit::make_peer_netns("client");
  testkit::add_veth("eth1", "c0", "client");
  testkit::set_address("eth1", "10.0.10.1/24");
  testkit::run_in_netns("client", {"/usr/sbin/ip", "addr", "add", "10.0.10.5/24", "dev", "c0"});
  testkit::run_in_netns("client", {"/usr/sbin/ip", "link", "set", "c0", "up"});
  reset_tether_chain();
  add_client_tether_counters("10.0.10.5", "eth0.11");
  // Answered: the request went past the counters, which did not take it.
  ASSERT_EQ(testkit::run_in_netns("client", {"/usr/bin/busybox", "ping", "-c", "1", "-W", "10", "-t", "64", "10.0.10.1"}),
            0);
  const auto counts = read_tether_counters();
  // The rule is bound to eth0.11 while the ping came in through eth1. Its address and TTL fit, so
  // only the interface keeps the count at 0, and the address is still listed because its rules
  // exist.
  ASSERT_EQ(counts.count("10.0.10.5"), 1u);
  EXPECT_EQ(counts.at("10.0.10.5").own_packets, 0u);
}

}  // namespace
}  // namespace quillet::fw_rules
