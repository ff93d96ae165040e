// Identifiers, the tc runner and the exact command vectors, checked against
// a recording tc.
#include "shaper/shaper.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "state_db/state_db.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/command.h"
#include "platform/db.h"
#include "recording_tc.h"
#include "test_segments.h"

namespace quillet::shaper {
namespace {

using testing::add_segment;
using testing::RecordingTc;
using testing::words;
using Calls = std::vector<std::vector<std::string>>;

// Splits each command string into words, so expected commands can be written as plain text and
// compared with what the recording tc gives back from calls(), which leaves out the path of tc
// itself.
Calls lines(const std::vector<std::string>& commands) {
  Calls out;
  for (const auto& c : commands) out.push_back(words(c));
  return out;
}

// Log lines ("LEVEL message") that begin with prefix.
std::vector<std::string> matching(const testkit::LogCapture& log, const std::string& prefix) {
  std::vector<std::string> out;
  // rfind with position 0 can match at the start of the line and nowhere else, so text further on
  // in a message never counts. The level is the first word of a line, which is how the tests below
  // select "WARNING" or "INFO tc upload".
  for (const auto& l : log.lines())
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// Gives each test a fresh settings database, an eth1 to stand for the primary LAN and a tc that
// records instead of acting. googletest builds a new fixture object per test, so recorded calls
// and canned replies do not leak from one test to the next.
class Shaper : public ::testing::Test {
 protected:
  void SetUp() override {
    state_db::init_db();  // the settings the LAN interface is read from
    // eth1 has to exist before the code under test looks for the LAN: without it the primary LAN
    // is taken to be eth0.10 and the expected commands below would name the wrong device.
    testkit::add_veth("eth1", "peer1");
  }
  // A canned reply stays in force for the commands that follow until another is set, and calls()
  // goes on collecting across replies. Tests that loop over cases therefore call clear() first.
  RecordingTc tc;
};

TEST(ShaperIdentifiers, MinorClassIdAndUploadParent) {
  struct Case {
    std::string ip;
    std::optional<std::int64_t> vlan;
    std::int64_t minor;
    std::string class_id, parent;
  } cases[] = {
      {"10.0.10.116", std::nullopt, 116, "1:74", "1:1"},
      {"10.0.10.116", 10, 116, "1:74", "1:1"},
      {"10.0.10.150", std::nullopt, 150, "1:96", "1:1"},
      {"10.0.11.100", 11, 356, "1:164", "1:100"},
      {"10.0.12.101", 12, 613, "1:265", "1:200"},
      {"10.0.12.250", 12, 762, "1:2fa", "1:200"},
      {"10.0.19.153", 19, 0x999, "1:999", "1:900"},
      {"10.0.254.250", 254, 62714, "1:f4fa", "1:f400"},
      // Not refused, though no DHCP pool hands them out.
      {"10.0.10.0", std::nullopt, 0, "1:0", "1:1"},
      {"10.0.11.0", 11, 256, "1:100", "1:100"},
      {"10.0.10.255", std::nullopt, 255, "1:ff", "1:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(class_minor_for_ip(c.ip, c.vlan), c.minor) << c.ip;
    EXPECT_EQ(_client_class_id(c.ip, c.vlan), c.class_id) << c.ip;
    // Goes through both steps, VLAN to index and index to parent, so a mistake in either one
    // shows. VLAN 254 gives index 244, which is 0xf4, hence the parent 1:f400.
    EXPECT_EQ(_vendo_parent_id(_vendo_index_for_vlan(c.vlan)), c.parent) << c.ip;
  }
}

// Index 0 is the special case: it maps to the total 1:1 and not to 1:0. The others are index * 256
// in hex, so 10 gives a00 and 16 gives 1000.
TEST(ShaperIdentifiers, ParentsAndRates) {
  const std::pair<std::int64_t, std::string> parents[] = {
      {0, "1:1"}, {1, "1:100"}, {10, "1:a00"}, {16, "1:1000"}, {244, "1:f400"}};
  for (const auto& [idx, id] : parents) EXPECT_EQ(_vendo_parent_id(idx), id);

  // Fractions are cut off, not rounded (2.9 becomes 2), and whatever falls below 1, negative
  // values included, is raised to 1kbit, so tc is never handed a zero or negative rate.
  const std::pair<double, std::string> rates[] = {{0, "1kbit"},         {1, "1kbit"},   {-5, "1kbit"},
                                                  {2.9, "2kbit"},       {5000, "5000kbit"}, {20000, "20000kbit"},
                                                  {10000000, "10000000kbit"}};
  for (const auto& [kbps, text] : rates) EXPECT_EQ(_kbps_to_kbit(kbps), text) << kbps;
}

// The address check is strict: four decimal octets up to 255, no leading zero, no sign and no
// white space around them. The address goes into the error text quoted and with a newline escaped,
// so a bad value cannot break the log line it ends up in.
TEST(ShaperIdentifiers, RefusedAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.10.256", "'10.0.10.256'"}, {"010.0.10.5", "'010.0.10.5'"},   {" 10.0.10.5", "' 10.0.10.5'"},
      {"10.0.10.5\n", "'10.0.10.5\\n'"}, {"", "''"},                      {"word", "'word'"},
      {"10.0.10", "'10.0.10'"},          {"10.0.10.5.6", "'10.0.10.5.6'"}, {"10.0.1000.5", "'10.0.1000.5'"},
      {"10.0.10.-5", "'10.0.10.-5'"},
  };
  for (const auto& [ip, quoted] : cases) {
    try {
      class_minor_for_ip(ip);
      ADD_FAILURE() << "accepted " << quoted;
    } catch (const ShaperError& e) {
      EXPECT_EQ(std::string(e.what()), "invalid IPv4 address: " + quoted);
    }
    // The class id is derived through the same check, with a VLAN given as well as without, so a
    // bad address fails before an id can be made from it.
    EXPECT_THROW(_client_class_id(ip, 11), ShaperError) << quoted;
  }
  // An accepted address comes back unchanged.
  EXPECT_EQ(_validate_ip("192.168.0.1"), "192.168.0.1");
}

// An explicit VLAN always names the tagged interface. That includes VLAN 10, which here gives
// eth0.10, although for the class minor it counts the same as no VLAN at all.
TEST(ShaperIdentifiers, SegmentDownloadInterfaces) {
  EXPECT_EQ(_download_iface_for_vlan(12), "eth0.12");
  EXPECT_EQ(_download_iface_for_vlan(10), "eth0.10");
  EXPECT_EQ(_download_iface_for_vlan(254), "eth0.254");
}

TEST_F(Shaper, PrimaryLanFollowsItsInterface) {
  EXPECT_EQ(_download_iface_for_vlan(std::nullopt), "eth1");
  // Removing eth1 in the middle of the test shows that the interface is looked up at each call:
  // the same process gets eth1 first and eth0.10 afterwards, so a result kept from earlier would
  // fail here.
  ASSERT_TRUE(command::run({"/usr/sbin/ip", "link", "del", "eth1"}, std::chrono::seconds(5)).ok());
  EXPECT_EQ(_download_iface_for_vlan(std::nullopt), "eth0.10");
  EXPECT_EQ(_primary_lan_iface(), "eth0.10");
}

// On success the runner returns stdout untouched, spaces and newline included. On failure it
// judges stderr, or stdout if stderr is empty, trimmed and joined to one line. With the tolerant
// flag a few known texts turn into an empty result, and anything else is thrown with "tc failed: "
// in front.
TEST_F(Shaper, RunnerAnswers) {
  struct Case {
    // The row with "File exists" on stdout and "something else" on stderr fixes the precedence:
    // stdout is not searched for a tolerated text once stderr has something to say. The row with
    // no output at all fails even when tolerant, since there is no text to recognise.
    int rc;
    std::string out, err;
    bool ignore;
    std::string result;  // or the error text when error is set
    bool error;
  } cases[] = {
      {0, " qdisc htb 1: root \n", "", false, " qdisc htb 1: root \n", false},
      {0, "", "", true, "", false},
      {2, "", "Error: Cannot delete qdisc with handle of zero.\n", true, "", false},
      {2, "", "Error: Cannot delete qdisc with handle of zero.\n", false,
       "tc failed: Error: Cannot delete qdisc with handle of zero.", true},
      {2, "RTNETLINK answers: File exists\n", "", true, "", false},
      {2, "RTNETLINK answers: File exists", "Error: something else", true, "tc failed: Error: something else", true},
      {1, "", "  Cannot find device \"eth0.42\"\n", true, "", false},
      {2, "", "RTNETLINK answers: No such file or directory", true, "", false},
      {2, "", "Error: Invalid handle.", true, "tc failed: Error: Invalid handle.", true},
      {1, "", "", true, "tc failed: ", true},
      // What the kernel says over two lines is one line of the log.
      {2, "", "Error: TC classifier not found.\nWe have an error talking to the kernel\n", true,
       "tc failed: Error: TC classifier not found. We have an error talking to the kernel", true},
  };
  for (const auto& c : cases) {
    tc.reply(c.rc, c.out, c.err);
    try {
      // When an error is expected the call throws before the comparison takes place, and the catch
      // block checks the text. If it returns instead, the next line reports the missing error.
      EXPECT_EQ(_run_tc({"qdisc", "show", "dev", "eth1"}, c.ignore), c.result) << c.err;
      EXPECT_FALSE(c.error) << c.err;
    } catch (const ShaperError& e) {
      EXPECT_TRUE(c.error) << e.what();
      EXPECT_EQ(std::string(e.what()), c.result);
    }
  }
  EXPECT_EQ(tc.calls().back(), words("qdisc show dev eth1"));
}

// The recorder leaves the program path out, so the log line is where the full path is checked. The
// comparison covers the whole log: one DEBUG line per command and nothing more.
TEST_F(Shaper, RunnerLogsTheWholeCommand) {
  testkit::LogCapture log;
  _run_tc({"class", "show", "dev", "eth0"});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG tc: /usr/sbin/tc class show dev eth0"});
}

TEST_F(Shaper, RunnerTimesOutEvenWhenTolerant) {
  // The reply is one that the tolerant flag would accept if it arrived in time. As the delay is
  // longer than the runner waits, the result has to be the time-out and not a forgiven failure.
  tc.reply(2, "", "File exists");
  tc.delay_seconds(8);
  try {
    _run_tc({"qdisc", "show"}, true);
    ADD_FAILURE() << "no time-out";
  } catch (const ShaperError& e) {
    EXPECT_EQ(std::string(e.what()), "tc timed out");
  }
}

// Tolerance covers what tc answers, not the lack of tc. The probes for a root and for client
// classes take the same failure as "nothing there" and do not throw, so callers that merely ask
// about state keep working.
TEST(ShaperRunner, MissingToolRaisesEvenWhenTolerant) {
  // An empty tmpfs over /usr/sbin hides the tools for the whole mount namespace, which is why it
  // has to be taken off again at the end: other tests run tc and ip from that directory.
  ASSERT_EQ(mount("tmpfs", "/usr/sbin", "tmpfs", 0, nullptr), 0);
  try {
    _run_tc({"qdisc", "show"}, true);
    ADD_FAILURE() << "no error";
  } catch (const ShaperError& e) {
    EXPECT_EQ(std::string(e.what()), "/usr/sbin/tc not found");
  }
  EXPECT_FALSE(is_initialized("eth1"));
  EXPECT_TRUE(list_client_classes("eth1").empty());
  // MNT_DETACH takes the mount out of the tree at once, even if something still holds it open.
  umount2("/usr/sbin", MNT_DETACH);
}

// The one batch that makes the box class's queue on dev under a segment
// total of rate (box_kbps the box class's guaranteed rate): the queue, a
// hash table per kind of answer on the destination MAC's last octet, the
// filters that pick the kind (DHCP, HTTP and HTTPS answers first), the top
// class, the two kinds with three and one quarters of the box's rate, and
// one class and bucket per octet and kind.
std::vector<std::string> box_queue_batch(const std::string& dev, const std::string& rate, std::int64_t box_kbps) {
  const std::string at = "dev " + dev + " parent ff00: ";
  // The offset counts from the start of the IP header, and the destination MAC begins 14 bytes
  // before it. The four bytes at -12 are therefore the third to the sixth of that MAC, and the
  // mask keeps the last. That octet becomes the bucket number in the linked table.
  const std::string hash = " hashkey mask 0x000000ff at -12 link ";
  // The order matters. The tables 2: and 3: must exist before a filter can link to them, and the
  // rule that matches everything must follow the three specific ones, because u32 takes filters of
  // one priority in turn and would otherwise send all traffic to table 3.
  std::vector<std::string> out{
      "qdisc replace dev " + dev + " parent 1:ff00 handle ff00: htb",
      "filter add " + at + "protocol ip prio 1 handle 2: u32 divisor 256",
      "filter add " + at + "protocol ip prio 1 handle 3: u32 divisor 256",
      "filter add " + at + "protocol ip prio 1 u32 ht 800:: match ip protocol 17 0xff match ip sport 67 0xffff" +
          hash + "2:",
      "filter add " + at + "protocol ip prio 1 u32 ht 800:: match ip protocol 6 0xff match ip sport 80 0xffff" +
          hash + "2:",
      "filter add " + at + "protocol ip prio 1 u32 ht 800:: match ip protocol 6 0xff match ip sport 443 0xffff" +
          hash + "2:",
      "filter add " + at + "protocol ip prio 1 u32 ht 800:: match u32 0 0" + hash + "3:",
      "class replace " + at + "classid ff00:1 htb rate " + rate + " ceil " + rate};
  // Integer arithmetic: a box rate of 2500 splits into 1875 for kind 2 and 625 for kind 3. HTB
  // offers spare bandwidth to the lower prio first, so kind 2 also borrows ahead of kind 3.
  for (const auto& [kind, kbps, prio] : {std::tuple{2, box_kbps * 3 / 4, 0}, std::tuple{3, box_kbps / 4, 1}}) {
    out.push_back(fmt::format("class replace dev {} parent ff00:1 classid ff00:{} htb rate {}kbit ceil {} prio {}",
                              dev, kind, kbps, rate, prio));
    for (int octet = 0; octet < 256; ++octet) {
      // The kind is the high byte and the octet the low one: kind 2 with octet 0x65 gives
      // ff00:265, and kind 3 with octet 0 gives ff00:300. The two ranges cannot meet, nor can they
      // touch the kinds' own classes ff00:2 and ff00:3.
      const std::string class_id = fmt::format("ff00:{:x}", kind << 8 | octet);
      // The guarantee is a token one, 256 * 8 bit/s per kind, so the leaves live on what they
      // borrow. HTB would derive the quantum from that tiny rate; setting it to one full Ethernet
      // frame gives the destinations equal turns.
      out.push_back(fmt::format("class replace dev {} parent ff00:{} classid {} htb rate 8bit ceil {} prio {} "
                                "quantum 1514",
                                dev, kind, class_id, rate, prio));
      // The hash has already chosen the bucket by the octet, so the filter inside it needs no
      // condition of its own. The class is listed before the filter that points to it.
      out.push_back(fmt::format("filter add {}protocol ip prio 1 u32 ht {}:{:x}: match u32 0 0 flowid {}", at, kind,
                                octet, class_id));
    }
  }
  return out;
}

// Primary LAN on eth1, VLAN 11 without overrides, VLAN 12 with 30000 down
// and 5000 up, totals 50000 and 20000, on interfaces without our roots yet:
// each step, whether a failure that tc's tolerated texts describe is
// ignored, and the batch a step runs (one tc process) when it runs one.
// Unclassified traffic borrows under each total as a customer does; the
// box's own answers to a LAN get a class under the LAN's total, guaranteed
// a twentieth of it, that borrows after the customers, with a queue per
// destination.
struct Step {
  // For a step with a batch, line repeats the batch's first command. A test that makes line fail
  // therefore hits a single command inside the batch, while the step still records the batch in
  // full.
  std::string line;
  bool tolerant = false;
  std::vector<std::string> batch;
  // The commands recorded when the step runs whole.
  std::vector<std::string> recorded() const { return batch.empty() ? std::vector<std::string>{line} : batch; }
};

// Steps 0 to 23 are three download trees of eight steps each, and 24 to 30 are the upload tree;
// the tests below rely on these positions. The box class gets a twentieth of the total (50000 / 20
// = 2500, 30000 / 20 = 1500). On eth0 the total is shared by two units and the box's own LAN,
// 20000 / 3 = 6666, and VLAN 12's cap of 5000 lowers both its rate and its ceiling.
const Step WORKED_EXAMPLE[] = {
    {"qdisc show dev eth1"},
    {"qdisc del dev eth1 root", true},
    {"qdisc add dev eth1 root handle 1: htb default ffff"},
    {"class replace dev eth1 parent 1: classid 1:1 htb rate 50000kbit ceil 50000kbit"},
    {"class replace dev eth1 parent 1:1 classid 1:ffff htb rate 8kbit ceil 50000kbit"},
    {"class replace dev eth1 parent 1:1 classid 1:ff00 htb rate 2500kbit ceil 50000kbit prio 1"},
    {"qdisc show dev eth1 parent 1:ff00"},
    {"qdisc replace dev eth1 parent 1:ff00 handle ff00: htb", false, box_queue_batch("eth1", "50000kbit", 2500)},
    {"qdisc show dev eth0.11"},
    {"qdisc del dev eth0.11 root", true},
    {"qdisc add dev eth0.11 root handle 1: htb default ffff"},
    {"class replace dev eth0.11 parent 1: classid 1:1 htb rate 50000kbit ceil 50000kbit"},
    {"class replace dev eth0.11 parent 1:1 classid 1:ffff htb rate 8kbit ceil 50000kbit"},
    {"class replace dev eth0.11 parent 1:1 classid 1:ff00 htb rate 2500kbit ceil 50000kbit prio 1"},
    {"qdisc show dev eth0.11 parent 1:ff00"},
    {"qdisc replace dev eth0.11 parent 1:ff00 handle ff00: htb", false, box_queue_batch("eth0.11", "50000kbit", 2500)},
    {"qdisc show dev eth0.12"},
    {"qdisc del dev eth0.12 root", true},
    {"qdisc add dev eth0.12 root handle 1: htb default ffff"},
    {"class replace dev eth0.12 parent 1: classid 1:1 htb rate 30000kbit ceil 30000kbit"},
    {"class replace dev eth0.12 parent 1:1 classid 1:ffff htb rate 8kbit ceil 30000kbit"},
    {"class replace dev eth0.12 parent 1:1 classid 1:ff00 htb rate 1500kbit ceil 30000kbit prio 1"},
    {"qdisc show dev eth0.12 parent 1:ff00"},
    {"qdisc replace dev eth0.12 parent 1:ff00 handle ff00: htb", false, box_queue_batch("eth0.12", "30000kbit", 1500)},
    {"qdisc show dev eth0"},
    {"qdisc del dev eth0 root", true},
    {"qdisc add dev eth0 root handle 1: htb default ffff"},
    {"class replace dev eth0 parent 1: classid 1:1 htb rate 20000kbit ceil 20000kbit"},
    {"class replace dev eth0 parent 1:1 classid 1:ffff htb rate 8kbit ceil 20000kbit"},
    {"class replace dev eth0 parent 1:1 classid 1:100 htb rate 6666kbit ceil 20000kbit", true},
    {"class replace dev eth0 parent 1:1 classid 1:200 htb rate 5000kbit ceil 5000kbit", true},
};
// Index of the class 1:100 for VLAN 11: the upload tree starts at 24, and its probe, delete, root,
// total and default class come first. A step added or removed earlier in the table moves it.
constexpr std::size_t FIRST_FAIR_SHARE_PARENT = 29;

// The recorded commands of the steps for which keep holds.
Calls recorded(const std::function<bool(std::size_t)>& keep) {
  Calls out;
  // One step may stand for many commands: each box queue batch expands to 1,034 of them, 8 for the
  // top and 513 for each of the two kinds.
  for (std::size_t j = 0; j < std::size(WORKED_EXAMPLE); ++j)
    if (keep(j))
      for (const auto& line : WORKED_EXAMPLE[j].recorded()) out.push_back(words(line));
  return out;
}

// VLAN 11 has no caps and so takes the global download total and an equal upload share. VLAN 12
// has both, which puts the two ways through the rate selection into a single example.
void add_worked_example_segments() {
  add_segment(11);
  add_segment(12, 30000, 5000);
}

TEST_F(Shaper, WorkedExampleBuildsEveryTree) {
  add_worked_example_segments();
  testkit::LogCapture log;
  setup_root_qdiscs(50000, 20000);
  // The comparison covers the order as well as the content: the LAN first, then the segments, then
  // the WAN, and parents before their children within each tree.
  EXPECT_EQ(tc.calls(), recorded([](std::size_t) { return true; }));
  EXPECT_EQ(matching(log, "INFO tc "), (std::vector<std::string>{
                                      "INFO tc download tree on eth1: total_down=50000 kbps",
                                      "INFO tc download tree on eth0.11 (vlan 11): total_down=50000 kbps",
                                      "INFO tc download tree on eth0.12 (vlan 12): total_down=30000 kbps",
                                      "INFO tc upload tree on eth0: total_up=20000 kbps, remote_units=2",
                                  }));
}

// A queue already below the box class keeps its filters: only its classes
// are changed, to the new total. A queue of the release before (one class
// per address, no kinds) is made anew.
TEST_F(Shaper, AnExistingBoxQueueHasItsClassesChanged) {
  // The same reply answers both questions, the one for the queue and the one for class ff00:3, so
  // each text holds a qdisc line and a class line. The second text has no class ff00:3, which is
  // what marks the queue as one to be made anew.
  const std::string queue = "qdisc htb ff00: parent 1:ff00 r2q 10 default 0 direct_packets_stat 0 direct_qlen 1000\n";
  const struct {
    std::string what, shown;
    bool made_anew;
  } cases[] = {
      {"this release's", queue + "class htb ff00:3 parent ff00:1 prio 1 rate 100Kbit ceil 8Mbit\n", false},
      {"the release before's", queue + "class htb ff00:103 parent ff00: prio 0 rate 8Mbit ceil 8Mbit\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tc.clear();
    tc.reply(0, c.shown);
    _build_box_queue("eth1", 8000);
    Calls expected = lines({"qdisc show dev eth1 parent 1:ff00", "class show dev eth1 classid ff00:3"});
    if (c.made_anew) expected.push_back(words("qdisc del dev eth1 parent 1:ff00"));
    // The box class gets 8000 / 20 = 400. For a queue that stays, the class lines alone are
    // expected, since "replace" can be repeated while "filter add" without a handle would add a
    // second copy each time. For one made anew, the delete comes first and the full batch follows.
    for (const auto& line : box_queue_batch("eth1", "8000kbit", 400))
      if (c.made_anew || line.rfind("class replace", 0) == 0) expected.push_back(words(line));
    EXPECT_EQ(tc.calls(), expected);
  }
}

// "File exists" from one command at a time: a tolerant command lets its tree
// go on; any other ends that tree (the next tree still follows) with its
// error line. A batch runs every command before it fails. Each command is a
// case of its own: each runs the whole setup again.
class ShaperWorkedExample : public Shaper, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ShaperWorkedExample, ToleratesOnlyItsTolerantCommands) {
  add_worked_example_segments();
  // For each step, the index of the first step after its own tree, or the end of the table for the
  // upload tree. The assertion below stops the build if the table grows and this one does not.
  constexpr std::size_t tree_end[] = {8,  8,  8,  8,  8,  8,  8,  8,  16, 16, 16, 16, 16, 16, 16, 16,
                                      24, 24, 24, 24, 24, 24, 24, 24, 31, 31, 31, 31, 31, 31, 31};
  static_assert(std::size(tree_end) == std::size(WORKED_EXAMPLE));
  const std::size_t i = GetParam();
  const auto& step = WORKED_EXAMPLE[i];
  // This is a text that the runner tolerates when asked to, so whether the tree goes on depends on
  // how that one command was issued and not on the message.
  tc.reply(2, "", "RTNETLINK answers: File exists");
  tc.only_for(step.line);
  testkit::LogCapture log;
  setup_root_qdiscs(50000, 20000);
  // For a strict step the commands up to and including it are expected, then those from the next
  // tree on. If step 3 fails, 4 to 7 are missing and 8 to 30 still run. If the step is a batch,
  // all of its commands count as run.
  EXPECT_EQ(tc.calls(), recorded([&](std::size_t j) { return step.tolerant || j <= i || j >= tree_end[i]; }))
      << step.line;
  EXPECT_EQ(matching(log, "ERROR").size() + matching(log, "WARNING").size(), step.tolerant ? 0u : 1u) << step.line;
}

// The range comes from the size of the table, so a new step gets a test case of its own without a
// change here.
INSTANTIATE_TEST_SUITE_P(EachCommand, ShaperWorkedExample,
                         ::testing::Range<std::size_t>(0, std::size(WORKED_EXAMPLE)));

TEST_F(Shaper, FailingFairShareParentIsSkipped) {
  add_worked_example_segments();
  // Not a tolerated text, so the command does fail, although it is issued as tolerant. The failure
  // is caught for that one parent: the parent of VLAN 12 is still made, and the closing line still
  // counts two units, not the parents that succeeded.
  tc.reply(2, "", "Error: Invalid rate.");
  tc.only_for(WORKED_EXAMPLE[FIRST_FAIR_SHARE_PARENT].line);
  testkit::LogCapture log;
  setup_root_qdiscs(50000, 20000);
  EXPECT_EQ(tc.calls(), recorded([](std::size_t) { return true; }));
  EXPECT_EQ(matching(log, "WARNING"),
            std::vector<std::string>{"WARNING tc upload parent for vendo 1 (vlan 11) failed: tc failed: Error: "
                                     "Invalid rate."});
  EXPECT_EQ(matching(log, "INFO tc upload"),
            std::vector<std::string>{"INFO tc upload tree on eth0: total_up=20000 kbps, remote_units=2"});
}

TEST_F(Shaper, NoRemoteUnitsGivesTheBaseUploadCommands) {
  testkit::LogCapture log;
  setup_root_qdiscs(8000, 2000);
  const auto calls = tc.calls();
  // Seven single commands come before the LAN's batch, and the box class rate is 8000 / 20 = 400.
  const std::size_t lan_tree = 7 + box_queue_batch("eth1", "8000kbit", 400).size();
  // Has to be an assertion that ends the test, because the slice below would run past the end of a
  // shorter list.
  ASSERT_EQ(calls.size(), lan_tree + 5);
  EXPECT_EQ(Calls(calls.begin() + static_cast<std::ptrdiff_t>(lan_tree), calls.end()),
            lines({
                "qdisc show dev eth0",
                "qdisc del dev eth0 root",
                "qdisc add dev eth0 root handle 1: htb default ffff",
                "class replace dev eth0 parent 1: classid 1:1 htb rate 2000kbit ceil 2000kbit",
                "class replace dev eth0 parent 1:1 classid 1:ffff htb rate 8kbit ceil 2000kbit",
            }));
  EXPECT_EQ(matching(log, "INFO tc upload"),
            std::vector<std::string>{"INFO tc upload tree on eth0: total_up=2000 kbps, remote_units=0"});
}

// Each share is the total divided by the number of units plus one for the box's own LAN, with a
// floor of 8: 1000 / 201 gives 4 and is raised. A unit's cap counts between 64 and 10000000 and is
// otherwise ignored. It is held to the total as the ceiling, and it pulls the rate down with it
// when it is below the share.
TEST_F(Shaper, FairShareParents) {
  using Rec = remote_units::SegmentRecord;
  const auto rec = [](std::int64_t vlan, db::Value up) { return Rec{{"vlan", db::Value(vlan)}, {"bw_total_up_kbps", up}}; };
  struct Case {
    std::string what;
    std::int64_t total;
    std::vector<Rec> subs;
    std::string last;  // the last unit's parent class command
  } cases[] = {
      {"share floor", 1000, std::vector<Rec>(200, rec(11, {})),
       "class replace dev eth0 parent 1:1 classid 1:100 htb rate 8kbit ceil 1000kbit"},
      {"override above total", 20000, {rec(11, {}), rec(13, 30000)},
       "class replace dev eth0 parent 1:1 classid 1:300 htb rate 6666kbit ceil 20000kbit"},
      {"override below share", 20000, {rec(11, 100)},
       "class replace dev eth0 parent 1:1 classid 1:100 htb rate 100kbit ceil 100kbit"},
      {"override below range", 20000, {rec(11, 63)},
       "class replace dev eth0 parent 1:1 classid 1:100 htb rate 10000kbit ceil 20000kbit"},
      {"override above range", 20000000, {rec(11, 10000001)},
       "class replace dev eth0 parent 1:1 classid 1:100 htb rate 10000000kbit ceil 20000000kbit"},
      {"override not a number", 20000, {rec(11, "fast")},
       "class replace dev eth0 parent 1:1 classid 1:100 htb rate 10000kbit ceil 20000kbit"},
      {"index 244", 20000, {rec(254, 64)},
       "class replace dev eth0 parent 1:1 classid 1:f400 htb rate 64kbit ceil 64kbit"},
  };
  for (const auto& c : cases) {
    tc.clear();
    _build_upload_tree(c.total, c.subs);
    const auto calls = tc.calls();
    // Five commands build the base of the tree, then each record adds one, even where 200 records
    // name the same VLAN. The last command therefore belongs to the last record.
    ASSERT_EQ(calls.size(), 5 + c.subs.size()) << c.what;
    EXPECT_EQ(calls.back(), words(c.last)) << c.what;
  }
}

TEST_F(Shaper, SegmentDownloadOverrides) {
  add_segment(13, 80000);    // above the global total: still the segment's own cap
  add_segment(14, 63);       // below the valid range: the global total
  add_segment(15, 10000001); // above the valid range: the global total
  add_segment(16, "fast");
  setup_root_qdiscs(50000, 20000);
  const auto calls = tc.calls();
  // Download differs from upload here: a valid cap above the global total stands as it is, 80000
  // against 50000, where an upload cap would be held to the total. Caps out of range or not
  // numeric fall back to the global total.
  for (const auto& [dev, rate] : std::vector<std::pair<std::string, std::string>>{
           {"eth0.13", "80000kbit"}, {"eth0.14", "50000kbit"}, {"eth0.15", "50000kbit"}, {"eth0.16", "50000kbit"}})
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        words("class replace dev " + dev + " parent 1: classid 1:1 htb rate " + rate + " ceil " + rate)),
              calls.end())
        << dev;
}

TEST_F(Shaper, FailingTreesAreLoggedAndTheOthersBuilt) {
  add_segment(11);
  // Applies to all commands, as no single one is picked out. Since even the opening probe fails,
  // no tree gets as far as deleting a root.
  tc.reply(2, "", "Error: Exclusivity flag on, cannot modify.");
  testkit::LogCapture log;
  setup_root_qdiscs(50000, 20000);
  // Not a tolerated text: each tree fails at its first command.
  EXPECT_EQ(tc.calls(), lines({"qdisc show dev eth1", "qdisc show dev eth0.11", "qdisc show dev eth0"}));
  EXPECT_EQ(matching(log, "ERROR"),
            (std::vector<std::string>{
                "ERROR tc download setup on eth1 failed: tc failed: Error: Exclusivity flag on, cannot modify.",
                "ERROR tc download setup on eth0.11 (vlan 11) failed: tc failed: Error: Exclusivity flag on, "
                "cannot modify.",
                "ERROR tc upload setup on eth0 failed: tc failed: Error: Exclusivity flag on, cannot modify.",
            }));
}

TEST_F(Shaper, TearDownAndProbe) {
  add_segment(11);
  tear_down_qdiscs();
  // The LAN and the WAN come first, then the segments found in the database. These commands go out
  // without a probe for whether a root is there.
  EXPECT_EQ(tc.calls(), lines({"qdisc del dev eth1 root", "qdisc del dev eth0 root", "qdisc del dev eth0.11 root"}));

  // The LAN on its VLAN fallback: the LAN port is still named, then the fallback.
  ASSERT_TRUE(command::run({"/usr/sbin/ip", "link", "del", "eth1"}, std::chrono::seconds(5)).ok());
  tc.clear();
  tear_down_qdiscs();
  EXPECT_EQ(tc.calls(), lines({"qdisc del dev eth1 root", "qdisc del dev eth0.10 root", "qdisc del dev eth0 root",
                               "qdisc del dev eth0.11 root"}));

  tc.clear();
  // The probe looks for our own root, an HTB with handle 1:. The noqueue root in the next reply
  // does not count, and a device that tc cannot find reads as not initialized instead of raising
  // an error.
  tc.reply(0, "qdisc htb 1: root refcnt 2 r2q 10 default 0xffff direct_packets_stat 0\n");
  EXPECT_TRUE(is_initialized());
  tc.reply(0, "qdisc noqueue 0: root refcnt 2\n");
  EXPECT_FALSE(is_initialized("eth0.11"));
  tc.reply(1, "", "Cannot find device \"eth9\"");
  EXPECT_FALSE(is_initialized("eth9"));
  // With no argument the probe asks about the primary LAN, which is eth0.10 by now because eth1
  // was deleted above.
  EXPECT_EQ(tc.calls(), lines({"qdisc show dev eth0.10", "qdisc show dev eth0.11", "qdisc show dev eth9"}));
}

TEST_F(Shaper, ClientOnTheBoxLan) {
  testkit::LogCapture log;
  add_client_class("10.0.10.150", 5000, 2000);
  remove_client_class("10.0.10.150");
  // Class ids are in hex and the fw handle is in decimal: 150 is 0x96. The cburst is 50 ms of the
  // ceiling (5000 kbit/s gives 31250 bytes) and the queue limit 200 ms of it in full frames
  // (125000 bytes, 82 frames). On removal the filters go before the classes, because HTB refuses
  // to delete a class that a filter still points to.
  EXPECT_EQ(tc.calls(),
            lines({
                "class replace dev eth1 parent 1:1 classid 1:96 htb rate 8kbit ceil 5000kbit cburst 31250b",
                "qdisc replace dev eth1 parent 1:96 handle 96: pfifo limit 82",
                "class replace dev eth0 parent 1:1 classid 1:96 htb rate 8kbit ceil 2000kbit cburst 12500b",
                "filter add dev eth0 protocol ip parent 1: prio 1 handle 150 fw flowid 1:96",
                "filter del dev eth1 parent 1: protocol ip prio 1 handle 800::96 u32",
                "filter del dev eth0 parent 1: protocol ip prio 1 handle 150 fw flowid 1:96",
                "class del dev eth1 classid 1:96",
                "class del dev eth0 classid 1:96",
            }));
  EXPECT_EQ(matching(log, "INFO"), (std::vector<std::string>{
                                       "INFO shaping 10.0.10.150 \u2192 1:96 (vlan=None): down=5000 kbps up=2000 kbps",
                                       "INFO unshaped 10.0.10.150 (class 1:96, vlan=None)",
                                   }));
}

TEST_F(Shaper, ClientOnARemoteUnit) {
  testkit::LogCapture log;
  add_client_class("10.0.12.101", 3000, 1000, 12);
  remove_client_class("10.0.12.101", 12);
  // The two filter handles differ in reach. On eth0.12 the last octet is enough (101 is 0x65), as
  // the device carries one segment. On eth0 all segments meet, so the handle is the whole minor,
  // 613. The class hangs under the total on download and under the unit's own parent 1:200 on
  // upload.
  EXPECT_EQ(tc.calls(),
            lines({
                "class replace dev eth0.12 parent 1:1 classid 1:265 htb rate 8kbit ceil 3000kbit cburst 18750b",
                "qdisc replace dev eth0.12 parent 1:265 handle 265: pfifo limit 49",
                "class replace dev eth0 parent 1:200 classid 1:265 htb rate 8kbit ceil 1000kbit cburst 6250b",
                "filter add dev eth0 protocol ip parent 1: prio 1 handle 613 fw flowid 1:265",
                "filter del dev eth0.12 parent 1: protocol ip prio 1 handle 800::65 u32",
                "filter del dev eth0 parent 1: protocol ip prio 1 handle 613 fw flowid 1:265",
                "class del dev eth0.12 classid 1:265",
                "class del dev eth0 classid 1:265",
            }));
  EXPECT_EQ(matching(log, "INFO"), (std::vector<std::string>{
                                       "INFO shaping 10.0.12.101 \u2192 1:265 (vlan=12): down=3000 kbps up=1000 kbps",
                                       "INFO unshaped 10.0.12.101 (class 1:265, vlan=12)",
                                   }));
}

TEST_F(Shaper, ClientCommandFailuresAreLoggedNotRaised) {
  tc.reply(2, "", "Error: Specified class not found.");
  testkit::LogCapture log;
  add_client_class("10.0.10.150", 5000, 2000);
  remove_client_class("10.0.10.150");
  // Every command runs; each scope reports its first failure.
  EXPECT_EQ(tc.calls().size(), 4u + 4u);
  // Adding warns once per direction, although both commands of each direction failed. Removing
  // reports each of its four failures, but at DEBUG, and the closing INFO lines appear in either
  // case.
  EXPECT_EQ(matching(log, "WARNING"),
            (std::vector<std::string>{
                "WARNING tc download shaping for 10.0.10.150 failed: tc failed: Error: Specified class not found.",
                "WARNING tc upload shaping for 10.0.10.150 failed: tc failed: Error: Specified class not found.",
            }));
  EXPECT_EQ(matching(log, "DEBUG tc "),
            (std::vector<std::string>{
                "DEBUG tc filter del on eth1 for 10.0.10.150: tc failed: Error: Specified class not found.",
                "DEBUG tc filter del on eth0 for 10.0.10.150: tc failed: Error: Specified class not found.",
                "DEBUG tc class del on eth1 for 10.0.10.150: tc failed: Error: Specified class not found.",
                "DEBUG tc class del on eth0 for 10.0.10.150: tc failed: Error: Specified class not found.",
            }));
  EXPECT_EQ(matching(log, "INFO"), (std::vector<std::string>{
                                       "INFO shaping 10.0.10.150 \u2192 1:96 (vlan=None): down=5000 kbps up=2000 kbps",
                                       "INFO unshaped 10.0.10.150 (class 1:96, vlan=None)",
                                   }));

  // Only the upload class refused: the download half stands unreported.
  tc.only_for("class replace dev eth0 parent 1:1 classid 1:96 htb rate 8kbit ceil 2000kbit cburst 12500b");
  testkit::LogCapture one;
  add_client_class("10.0.10.150", 5000, 2000);
  EXPECT_EQ(matching(one, "WARNING"),
            (std::vector<std::string>{
                "WARNING tc upload shaping for 10.0.10.150 failed: tc failed: Error: Specified class not found.",
            }));

  // tc itself out of reach: one warning for the whole batch.
  tc.only_for("");
  // Longer than the batch is given. The four commands share one tc process, so a time-out cannot
  // be put down to a direction and the warning names none.
  tc.delay_seconds(7);
  testkit::LogCapture late;
  add_client_class("10.0.10.150", 5000, 2000);
  EXPECT_EQ(matching(late, "WARNING"),
            (std::vector<std::string>{"WARNING tc shaping for 10.0.10.150 failed: tc timed out"}));
}

// Every client command is tolerant: what exists or is gone already is no failure.
TEST_F(Shaper, ClientCommandsTolerateExistingAndMissing) {
  testkit::LogCapture log;
  tc.reply(2, "", "RTNETLINK answers: File exists");
  add_client_class("10.0.12.101", 3000, 1000, 12);
  tc.reply(2, "", "RTNETLINK answers: No such file or directory");
  remove_client_class("10.0.12.101", 12);
  tc.reply(1, "", "Cannot find device \"eth0.12\"");
  add_client_class("10.0.12.101", 3000, 1000, 12);
  // Three operations of four commands each: a tolerated failure does not cut a batch short, and
  // the checks below show that none is logged, not even at DEBUG on removal.
  EXPECT_EQ(tc.calls().size(), 12u);
  EXPECT_EQ(matching(log, "WARNING"), std::vector<std::string>{});
  EXPECT_EQ(matching(log, "DEBUG tc filter del"), std::vector<std::string>{});
  EXPECT_EQ(matching(log, "DEBUG tc class del"), std::vector<std::string>{});
}

// The address is checked before a command is put together. Both functions log a warning under
// their own name and return without throwing, so a caller gets no other sign that nothing was
// done.
TEST_F(Shaper, BadClientAddressRunsNothing) {
  for (const std::string ip : {"", "printer", "10.0.10.256"}) {
    testkit::LogCapture log;
    add_client_class(ip, 5000, 2000, 11);
    remove_client_class(ip, 11);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARNING add_client_class: invalid IPv4 address: '" + ip + "'",
                               "WARNING remove_client_class: invalid IPv4 address: '" + ip + "'",
                           }));
  }
  EXPECT_TRUE(tc.calls().empty());
}

TEST_F(Shaper, ListsOnlyClientClasses) {
  tc.reply(0,
           "class htb 1:1 root rate 20Mbit ceil 20Mbit burst 1600b cburst 1600b \n"
           "class htb 1:ff00 parent 1:1 prio 1 rate 1Mbit ceil 20Mbit burst 1600b cburst 1600b \n"
           "class htb 1:ffff parent 1:1 prio 0 rate 20Mbit ceil 20Mbit burst 1600b cburst 1600b \n"
           "class htb 1:100 parent 1:1 prio 0 rate 6666Kbit ceil 20Mbit burst 1600b cburst 1600b \n"
           "class htb 1:17b parent 1:100 prio 0 rate 8Kbit ceil 2Mbit burst 1600b cburst 1600b \n"
           "class htb 1:200 parent 1:1 prio 0 rate 5Mbit ceil 5Mbit burst 1600b cburst 1600b \n"
           "class htb 1:96 parent 1:1 leaf 96: prio 0 rate 8Kbit ceil 5Mbit burst 1600b cburst 1600b \n"
           "class htb 2:96 parent 2:1 prio 0 rate 8Kbit ceil 5Mbit burst 1600b cburst 1600b \n"
           "class fq_codel 1:96 parent 1:96 \n");
  // What remains are the clients: the total, the box class, the default class, the units' parents
  // with a zero low byte, classes of another major number and kinds other than htb are left out.
  // The minor is the hex id as a number (0x17b is 379), and the extra "leaf 96:" field must not
  // upset the parsing.
  EXPECT_EQ(list_client_classes("eth0"), (std::vector<ClientClassEntry>{
                                             {"1:17b", 379, "8Kbit", "2Mbit"},
                                             {"1:96", 150, "8Kbit", "5Mbit"},
                                         }));
  tc.reply(0, "class htb 1:1 root rate 20Mbit ceil 20Mbit burst 1600b cburst 1600b \n");
  EXPECT_TRUE(list_client_classes().empty());
  EXPECT_EQ(tc.calls(), lines({"class show dev eth0", "class show dev eth1"}));
}

TEST_F(Shaper, PppSessionCommands) {
  testkit::LogCapture log;
  shape_ppp_iface("ppp0", 5000, 2000);
  unshape_ppp_iface("ppp0");
  // Download is what the box sends into the session, so it is shaped by a class on the root.
  // Upload arrives from it and can just be policed at ingress. Removing takes away both sides,
  // each with its own command.
  EXPECT_EQ(tc.calls(), lines({
                            "qdisc del dev ppp0 root",
                            "qdisc add dev ppp0 root handle 1: htb default 10",
                            "class add dev ppp0 parent 1: classid 1:10 htb rate 5000kbit ceil 5000kbit",
                            "qdisc add dev ppp0 handle ffff: ingress",
                            "filter add dev ppp0 parent ffff: protocol ip prio 1 u32 match u32 0 0 police rate "
                            "2000kbit burst 12kb mtu 1500 drop flowid :1",
                            "qdisc del dev ppp0 root",
                            "qdisc del dev ppp0 ingress",
                        }));
  EXPECT_EQ(matching(log, "INFO"), std::vector<std::string>{"INFO shaped ppp ppp0: down=5000 up=2000 kbps"});
}

// One failing command at a time: a refused download still leaves the upload
// side to run, a refused ingress qdisc skips the police filter, and the
// tolerant commands shrug off "File exists".
TEST_F(Shaper, PppFailuresPerDirection) {
  // The commands of one shape call in order: 0 to 2 are the download side, 3 and 4 the upload
  // side. The cases below refer to them by index.
  const std::string commands[] = {
      "qdisc del dev ppp0 root",
      "qdisc add dev ppp0 root handle 1: htb default 10",
      "class add dev ppp0 parent 1: classid 1:10 htb rate 5000kbit ceil 5000kbit",
      "qdisc add dev ppp0 handle ffff: ingress",
      "filter add dev ppp0 parent ffff: protocol ip prio 1 u32 match u32 0 0 police rate 2000kbit burst 12kb mtu "
      "1500 drop flowid :1",
  };
  // The field run lists the indices expected in spite of the failure. A refused delete of the root
  // (0) skips 1 and 2 yet leaves 3 and 4. "File exists" is forgiven for 0 and 3 but not for the
  // class (2), so shaping a session again can meet its old ingress qdisc without trouble.
  struct Case {
    std::size_t failing;
    std::string err;
    std::vector<std::size_t> run;
    std::string warning;  // empty: none
  } cases[] = {
      {1, "Error: boom.", {0, 1, 3, 4}, "WARNING ppp download shaping on ppp0 failed: tc failed: Error: boom."},
      {0, "Error: boom.", {0, 3, 4}, "WARNING ppp download shaping on ppp0 failed: tc failed: Error: boom."},
      {3, "Error: boom.", {0, 1, 2, 3}, "WARNING ppp upload policing on ppp0 failed: tc failed: Error: boom."},
      {4, "Error: boom.", {0, 1, 2, 3, 4}, "WARNING ppp upload policing on ppp0 failed: tc failed: Error: boom."},
      {0, "RTNETLINK answers: File exists", {0, 1, 2, 3, 4}, ""},
      {2, "RTNETLINK answers: File exists", {0, 1, 2, 3, 4}, "WARNING ppp download shaping on ppp0 failed: tc failed: "
                                                          "RTNETLINK answers: File exists"},
      {3, "RTNETLINK answers: File exists", {0, 1, 2, 3, 4}, ""},
      {4, "Error: Filter already exists.", {0, 1, 2, 3, 4}, "WARNING ppp upload policing on ppp0 failed: tc failed: "
                                                            "Error: Filter already exists."},
  };
  for (const auto& c : cases) {
    tc.clear();
    tc.reply(2, "", c.err);
    tc.only_for(commands[c.failing]);
    testkit::LogCapture log;
    shape_ppp_iface("ppp0", 5000, 2000);
    Calls expected;
    for (auto i : c.run) expected.push_back(words(commands[i]));
    EXPECT_EQ(tc.calls(), expected) << commands[c.failing];
    std::vector<std::string> logged = matching(log, "WARNING");
    std::vector<std::string> wanted;
    if (!c.warning.empty()) wanted.push_back(c.warning);
    EXPECT_EQ(logged, wanted) << commands[c.failing];
    // The INFO line states the caps asked for and comes out even when a direction failed, so on
    // its own it is no proof that the limits are in place.
    EXPECT_EQ(matching(log, "INFO"), std::vector<std::string>{"INFO shaped ppp ppp0: down=5000 up=2000 kbps"});
  }

  tc.clear();
  tc.reply(2, "", "Error: boom.");
  // A failure on the root must not keep the ingress side from being removed, and it is logged at
  // DEBUG, naming the side it concerns.
  tc.only_for("qdisc del dev ppp0 root");
  testkit::LogCapture log;
  unshape_ppp_iface("ppp0");
  EXPECT_EQ(tc.calls(), lines({"qdisc del dev ppp0 root", "qdisc del dev ppp0 ingress"}));
  EXPECT_EQ(matching(log, "DEBUG unshape"),
            std::vector<std::string>{"DEBUG unshape_ppp_iface ppp0 (root): tc failed: Error: boom."});
}

TEST_F(Shaper, PppBurstFollowsTheUploadCap) {
  // The burst is 50 ms of the cap in units of 1000 bytes, which is the cap divided by 160 and cut
  // down, with a floor of 8. So 1280 gives 8, 1440 gives 9, 2000 gives 12, and 1000 would give 6
  // and is raised to 8.
  const std::pair<std::int64_t, std::string> cases[] = {
      {64, "8kb"}, {1000, "8kb"}, {1280, "8kb"}, {1440, "9kb"}, {2000, "12kb"}, {10000000, "62500kb"}};
  for (const auto& [up, burst] : cases) {
    tc.clear();
    shape_ppp_iface("ppp3", 0, up);
    const auto calls = tc.calls();
    // With a download cap of 0 the download side is left out altogether, leaving the ingress qdisc
    // and the police filter. Word 19 of the filter is the value after "burst".
    ASSERT_EQ(calls.size(), 2u) << up;
    EXPECT_EQ(calls[1][19], burst) << up;
  }
}

TEST_F(Shaper, PppRefusalsAndUnlimitedCaps) {
  testkit::LogCapture log;
  shape_ppp_iface("eth0", 5000, 2000);
  shape_ppp_iface("PPP0", 5000, 2000);
  shape_ppp_iface("", 5000, 2000);
  shape_ppp_iface("ppp1", 0, 0);
  shape_ppp_iface("ppp2", -5, -1);
  unshape_ppp_iface("");
  unshape_ppp_iface("eth0");
  // Names that do not begin with lower-case "ppp" are refused before tc is reached. Caps of zero
  // or less mean no limit and issue no command, not even the delete of a root, so limits set by an
  // earlier call are not lifted this way.
  EXPECT_TRUE(tc.calls().empty());
  // Zero is logged as "unlimited" while a negative cap shows its number. An empty name draws a
  // warning when shaping but is passed over in silence when unshaping, hence six lines for seven
  // calls.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARNING shape_ppp_iface: refusing non-ppp iface 'eth0'",
                             "WARNING shape_ppp_iface: refusing non-ppp iface 'PPP0'",
                             "WARNING shape_ppp_iface: refusing non-ppp iface ''",
                             "INFO shaped ppp ppp1: down=unlimited up=unlimited kbps",
                             "INFO shaped ppp ppp2: down=-5 up=-1 kbps",
                             "WARNING unshape_ppp_iface: refusing non-ppp iface 'eth0'",
                         }));
}

}  // namespace
}  // namespace quillet::shaper
