// The remote-unit segment forms against the nmcli stand-in, with the
// dnsmasq file and the rule file rendered again for each change.
#include <gmock/gmock.h>

#include <fstream>

#include "admin/network/network.h"
#include "admin_fixture.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fw_conf/fw_conf.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/command.h"

namespace quillet::quillet_admin {
namespace {

using NetworkTest = testing::AdminRequestTest;

using ::testing::Contains;
using ::testing::ElementsAre;
using testkit::fake_calls;
using testkit::fake_reply;

class SegmentForms : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before touching the filesystem.
    if (IsSkipped()) return;
    std::filesystem::create_directories("/etc/dnsmasq.d");
  }
  // A file that cannot be opened reads as an empty string, so a search for present text fails but
  // a search for absent text passes.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void add_segment(int vlan) {
    auto conn = db::open_db(false);
    conn->execute("INSERT INTO remote_units (vlan, subnet, created_at) VALUES (?, ?, 1)",
                  {vlan, "10.0." + std::to_string(vlan) + ".0/24"});
    // The handlers read the database separately, so the row has to be committed before a request
    // can find it.
    conn->commit();
  }
};

TEST_F(SegmentForms, CreateAndDeleteRebuildTheFilesAndRestartThePortal) {
  // The encoded blanks around 12 check that the VLAN text is trimmed before it is validated.
  EXPECT_EQ(location(post("/network/segment/add", "vlan_id=%2012%20")), "/network?flash=seg_added");
  ASSERT_TRUE(remote_units::get(12));
  // With no pool chosen, the segment's range starts at octet 100.
  EXPECT_TRUE(read(dnsmasq_writer::MANAGED_PATH).find("10.0.12.100") != std::string::npos);
  EXPECT_TRUE(read(fw_conf::MANAGED_PATH).find("eth0.12") != std::string::npos);
  // The real dnsmasq parses the generated file in test mode, which catches syntax errors that a
  // text search would miss. The nft call below does the same for the rule file, with -c checking
  // it without loading it.
  const auto test = command::run({"dnsmasq", "--test", std::string("--conf-file=") + dnsmasq_writer::MANAGED_PATH},
                                 std::chrono::seconds(10));
  EXPECT_TRUE(test.ok()) << test.err;
  EXPECT_TRUE(command::run({"/usr/sbin/nft", "-c", "-f", fw_conf::MANAGED_PATH}, std::chrono::seconds(10)).ok());
  EXPECT_THAT(fake_calls("systemctl"), Contains(std::vector<std::string>{"restart", "quillet-portal"}));
  // The profile name is looked for in every argument of every nmcli call, so the test does not
  // depend on the exact command line or its order.
  bool profile_added = false;
  for (const auto& call : fake_calls("nmcli"))
    for (const auto& word : call) profile_added = profile_added || word == "quillet-vlan-12";
  EXPECT_TRUE(profile_added);

  EXPECT_EQ(location(post("/network/segment/99/delete")), "/network?error=seg_not_found");
  EXPECT_EQ(location(post("/network/segment/12/delete")), "/network?flash=seg_deleted");
  EXPECT_FALSE(remote_units::get(12));
  // The delete has to rebuild the file as well: no address of the segment may remain in it.
  EXPECT_TRUE(read(dnsmasq_writer::MANAGED_PATH).find("10.0.12.") == std::string::npos);
  EXPECT_EQ(location(post("/network/segment/12/delete")), "/network?error=seg_not_found");
  // Only the two successful requests leave entries; both refused deletes add none.
  EXPECT_THAT(audit_rows(),
              ElementsAre("network.segment.add segment 12 {\"subnet\": \"10.0.12.0/24\", \"iface\": \"eth0.12\"}",
                          "network.segment.delete segment 12 {\"subnet\": \"10.0.12.0/24\", \"iface\": \"eth0.12\"}"));
}

TEST_F(SegmentForms, CreateRefusesTakenConflictingAndOverlappingVlans) {
  // This row makes 12 a taken VLAN, and the LAN subnet set next makes 20 an overlapping one.
  add_segment(12);
  set_config("lan_subnet", "10.0.20.0/24");
  // Each refusal has its own key. Text that is no whole number is invalid, while a whole number
  // outside the limits, including a negative one, is a range error.
  const struct {
    const char* vlan;
    const char* key;
  } cases[] = {
      {"12.5", "seg_vlan_invalid"}, {"abc", "seg_vlan_invalid"},  {"10", "seg_vlan_range"},
      {"0", "seg_vlan_range"},      {"255", "seg_vlan_range"},    {"-3", "seg_vlan_range"},
      {"100", "seg_vlan_conflict"}, {"20", "seg_overlap"},        {"12", "seg_vlan_taken"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(location(post("/network/segment/add", std::string("vlan_id=") + c.vlan)),
              std::string("/network?error=") + c.key)
        << c.vlan;
  // The LAN riding a tagged VLAN holds it; the conflict is found first.
  testkit::add_veth("eth0.20", "lan20p");
  // The LAN subnet still overlaps segment 20, so both refusals now apply, and the answer shows
  // which check runs first.
  set_config("lan_iface", "eth0.20");
  EXPECT_EQ(location(post("/network/segment/add", "vlan_id=20")), "/network?error=seg_vlan_conflict");
  // An empty field reaches the handler and gets its message, whereas a missing field, in the next
  // request, is turned away with 422 before the handler.
  EXPECT_EQ(location(post("/network/segment/add", "vlan_id=")), "/network?error=seg_vlan_invalid");
  EXPECT_EQ(post("/network/segment/add", "").status, 422);
  // Only the row inserted at the start is left, so none of the refusals stored a segment or wrote
  // an audit entry.
  EXPECT_EQ(remote_units::count(), 1);
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(SegmentForms, ARowWhoseInterfaceStaysDownIsKeptAndReported) {
  // Only the "connection up" call is made to fail, so the segment is stored and the failure comes
  // at the step that raises the interface.
  fake_reply("nmcli", {"connection", "up"}, {4, "", "Error: no carrier\n"});
  testkit::LogCapture log;
  EXPECT_EQ(location(post("/network/segment/add", "vlan_id=13")), "/network?flash=seg_added_iface_down");
  EXPECT_TRUE(log.contains("segment add: VLAN 13 row persisted but iface-up failed: "));
  EXPECT_TRUE(remote_units::get(13));
  // The addition is audited although the interface stayed down.
  EXPECT_EQ(audit_rows().size(), 1u);
}

TEST_F(SegmentForms, PoolIsCheckedThenStored) {
  add_segment(11);
  // The cases follow the handler's order of checks: unknown segment, unreadable octets, range,
  // reversed ends, and finally a valid pool with blanks around one octet. The first case has bad
  // octets too, which shows that the segment lookup comes first.
  const struct {
    const char* target;
    const char* body;
    const char* location;
  } cases[] = {
      {"/network/segment/99/pool", "pool_start_octet=x&pool_end_octet=y", "/network?error=seg_not_found"},
      {"/network/segment/11/pool", "pool_start_octet=%20%20&pool_end_octet=200", "/network?error=seg_pool_invalid"},
      {"/network/segment/11/pool", "pool_start_octet=1.5&pool_end_octet=200", "/network?error=seg_pool_invalid"},
      {"/network/segment/11/pool", "pool_start_octet=1&pool_end_octet=200", "/network?error=seg_pool_range"},
      {"/network/segment/11/pool", "pool_start_octet=2&pool_end_octet=255", "/network?error=seg_pool_range"},
      {"/network/segment/11/pool", "pool_start_octet=300&pool_end_octet=5", "/network?error=seg_pool_range"},
      {"/network/segment/11/pool", "pool_start_octet=-5&pool_end_octet=200", "/network?error=seg_pool_range"},
      {"/network/segment/11/pool", "pool_start_octet=200&pool_end_octet=150", "/network?error=seg_pool_reversed"},
      {"/network/segment/11/pool", "pool_start_octet=%20120%20&pool_end_octet=180", "/network?flash=seg_pool_applied"},
  };
  for (const auto& c : cases) EXPECT_EQ(location(post(c.target, c.body)), c.location) << c.body;
  EXPECT_EQ(remote_units::pool_for_vlan(11), (std::pair<std::string, std::string>{"10.0.11.120", "10.0.11.180"}));
  EXPECT_TRUE(read(dnsmasq_writer::MANAGED_PATH).find("10.0.11.120") != std::string::npos);
  // A single entry for all the cases proves that the refused pools were not audited. The size
  // counts both ends: 180 - 120 + 1 = 61.
  EXPECT_THAT(audit_rows(), ElementsAre("network.segment.pool segment 11 {\"pool_start\": \"10.0.11.120\", "
                                        "\"pool_end\": \"10.0.11.180\", \"size\": 61}"));
}

TEST_F(SegmentForms, CapsParseInTheirUnitAndInheritWhenBlankOrZero) {
  // Blank and zero give neither a cap nor an error. The limits are tested on both sides: 64
  // against 63 kbps, and 10000 against 10001 mbps. A unit with a leading blank is not recognised,
  // so " 128 " stays 128 kbps.
  const struct {
    const char* value;
    const char* unit;
    std::optional<std::int64_t> kbps;
    std::optional<std::string> key;
  } cases[] = {
      {"", "kbps", std::nullopt, std::nullopt},        {"0", "mbps", std::nullopt, std::nullopt},
      {"5", "mbps", 5000, std::nullopt},               {"5", "MBPS", 5000, std::nullopt},
      {"5", "kbps", std::nullopt, "seg_bw_range"},      {"5", "", std::nullopt, "seg_bw_range"},
      {"64", "kbps", 64, std::nullopt},                {"63", "kbps", std::nullopt, "seg_bw_range"},
      {"10000", "mbps", 10000000, std::nullopt},       {"10001", "mbps", std::nullopt, "seg_bw_range"},
      {"2.5", "mbps", std::nullopt, "seg_bw_invalid"}, {"-100", "kbps", std::nullopt, "seg_bw_range"},
      {" 128 ", " mbps", 128, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto [kbps, key] = _parse_cap(c.value, c.unit);
    EXPECT_EQ(kbps, c.kbps) << c.value << " " << c.unit;
    EXPECT_EQ(key, c.key) << c.value << " " << c.unit;
  }
}

TEST_F(SegmentForms, BandwidthCapsAreStoredTogetherOrNotAtAll) {
  add_segment(11);
  // Both values are bad here, one unreadable and one too small at 1 kbps. The answer names the
  // first in field order.
  EXPECT_EQ(location(post("/network/segment/11/bandwidth",
                          "per_client_down_value=abc&total_up_value=1")),
            "/network?error=seg_bw_invalid");
  // The first cap is valid and only the last one fails, so the null check below proves that the
  // valid one was not stored on its own.
  EXPECT_EQ(location(post("/network/segment/11/bandwidth",
                          "per_client_down_value=5&per_client_down_unit=mbps&total_up_value=1")),
            "/network?error=seg_bw_range");
  EXPECT_TRUE(remote_units::get(11)->at("bw_per_client_down_kbps").is_null());
  // The units mix within one form: 5 mbps is stored as 5000, and 3100 without a unit is taken as
  // kbps.
  EXPECT_EQ(location(post("/network/segment/11/bandwidth",
                          "per_client_down_value=5&per_client_down_unit=mbps&total_up_value=3100")),
            "/network?flash=seg_bw_applied");
  EXPECT_EQ(remote_units::get(11)->at("bw_per_client_down_kbps"), db::Value(5000));
  EXPECT_EQ(remote_units::get(11)->at("bw_total_up_kbps"), db::Value(3100));
  // The fields left out count as blank, so this request also clears the 3100 kbps stored before,
  // which is why the flash reports a reset.
  EXPECT_EQ(location(post("/network/segment/11/bandwidth", "per_client_down_value=0")), "/network?flash=seg_bw_reset");
  EXPECT_TRUE(remote_units::get(11)->at("bw_per_client_down_kbps").is_null());
  EXPECT_THAT(audit_rows(),
              ElementsAre("network.segment.bandwidth segment 11 {\"per_client_down_kbps\": 5000, "
                          "\"per_client_up_kbps\": null, \"total_down_kbps\": null, \"total_up_kbps\": 3100}",
                          "network.segment.bandwidth segment 11 {\"per_client_down_kbps\": null, "
                          "\"per_client_up_kbps\": null, \"total_down_kbps\": null, \"total_up_kbps\": null}"));
}

TEST_F(SegmentForms, CentralizationFollowsTheCheckboxWithoutARebuild) {
  add_segment(11);
  // The cases run on one segment and build on each other: "0" and the missing field each follow a
  // state of on, so both prove a real switch to off.
  const struct {
    const char* body;
    const char* location;
    bool on;
  } cases[] = {
      {"enabled=on", "/network?flash=seg_centralize_on", true},
      {"enabled=%20YES%20", "/network?flash=seg_centralize_on", true},
      {"enabled=0", "/network?flash=seg_centralize_off", false},
      {"enabled=1", "/network?flash=seg_centralize_on", true},
      {"", "/network?flash=seg_centralize_off", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(location(post("/network/segment/11/centralize-vouchers", c.body)), c.location) << c.body;
    EXPECT_EQ(remote_units::centralize_vouchers(11), c.on) << c.body;
  }
  // VLAN 10 has no row, so this request is refused and adds nothing to the audit count checked
  // below.
  EXPECT_EQ(location(post("/network/segment/10/centralize-vouchers", "enabled=on")), "/network?error=seg_not_found");
  EXPECT_TRUE(fake_calls("systemctl").empty()) << "no restart for the flag";
  EXPECT_EQ(audit_rows().front(), "network.segment.centralize segment 11 {\"enabled\": true}");
  // One entry for each of the five cases, including the second one, which sets a flag that is
  // already on.
  EXPECT_EQ(audit_rows().size(), 5u);
}

TEST_F(SegmentForms, PortalRestartReportsTheFirstNonEmptyOutput) {
  // Stderr wins over stdout when both have text, and inner line breaks survive the trimming. In
  // the last case stderr holds only blanks, which still counts as output, so the error ends up
  // empty and stdout is not used.
  const struct {
    testkit::FakeReply reply;
    OpResult expected;
  } cases[] = {
      {{0, "", ""}, {true, ""}},
      {{1, "out\n", "Job failed.\nsecond\n"}, {false, "Job failed.\nsecond"}},
      {{1, " out \n", ""}, {false, "out"}},
      {{1, "out", "   "}, {false, ""}},
  };
  for (const auto& c : cases) {
    // Clears the fake commands between cases, so each restart is answered by its own reply.
    testkit::fake_reset();
    fake_reply("systemctl", {"restart", "quillet-portal"}, c.reply);
    const auto got = _restart_portal_after_rebuild();
    EXPECT_EQ(got.ok, c.expected.ok);
    EXPECT_EQ(got.error, c.expected.error);
  }
}

}  // namespace
}  // namespace quillet::quillet_admin
