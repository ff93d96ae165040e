// What the Network page shows: the LAN summaries, the segment table and
// the page itself.
#include <filesystem>
#include <fstream>

#include "admin/network/network.h"
#include "admin_fixture.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "lan_staging/lan_staging.h"
#include "running_program.h"

namespace quillet::quillet_admin {
namespace {

using NetworkTest = testing::AdminRequestTest;

using json = nlohmann::ordered_json;

class Summaries : public NetworkTest {};

TEST_F(Summaries, SubnetSummaryShowsThePendingChangeAndTheAddressToConfirmFrom) {
  auto summary = _lan_subnet_summary(8080);
  EXPECT_EQ(summary.dump(),
            R"({"subnet":"10.0.10.0/24","sbc_ip":"10.0.10.1","admin_port":8080,"default":"10.0.10.0/24","confirm_window_minutes":5,"pending":null})");

  // The clock is pinned so the figures are exact: staged at 1,000,000 with a default window of 300
  // seconds, the change has 240 left 60 seconds on. The new subnet carries host bits, yet the
  // address to confirm from is the first host, 10.0.20.1.
  clock::set_now_source([] { return 1'000'000; });
  lan_staging::create("10.0.10.0/24", "10.0.20.7/24");
  clock::set_now_source([] { return 1'000'060; });
  EXPECT_EQ(_lan_subnet_summary(8080)["pending"].dump(),
            R"({"old":"10.0.10.0/24","new":"10.0.20.7/24","new_sbc_ip":"10.0.20.1","seconds_remaining":240,"expired":false,"new_admin_url":"http://10.0.20.1:8080/system"})");
  // In the deadline's second nothing is left and it has not expired yet.
  clock::set_now_source([] { return 1'000'300; });
  EXPECT_EQ(_lan_subnet_summary(8080)["pending"]["seconds_remaining"], 0);
  EXPECT_EQ(_lan_subnet_summary(8080)["pending"]["expired"], false);
  // One second past the deadline of 1,000,300 the change counts as expired, but it is still
  // returned as active, so the page can show it in that state.
  clock::set_now_source([] { return 1'000'301; });
  EXPECT_EQ(_lan_subnet_summary(8080)["pending"]["expired"], true);

  // An interface name does not parse as a network, so there is no address to build a URL from;
  // both fields are empty strings, not null.
  lan_staging::create("eth1", "eth2", 300, lan_staging::KIND_IFACE);
  summary = _lan_subnet_summary(9000)["pending"];
  EXPECT_EQ(summary["old"], "eth1");
  EXPECT_EQ(summary["new_sbc_ip"], "");
  EXPECT_EQ(summary["new_admin_url"], "");
  // Only a port change is the interfaces summary's own.
  EXPECT_EQ(_interfaces_summary()["pending"]["new"], "eth2");
  // Staging a subnet change takes the place of the port change, and the interfaces summary filters
  // on the kind, so its pending goes back to null.
  lan_staging::create("10.0.10.0/24", "10.0.20.0/24");
  EXPECT_TRUE(_interfaces_summary()["pending"].is_null());
}

TEST_F(Summaries, DhcpSummaryCountsLeasesInsideThePool) {
  // Nothing stored: the catalogue's pool, as dnsmasq serves it.
  EXPECT_EQ(_lan_dhcp_summary().dump(),
            R"({"start":"10.0.10.100","end":"10.0.10.250","size":151,"used":0,"lease_hours":"12"})");
  set_config("lan_subnet", "10.0.30.0/24");
  set_config("lan_dhcp_pool_end", "10.0.30.250");

  // An ofstream does not create missing directories; without this the write would fail silently
  // and used would read 0.
  std::filesystem::create_directories(std::filesystem::path(dnsmasq_writer::LEASE_FILE).parent_path());
  // Each line takes a different path through _count_pool_leases: the first has two fields and is
  // skipped, .120 lies in the pool, .250 is its inclusive end, .251 is one past it, and the IPv6
  // address does not parse as IPv4. That leaves 2.
  std::ofstream(dnsmasq_writer::LEASE_FILE) << "duid 00:01:00:01:aa\n"
                                               "1700000000 aa:bb:cc:00:00:01 10.0.30.120 phone *\n"
                                               "1700000000 aa:bb:cc:00:00:02 10.0.30.250 * *\n"
                                               "1700000000 aa:bb:cc:00:00:03 10.0.30.251 * *\n"
                                               "1700000000 1234 fd00::5 * *\n";
  // The blanks are there to show that the stored start is stripped before it is parsed and shown.
  set_config("lan_dhcp_pool_start", " 10.0.30.100 ");
  set_config("lan_dhcp_lease_hours", "24");
  EXPECT_EQ(_lan_dhcp_summary().dump(),
            R"({"start":"10.0.30.100","end":"10.0.30.250","size":151,"used":2,"lease_hours":"24"})");
  // With the end below the start, 150 - 200 + 1 is -49, which must be clamped to 0, and no lease
  // can lie between the bounds.
  set_config("lan_dhcp_pool_start", "10.0.30.200");
  set_config("lan_dhcp_pool_end", "10.0.30.150");
  EXPECT_EQ(_lan_dhcp_summary()["size"], 0);
  EXPECT_EQ(_lan_dhcp_summary()["used"], 0);
  std::filesystem::remove(dnsmasq_writer::LEASE_FILE);
  EXPECT_EQ(_count_pool_leases(0, 0xFFFFFFFFu), 0);
}

TEST_F(Summaries, DnsSummaryNormalisesTheUpstreamAndNamesItsPreset) {
  // In order: a missing space is normalised and matches the preset; extra blanks are removed
  // around other servers; the preset's servers reversed are custom, as the joined text differs; an
  // empty setting falls back to the default, which is the preset.
  const struct {
    const char* stored;
    const char* expected;
  } cases[] = {
      {"8.8.8.8,8.8.4.4", R"({"value":"8.8.8.8, 8.8.4.4","preset":"google","ips":["8.8.8.8","8.8.4.4"],"is_custom":false})"},
      {" 1.1.1.1 ,  9.9.9.9 ", R"({"value":"1.1.1.1, 9.9.9.9","preset":"custom","ips":["1.1.1.1","9.9.9.9"],"is_custom":true})"},
      {"8.8.4.4, 8.8.8.8", R"({"value":"8.8.4.4, 8.8.8.8","preset":"custom","ips":["8.8.4.4","8.8.8.8"],"is_custom":true})"},
      {"", R"({"value":"8.8.8.8, 8.8.4.4","preset":"google","ips":["8.8.8.8","8.8.4.4"],"is_custom":false})"},
  };
  for (const auto& c : cases) {
    set_config("lan_dns_upstream", c.stored);
    EXPECT_EQ(_lan_dns_summary().dump(), c.expected) << c.stored;
  }
}

TEST_F(Summaries, SegmentRowsInVlanOrderWithPoolsCapsAndFlags) {
  EXPECT_EQ(_segment_rows(), json::array());
  {
    // VLAN 12 is inserted before 11 so that the expected order proves sorting by VLAN rather than
    // by insertion. Its pool octets are NULL to bring out the defaults 100 and 250. The block ends
    // the connection's scope before the rows are read.
    auto conn = db::open_db(false);
    conn->execute("INSERT INTO remote_units (vlan, subnet, created_at, pool_start_octet, pool_end_octet, "
                  "bw_per_client_down_kbps, bw_total_up_kbps, centralize_vouchers) VALUES (12, '10.0.12.0/24', 1, "
                  "NULL, NULL, 3100, 20000000, 1)");
    conn->execute("INSERT INTO remote_units (vlan, subnet, created_at, pool_start_octet, pool_end_octet, "
                  "bw_per_client_up_kbps) VALUES (11, '10.0.11.0/24', 1, 120, 180, 8000)");
    conn->commit();
  }
  const auto rows = _segment_rows();
  ASSERT_EQ(rows.size(), 2u);
  // VLAN 11 stores one cap, 8000 kbps up per client, so that entry alone is custom; the other
  // three have a null override and show the value in force.
  EXPECT_EQ(rows[0].dump(),
            R"({"vlan":11,"subnet":"10.0.11.0/24","gateway":"10.0.11.1","iface":"eth0.11","pool_start":"10.0.11.120","pool_end":"10.0.11.180","pool_start_octet":120,"pool_end_octet":180,"online":0,)"
            R"("bw":{"per_client_down_kbps":{"custom":false,"effective":{"value":5,"unit":"mbps"},"override":null,)"
            R"("mbps":true,"effective_kbps":5000,"hint":"5 Mbps"},)"
            R"("per_client_up_kbps":{"custom":true,"effective":{"value":8,"unit":"mbps"},"override":{"value":8,"unit":"mbps"},)"
            R"("mbps":true,"effective_kbps":8000,"hint":"8 Mbps"},)"
            R"("total_down_kbps":{"custom":false,"effective":{"value":50,"unit":"mbps"},"override":null,)"
            R"("mbps":true,"effective_kbps":50000,"hint":"50 Mbps"},)"
            R"("total_up_kbps":{"custom":false,"effective":{"value":20,"unit":"mbps"},"override":null,)"
            R"("mbps":true,"effective_kbps":20000,"hint":"20 Mbps"}},"centralize_vouchers":false})");
  EXPECT_EQ(rows[1]["pool_start"], "10.0.12.100");
  EXPECT_EQ(rows[1]["pool_end_octet"], 250);
  EXPECT_EQ(rows[1]["bw"]["per_client_down_kbps"].dump(),
            R"({"custom":true,"effective":{"value":3100,"unit":"kbps"},"override":{"value":3100,"unit":"kbps"},)"
            R"("mbps":false,"effective_kbps":3100,"hint":"3100 kbps"})");
  // A stored cap outside the valid range shows raw, while the global one applies.
  EXPECT_EQ(rows[1]["bw"]["total_up_kbps"].dump(),
            R"({"custom":true,"effective":{"value":20,"unit":"mbps"},"override":{"value":20000,"unit":"mbps"},)"
            R"("mbps":true,"effective_kbps":20000,"hint":"20 Mbps"})");
  EXPECT_EQ(rows[1]["centralize_vouchers"], true);
}

TEST_F(Summaries, KbpsDisplayPicksTheCleanestUnit) {
  // Whole multiples of 1000 turn into Mbps, so 5000 gives 5, while 3100 and 999 stay in kbps. Zero
  // is divisible by 1000 as well but is shown as 0 kbps, and no value gives the same.
  const struct {
    std::optional<std::int64_t> kbps;
    const char* expected;
  } cases[] = {{5000, R"({"value":5,"unit":"mbps"})"},
               {3100, R"({"value":3100,"unit":"kbps"})"},
               {999, R"({"value":999,"unit":"kbps"})"},
               {0, R"({"value":0,"unit":"kbps"})"},
               {std::nullopt, R"({"value":0,"unit":"kbps"})"}};
  for (const auto& c : cases) EXPECT_EQ(_kbps_display(c.kbps).dump(), c.expected);
}

// A segment's caps on the page: each unit list starts at the unit its hint
// is written in, a stored value's own unit first.
TEST_F(Summaries, NetworkPageCapsShowTheirHintInTheUnitSelected) {
  {
    // With just the upload cap stored, the page has a field of both sorts: download is empty with
    // 5 Mbps as its placeholder and Mbps selected, upload holds 3100 with kbps selected.
    auto conn = db::open_db(false);
    conn->execute("INSERT INTO remote_units (vlan, subnet, created_at, bw_per_client_up_kbps) "
                  "VALUES (11, '10.0.11.0/24', 1, 3100)");
    conn->commit();
  }
  const auto page = call("GET", "/network").body;
  EXPECT_TRUE(contains(page, R"(<input name="per_client_down_value" value="" placeholder="5 Mbps" data-kbps="5000" )"
                             R"(inputmode="numeric"><select name="per_client_down_unit" aria-label="Unit">)"
                             R"(<option value="kbps">kbps</option><option value="mbps" selected>Mbps</option></select>)"))
      << page;
  EXPECT_TRUE(contains(page, R"(<input name="per_client_up_value" value="3100" placeholder="3100 kbps" data-kbps="3100" )"
                             R"(inputmode="numeric"><select name="per_client_up_unit" aria-label="Unit">)"
                             R"(<option value="kbps" selected>kbps</option><option value="mbps">Mbps</option></select>)"))
      << page;
}

// The hint beside a cap is the value in force in the unit the list shows:
// "5" typed under "Mbps" is what "5 Mbps" promised.
TEST_F(Summaries, CapHintIsWrittenInTheUnitChosen) {
  // Unlike in _kbps_display, the unit is given by the caller, so 3100 in Mbps must come out as 3.1
  // and not switch to kbps. Fractions keep the digits they need, as in 1.234, and carry no
  // trailing zeros, as in 0.5.
  const struct {
    std::int64_t kbps;
    bool mbps;
    const char* hint;
  } cases[] = {{5000, true, "5 Mbps"},   {5000, false, "5000 kbps"}, {3100, true, "3.1 Mbps"},
               {1234, true, "1.234 Mbps"}, {500, true, "0.5 Mbps"},   {0, false, "0 kbps"}};
  for (const auto& c : cases) EXPECT_EQ(_cap_hint(c.kbps, c.mbps), c.hint) << c.kbps;
}

TEST_F(Summaries, NetworkPageNeedsALoginAndTurnsKeysIntoTexts) {
  auto res = call("GET", "/network", "", false);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(location(res), "/login");

  // A default request has no query, so no message is looked up: flash_msg is null and error_key is
  // empty text.
  const auto context = network_page_context(web::Request(), 8080);
  EXPECT_EQ(context["title"], "Network — Quillet Admin");
  EXPECT_TRUE(context["flash_msg"].is_null());
  EXPECT_EQ(context["error_key"], "");

  set_config("rosapi_pass", "s3cret-pass");
  // One known and one unknown key: dns_applied turns into its text, while no_such_key has no text
  // in the table, so error_msg is null and the error box is not drawn.
  res = call("GET", "/network?flash=dns_applied&error=no_such_key");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(contains(res.body, "Customer DNS upstream updated. New queries from customers now resolve via the new servers."));
  EXPECT_FALSE(contains(res.body, "class=\"msg err\""));
  EXPECT_EQ(network_page_context(web::Request(), 8080)["error_msg"], nullptr);
  EXPECT_TRUE(contains(res.body, "<title>Network — Quillet Admin</title>"));
  EXPECT_TRUE(contains(res.body, "action=\"/system/lan-subnet\""));
  // The operator sets the units up with it: shown with the credentials only.
  EXPECT_EQ(testkit::occurrences(res.body, "s3cret-pass"), 1u);
  EXPECT_TRUE(contains(res.body, "<code id=\"api-pass-value\">s3cret-pass</code>"));
}

}  // namespace
}  // namespace quillet::quillet_admin
