/*
 * Checks how HTB class counters become per-client byte counts, first on hand-made messages and
 * then on a live kernel. The helpers build netlink messages from the inside out, attribute, then
 * class, then message, and stats_of feeds them to _add_class_stats as a dump would. This reaches
 * malformed input that a real kernel would not send. The address tests use the state database,
 * because the main LAN's prefix comes from a setting. The kernel tests shape a real interface,
 * send datagrams of known size and compare the counters read back.
 */
#include <gtest/gtest.h>
#include <linux/gen_stats.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <sys/resource.h>

#include <cstring>

#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/test_support.h"
#include "fw_rules/test_seams.h"
#include "box_fixture.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

using namespace testing;

// One netlink attribute, padded as the kernel pads it; length_delta
// misstates its length.
std::string attr(std::uint16_t type, const std::string& payload, int length_delta = 0) {
  // rta_len counts the four header bytes and the payload but not the padding: the payload "x"
  // gives 5, yet takes 8 bytes. length_delta changes only this declared length and leaves the
  // bytes as they are, so the parser has to notice the mismatch itself.
  rtattr header{};
  header.rta_type = type;
  header.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(payload.size()) + length_delta);
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out += payload;
  // RTA_NEXT steps by the aligned length, so without these zeros the attribute that follows would
  // be read from the wrong offset.
  out.resize(RTA_ALIGN(out.size()), '\0');
  return out;
}

// TCA_STATS2 with its basic counters, as the kernel sends them.
std::string stats2(std::uint64_t bytes) {
  gnet_stats_basic basic{};
  basic.bytes = bytes;
  // The packet count differs from the byte counts the tests use, so reading the wrong field would
  // show in the result.
  basic.packets = 7;
  return attr(TCA_STATS2, attr(TCA_STATS_BASIC, std::string(reinterpret_cast<const char*>(&basic), sizeof basic)));
}

// The explicit length 4 keeps the closing NUL in the payload; built from the literal alone, the
// string would stop before it. The parser compares the name up to that NUL.
std::string htb_kind() { return attr(TCA_KIND, std::string("htb\0", 4)); }

// A class message of handle major:minor with the attributes given.
std::string message(std::uint32_t handle, const std::string& attrs, std::uint16_t type = RTM_NEWTCLASS) {
  nlmsghdr header{};
  header.nlmsg_type = type;
  // The length covers the 16-byte netlink header, the 20-byte tcmsg and the attributes, so a
  // message without attributes declares 36.
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(tcmsg)) + attrs.size());
  tcmsg tc{};
  tc.tcm_family = AF_UNSPEC;
  tc.tcm_handle = handle;
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out += std::string(reinterpret_cast<const char*>(&tc), sizeof tc);
  return out + attrs;
}

// The major number sits in the upper 16 bits, so minor 0x17 becomes handle 0x10017, which tc
// writes as 1:17. The minor must fit in 16 bits or it would alter the major. The options attribute
// stands between kind and statistics to show that types the parser doesn't use are passed over.
std::string htb_class(std::uint32_t minor, std::uint64_t bytes) {
  return message(0x10000 | minor, htb_kind() + attr(TCA_OPTIONS, "opts") + stats2(bytes));
}

// Collects the messages in one map, in order, so a later message can replace an earlier count.
ClassStats stats_of(const std::vector<std::string>& messages) {
  ClassStats stats;
  for (const auto& m : messages) {
    // A string's bytes carry no alignment promise for an nlmsghdr, while 64-bit words are aligned
    // strictly enough. The size is rounded up to whole words: 36 bytes take 5 words.
    std::vector<std::uint64_t> aligned((m.size() + 7) / 8);
    std::memcpy(aligned.data(), m.data(), m.size());
    _add_class_stats(*reinterpret_cast<const nlmsghdr*>(aligned.data()), stats);
  }
  return stats;
}

TEST(ClassStats, ClientClassesOfTheDump) {
  gnet_stats_basic basic{};
  basic.bytes = 90;
  // Raw counter bytes for the rows that wrap them in their own way, with a flag on the nest or a
  // false length, which stats2 can't express.
  const std::string basic_bytes(reinterpret_cast<const char*>(&basic), sizeof basic);
  std::string short_message = htb_class(0x17, 10);
  // Gives 36 - 4 = 32, too short for a full tcmsg. The attributes are still in the buffer, so only
  // the check of the declared length can reject this message.
  const std::uint32_t short_length = NLMSG_LENGTH(sizeof(tcmsg)) - 4;
  std::memcpy(short_message.data(), &short_length, sizeof short_length);  // nlmsg_len comes first
  struct Case {
    const char* what;
    std::vector<std::string> messages;
    ClassStats expected;
  };
  // Minors 1 and 0xffff are reserved, and 0 and 0x100 have a zero low byte, so the first row keeps
  // just two of six. In the row above 2^32, a 32-bit read would return 705,032,704. The counter
  // that overruns its nest declares 20 + 40 = 60 bytes where 20 remain, so the whole nest is
  // dropped. The overlong options attribute comes after a valid kind and counter, which shows that
  // one cut-short attribute discards everything read before it. The last row shows that a bad
  // class doesn't affect its neighbours.
  const Case cases[] = {
      {"only client classes",
       {htb_class(1, 900), htb_class(0xffff, 800), htb_class(0x100, 700), htb_class(0x10a, 500),
        htb_class(0x20b, 300), htb_class(0, 200)},
       {{0x10a, 500}, {0x20b, 300}}},
      {"the later message of a minor wins", {htb_class(0x17, 10), htb_class(0x17, 99)}, {{0x17, 99}}},
      {"nested flag on the statistics",
       {message(0x10017, htb_kind() + attr(TCA_STATS2 | NLA_F_NESTED, attr(TCA_STATS_BASIC, basic_bytes)))},
       {{0x17, 90}}},
      {"counters above 2^32", {htb_class(0x17, 5'000'000'000)}, {{0x17, 5'000'000'000}}},
      {"other class kinds", {message(0x10017, attr(TCA_KIND, std::string("hfsc\0", 5)) + stats2(10))}, {}},
      {"kind that only starts with htb", {message(0x10017, attr(TCA_KIND, std::string("htbx\0", 5)) + stats2(10))}, {}},
      {"no kind", {message(0x10017, stats2(10))}, {}},
      {"no statistics", {message(0x10017, htb_kind())}, {}},
      {"basic counters cut short",
       {message(0x10017, htb_kind() + attr(TCA_STATS2, attr(TCA_STATS_BASIC, "1234")))}, {}},
      {"nested attribute longer than its nest",
       {message(0x10017, htb_kind() + attr(TCA_STATS2, attr(TCA_STATS_BASIC, basic_bytes, 40)))}, {}},
      {"attribute longer than the message", {message(0x10017, htb_kind() + stats2(10) + attr(TCA_OPTIONS, "x", 64))}, {}},
      {"message shorter than its header", {short_message}, {}},
      {"not a class", {message(0x10017, htb_kind() + stats2(10), RTM_NEWQDISC)}, {}},
      {"a bad class between good ones",
       {htb_class(0x17, 1), message(0x10018, htb_kind() + attr(TCA_STATS2, "x")), htb_class(0x19, 3)},
       {{0x17, 1}, {0x19, 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(stats_of(c.messages), c.expected) << c.what;
}

TEST(ClassStats, ClientMinors) {
  // 0xff and 0xffff share the low byte 0xff, so the reserved list alone tells them apart.
  const std::pair<std::int64_t, bool> cases[] = {{1, false},     {0xffff, false}, {0x100, false},
                                                 {0, false},     {0x10a, true},   {0xff, true}};
  for (const auto& [minor, client] : cases) EXPECT_EQ(_is_client_minor(minor), client) << minor;
}

// Needs the state database because a minor below 0x100 takes its prefix from the stored LAN
// settings.
class MinorAddress : public box_fixture::StateDbTest {};

TEST_F(MinorAddress, DecodesSegmentAndHostOctet) {
  // The upper byte picks the segment and the lower one the host: 0x10a gives segment 1 and host
  // 10, hence 10.0.11.10. Host 0 gives no address. Minor 1 is decoded although _is_client_minor
  // refuses it, so leaving out reserved minors is up to the caller.
  const std::pair<std::int64_t, std::optional<std::string>> cases[] = {
      {0x0a, "10.0.10.10"}, {0x10a, "10.0.11.10"}, {(244 << 8) | 10, "10.0.254.10"},
      {(255 << 8) | 10, "10.0.265.10"}, {0x100, std::nullopt}, {0, std::nullopt}, {1, "10.0.10.1"}};
  for (const auto& [minor, ip] : cases) EXPECT_EQ(_class_minor_to_lan_ip(minor), ip) << minor;

  // The new subnet shows at once, as the prefix is read on each call. It moves only segment 0:
  // 0x17 is host 23 and follows the setting, while 0x117 stays in 10.0.11.
  settings_store::set_value("lan_subnet", "192.168.50.0/24");
  EXPECT_EQ(_primary_lan_prefix(), "192.168.50.");
  EXPECT_EQ(_class_minor_to_lan_ip(0x17), "192.168.50.23");
  EXPECT_EQ(_class_minor_to_lan_ip(0x117), "10.0.11.23");
}

// The box's LAN with a shaped tree whose classes hold known counters.
class KernelClasses : public ::testing::Test {
 protected:
  void SetUp() override {
    box_fixture::port("eth1", "10.0.10.1/24");
    HtbClasses lan("eth1");
    // tc handles are hexadecimal, so 1:17 is minor 0x17, or 23.
    lan.add("1:17", "10.0.10.23");
    // The address deliberately doesn't match what minor 0x10a would decode to, which shows that
    // counts are filed under the class's minor and not under the destination.
    lan.add("1:10a", "10.0.10.99");
    // Its low byte is zero, so this class must be missing from the results.
    lan.add_class("1:100");
    HtbClasses::send("10.0.10.23", 3);
    HtbClasses::send("10.0.10.99", 5);
    HtbClasses::send("10.0.10.77", 2);  // unclassified: the default class
  }
};

TEST_F(KernelClasses, CountersOfTheInterfacesClientClasses) {
  testkit::LogCapture log;
  // The datagram numbers differ, so counters swapped between the two classes would fail the
  // comparison.
  const ClassStats expected = {{0x17, 3 * HtbClasses::DATAGRAM_BYTES}, {0x10a, 5 * HtbClasses::DATAGRAM_BYTES}};
  EXPECT_EQ(_parse_shaper_class_stats("eth1"), expected);
  // Read from the kernel, not through tc: the tool may be missing.
  fw_test::hide_sbin();
  EXPECT_EQ(_parse_shaper_class_stats("eth1"), expected);
  // One more datagram takes the count from 3 to 4: the counter is cumulative and is read afresh on
  // each call.
  HtbClasses::send("10.0.10.23", 1);
  EXPECT_EQ(_parse_shaper_class_stats("eth1").at(0x17), 4 * HtbClasses::DATAGRAM_BYTES);
  // An interface without classes, or none at all, has nothing to say.
  EXPECT_EQ(_parse_shaper_class_stats("lo"), ClassStats{});
  // The name lookup fails with ENODEV, which returns an empty result before the branch that logs.
  EXPECT_EQ(_parse_shaper_class_stats("eth9"), ClassStats{});
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(KernelClasses, UnaskableKernelGivesNothing) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // Only the soft limit drops to zero. The hard limit stays, because an unprivileged process
  // couldn't raise it again and the restore below would fail.
  const rlimit none{.rlim_cur = 0, .rlim_max = files.rlim_max};
  // Debug lines stay off: with no descriptor left the sanitizers cannot
  // check the formatting. The failure is no louder than debug.
  testkit::LogCapture log(logging::Level::Info);
  // Descriptors already open keep working, but no new one can be opened. The class read needs a
  // socket, so it ends in the NetlinkError handler, which logs at debug level and returns an empty
  // map.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const ClassStats stats = _parse_shaper_class_stats("eth1");
  // The limit is restored before the result is checked, so that a failing expectation can still
  // open what it needs to report.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(stats, ClassStats{});
  EXPECT_TRUE(log.lines().empty());
  // Reading again with the limit back shows that the failure left nothing behind; at throws if the
  // class is absent.
  EXPECT_EQ(_parse_shaper_class_stats("eth1").at(0x10a), 5 * HtbClasses::DATAGRAM_BYTES);
}

}  // namespace
}  // namespace quillet::quillet_admin
