// The DNS upstream, router-API credentials, walled garden, DHCP pool,
// static-lease and lease-release forms, with a real dnsmasq serving a
// reservation made on the page to busybox udhcpc.
#include <gmock/gmock.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "admin/network/network.h"
#include "admin_fixture.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/command.h"

namespace quillet::quillet_admin {
namespace {

using NetworkTest = testing::AdminRequestTest;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::fake_reply;
using testkit::FakeReply;

// Gives the tests the directory dnsmasq's managed file goes into, a way to make its restart fail,
// and a file reader.
class DhcpForms : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    // A skip raised in the base SetUp only ends that function. Without this return, the directory
    // below would still be created when the test is skipped.
    if (IsSkipped()) return;
    std::filesystem::create_directories("/etc/dnsmasq.d");
  }
  // Makes the faked "systemctl restart dnsmasq" exit with 1. Tests call it near their end, after
  // the steps that need a working restart.
  static void fail_dnsmasq_restart() { fake_reply("systemctl", {"restart", "dnsmasq"}, {1, "", "Job failed\n"}); }
  // A file that cannot be opened reads as empty text.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(DhcpForms, DnsUpstreamPresetsAndCustomLists) {
  // The cases run in order on one database. The stored column is the setting after each post, so a
  // refused case repeats the value left by the last accepted one.
  const struct {
    const char* body;
    const char* location;
    const char* stored;
  } cases[] = {
      {"preset=google&custom_ips=1.1.1.1", "/network?flash=dns_applied", "8.8.8.8, 8.8.4.4"},
      {"preset=%20CUSTOM%20&custom_ips=1.1.1.1,9.9.9.9", "/network?flash=dns_applied", "1.1.1.1, 9.9.9.9"},
      {"preset=custom&custom_ips=1.1.1.1,2.2.2.2,3.3.3.3,4.4.4.4", "/network?error=dns_invalid_ips", "1.1.1.1, 9.9.9.9"},
      {"preset=custom&custom_ips=1.1.1.1%209.9.9.9", "/network?error=dns_invalid_ips", "1.1.1.1, 9.9.9.9"},
      {"preset=custom&custom_ips=%20", "/network?error=dns_invalid_ips", "1.1.1.1, 9.9.9.9"},
      {"preset=quad9", "/network?error=dns_invalid_preset", "1.1.1.1, 9.9.9.9"},
      {"preset=%20%09%20", "/network?error=dns_invalid_preset", "1.1.1.1, 9.9.9.9"},
      {"preset=", "/network?flash=dns_applied", "8.8.8.8, 8.8.4.4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(location(post("/system/dns", c.body)), c.location) << c.body;
    EXPECT_EQ(config("lan_dns_upstream"), c.stored) << c.body;
  }
  // Three of the eight posts were accepted; the refused ones leave no entry. The values are the
  // cleaned ones, with a space after the comma.
  EXPECT_THAT(audit_rows(),
              ElementsAre("system.dns-upstream network NULL {\"preset\": \"google\", \"value\": \"8.8.8.8, 8.8.4.4\"}",
                          "system.dns-upstream network NULL {\"preset\": \"custom\", \"value\": \"1.1.1.1, 9.9.9.9\"}",
                          "system.dns-upstream network NULL {\"preset\": \"google\", \"value\": \"8.8.8.8, 8.8.4.4\"}"));
  // The last accepted post chose the default, so its servers must be in the generated file.
  EXPECT_TRUE(read(dnsmasq_writer::MANAGED_PATH).find("server=8.8.8.8") != std::string::npos);

  fail_dnsmasq_restart();
  // Created just before the failing post, whose log line is checked next.
  testkit::LogCapture log;
  EXPECT_EQ(location(post("/system/dns", "preset=custom&custom_ips=9.9.9.9")), "/network?error=dns_apply_failed");
  EXPECT_TRUE(log.contains("dnsmasq config rewrite/reload failed: dnsmasq restart failed"));
  // The setting is stored before the reload, so it keeps the new value although the page reports a
  // failure.
  EXPECT_EQ(config("lan_dns_upstream"), "9.9.9.9");
  // Still three: a save that dnsmasq did not take up is not audited.
  EXPECT_EQ(audit_rows().size(), 3u);
}

TEST_F(DhcpForms, ApiCredentialsAreCheckedStoredAndAuditedWithoutThePassword) {
  // Exactly at the limit; the cases below add one more letter to go over it.
  const std::string u64(64, 'u'), p64(64, 'p');
  std::string e64;
  // 64 characters in 128 bytes, to show that the limit counts characters.
  for (int i = 0; i < 64; ++i) e64 += "\xC3\xA9";  // é, one character each
  // Empty and blank fields are refused alike, for the user and for the password. Only the last
  // case is stored.
  const struct {
    std::string user, pass;
    const char* location;
  } cases[] = {
      {"", "pw", "/network?error=api_creds_invalid"},
      {"   ", "pw", "/network?error=api_creds_invalid"},
      {"esp", "  ", "/network?error=api_creds_invalid"},
      {u64 + "u", "pw", "/network?error=api_creds_invalid"},
      {"esp", p64 + "p", "/network?error=api_creds_invalid"},
      {u64, e64, "/network?flash=api_creds_saved"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(location(post("/network/api-credentials",
                            "api_user=" + web::percent_encode(c.user) + "&api_pass=" + web::percent_encode(c.pass))),
              c.location)
        << c.user;
  // The whole value arrives, so nothing was cut at 64 bytes.
  EXPECT_EQ(config("rosapi_pass"), e64);
  testkit::LogCapture log;
  EXPECT_EQ(location(post("/network/api-credentials", "api_user=%20esp%20&api_pass=%20top%20secret%20")),
            "/network?flash=api_creds_saved");
  EXPECT_EQ(config("rosapi_user"), "esp");
  // The outer blanks are gone and the inner one is kept.
  EXPECT_EQ(config("rosapi_pass"), "top secret");
  EXPECT_TRUE(log.contains("API credentials updated (user=esp) from 10.0.10.25"));
  // The password must not appear in any captured log text; the audit row checked below has only
  // the user.
  EXPECT_FALSE(log.contains("top secret"));
  const auto rows = audit_rows();
  // One row for the accepted case in the table and one for this save.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], "network.api-credentials network NULL {\"user\": \"esp\"}");
}

TEST_F(DhcpForms, WalledGardenStoresFlagAndDomainsAndEmptiesTheSetWhenOff) {
  // Decoded, the list is "*.GCash.com.", a newline, ".maya.ph", a tab and "maya.ph". Storing it
  // drops the leading "*." or ".", the final dot and the capitals, and merges the repeat, which
  // leaves two domains.
  EXPECT_EQ(location(post("/network/walled-garden",
                          "walled_garden_enabled=%20Yes%20&walled_garden_domains=*.GCash.com.%0A.maya.ph%09maya.ph")),
            "/network?flash=walled_garden_saved");
  EXPECT_EQ(config("walled_garden_domains"), "gcash.com, maya.ph");
  EXPECT_TRUE(read(dnsmasq_writer::MANAGED_PATH).find("gcash.com") != std::string::npos);

  // The body has no walled_garden_enabled field, which is how an unticked box arrives, so this
  // save also switches the garden off.
  EXPECT_EQ(location(post("/network/walled-garden", "walled_garden_domains=bad_domain.com")),
            "/network?error=walled_garden_invalid");
  EXPECT_EQ(config("walled_garden_enabled"), "False") << "the flag is stored before the list is refused";
  EXPECT_EQ(config("walled_garden_domains"), "gcash.com, maya.ph");

  // Off but with a valid list: the save succeeds and the domains are kept for later.
  EXPECT_EQ(location(post("/network/walled-garden", "walled_garden_domains=%20paymaya.com%20")),
            "/network?flash=walled_garden_saved");
  EXPECT_TRUE(read(dnsmasq_writer::MANAGED_PATH).find("paymaya.com") == std::string::npos)
      << "while off the domains are not in dnsmasq's file";
  // The audit keeps the text as typed, apart from the outer blanks, so it differs from the cleaned
  // list in the settings. The refused save between these two left no row.
  EXPECT_THAT(audit_rows(),
              ElementsAre("network.walled-garden network NULL {\"enabled\": true, \"domains\": "
                          "\"*.GCash.com.\\n.maya.ph\\tmaya.ph\"}",
                          "network.walled-garden network NULL {\"enabled\": false, \"domains\": \"paymaya.com\"}"));

  fail_dnsmasq_restart();
  EXPECT_EQ(location(post("/network/walled-garden", "walled_garden_enabled=on&walled_garden_domains=maya.ph")),
            "/network?error=walled_garden_save_failed");
  // Stored before the reload was tried, so it stays.
  EXPECT_EQ(config("walled_garden_domains"), "maya.ph");
  EXPECT_EQ(audit_rows().size(), 2u);
}

TEST_F(DhcpForms, DhcpPoolChecksTheRangeAndTheLeaseTimeBeforeStoringAnything) {
  // The first five fail on the addresses. The rest have a good pool and a bad lease time, which
  // shows that the lease time is checked before the pool is stored. An empty lease_hours is
  // refused, unlike a missing one, and 169 is over the limit.
  const struct {
    const char* body;
    const char* location;
  } refused[] = {
      {"pool_start=10.0.10.1&pool_end=10.0.10.50", "/network?error=dhcp_pool_includes_sbc"},
      {"pool_start=10.0.11.5&pool_end=10.0.10.50", "/network?error=dhcp_pool_invalid"},
      {"pool_start=10.0.10.200&pool_end=10.0.10.100", "/network?error=dhcp_pool_reversed"},
      {"pool_start=abc&pool_end=10.0.10.100", "/network?error=dhcp_pool_invalid"},
      {"pool_start=10.0.10.100&pool_end=10.0.10.300", "/network?error=dhcp_pool_invalid"},
      {"pool_start=10.0.10.100&pool_end=10.0.10.150&lease_hours=", "/network?error=dhcp_lease_invalid"},
      {"pool_start=10.0.10.100&pool_end=10.0.10.150&lease_hours=0", "/network?error=dhcp_lease_invalid"},
      {"pool_start=10.0.10.100&pool_end=10.0.10.150&lease_hours=169", "/network?error=dhcp_lease_invalid"},
      {"pool_start=10.0.10.100&pool_end=10.0.10.150&lease_hours=12.5", "/network?error=dhcp_lease_invalid"},
      {"pool_start=10.0.10.100&pool_end=10.0.10.150&lease_hours=abc", "/network?error=dhcp_lease_invalid"},
  };
  testkit::LogCapture log;
  for (const auto& c : refused) EXPECT_EQ(location(post("/system/dhcp-pool", c.body)), c.location) << c.body;
  // Written for addresses that do not parse, such as abc or 10.0.10.300.
  EXPECT_TRUE(log.contains("DHCP pool save rejected (syntax): "));
  // No row exists for either setting, so none of the refused forms stored a part of itself.
  EXPECT_EQ(config("lan_dhcp_pool_start"), "<none>");
  EXPECT_EQ(config("lan_dhcp_lease_hours"), "<none>");
  // A missing pool_start is answered with status 422 and not with a redirect to the page.
  EXPECT_EQ(post("/system/dhcp-pool", "pool_end=10.0.10.100").status, 422);

  // The smallest pool, one address, with blanks around the start. The form leaves out lease_hours,
  // and 12 is stored.
  EXPECT_EQ(location(post("/system/dhcp-pool", "pool_start=%2010.0.10.120%20&pool_end=10.0.10.120")),
            "/network?flash=dhcp_pool_applied");
  EXPECT_EQ(config("lan_dhcp_pool_start"), "10.0.10.120");
  EXPECT_EQ(config("lan_dhcp_lease_hours"), "12");
  EXPECT_EQ(location(post("/system/dhcp-pool", "pool_start=10.0.10.2&pool_end=10.0.10.255&lease_hours=%2024%20")),
            "/network?flash=dhcp_pool_applied");
  // Sizes count both ends: 120 - 120 + 1 = 1 and 255 - 2 + 1 = 254.
  EXPECT_THAT(audit_rows(),
              ElementsAre("system.dhcp-pool network NULL {\"pool_start\": \"10.0.10.120\", \"pool_end\": "
                          "\"10.0.10.120\", \"size\": 1, \"lease_hours\": 12}",
                          "system.dhcp-pool network NULL {\"pool_start\": \"10.0.10.2\", \"pool_end\": "
                          "\"10.0.10.255\", \"size\": 254, \"lease_hours\": 24}"));
  // Lets the real dnsmasq parse the generated file; systemctl is faked here, so a bad line would
  // otherwise go unnoticed.
  const auto test = command::run({"dnsmasq", "--test", std::string("--conf-file=") + dnsmasq_writer::MANAGED_PATH},
                                 std::chrono::seconds(10));
  EXPECT_TRUE(test.ok()) << test.err;

  fail_dnsmasq_restart();
  EXPECT_EQ(location(post("/system/dhcp-pool", "pool_start=10.0.10.100&pool_end=10.0.10.150&lease_hours=6")),
            "/network?error=dhcp_pool_apply_failed");
  // All three settings were stored before the restart failed, and they are not rolled back.
  EXPECT_EQ(config("lan_dhcp_lease_hours"), "6");
  EXPECT_EQ(audit_rows().size(), 2u);
}

// The answer says what the save changed: a form that keeps the pool and
// changes only the lease time is not told the pool range was updated.
TEST_F(DhcpForms, TheDhcpAnswerSaysWhatChanged) {
  // Written straight to the settings, so the first save has earlier values to be compared with.
  set_config("lan_dhcp_pool_start", "10.0.10.100");
  set_config("lan_dhcp_pool_end", "10.0.10.200");
  set_config("lan_dhcp_lease_hours", "12");
  // Each save is compared with what the one before it left. The first changes only the hours, 12
  // to 24. The second moves the end from .200 to .150. The third changes both, and the pool
  // message wins.
  const struct {
    const char* body;
    const char* location;
    const char* lease;
  } saves[] = {
      {"pool_start=10.0.10.100&pool_end=10.0.10.200&lease_hours=24", "/network?flash=dhcp_lease_applied", "24"},
      {"pool_start=10.0.10.100&pool_end=10.0.10.150&lease_hours=24", "/network?flash=dhcp_pool_applied", "24"},
      {"pool_start=10.0.10.110&pool_end=10.0.10.150&lease_hours=6", "/network?flash=dhcp_pool_applied", "6"},
  };
  for (const auto& save : saves) {
    EXPECT_EQ(location(post("/system/dhcp-pool", save.body)), save.location) << save.body;
    EXPECT_EQ(config("lan_dhcp_lease_hours"), save.lease) << save.body;
  }
  // Every accepted save is audited, whichever message it answers with.
  EXPECT_EQ(audit_rows().size(), 3u);
}

TEST_F(DhcpForms, ReservationsAreAddedPinnedEditedAndDeleted) {
  set_config("lan_dhcp_pool_start", "10.0.10.100");
  set_config("lan_dhcp_pool_end", "10.0.10.200");
  // Order matters. The first add becomes reservation 1 and the first pin reservation 2, and the
  // later taken cases collide with them. An edit of 99 with a bad MAC reports the MAC, because
  // that is checked before the row is looked up. Editing 1 with its own MAC is no conflict.
  const struct {
    std::string target, body, location;
  } steps[] = {
      {"/network/reservation/add", "mac=AA-BB-CC-DD-EE-FF&ip=%2010.0.10.50%20&label=till", "/network?flash=res_added"},
      {"/network/reservation/add", "mac=aabb.ccdd.ee0f&ip=10.0.10.150", "/network?error=res_ip_in_pool"},
      {"/network/reservation/pin", "mac=aabb.ccdd.ee0f&ip=10.0.10.150", "/network?flash=res_pinned"},
      {"/network/reservation/add", "mac=aa:bb:cc:dd:ee&ip=10.0.10.60", "/network?error=res_invalid_mac"},
      {"/network/reservation/add", "mac=aa:bb:cc:dd:ee:ff:00&ip=10.0.10.60", "/network?error=res_invalid_mac"},
      {"/network/reservation/add", "mac=aa:bb:cc:dd:ee:01&ip=10.0.10.1", "/network?error=res_ip_is_sbc"},
      {"/network/reservation/pin", "mac=aa:bb:cc:dd:ee:01&ip=10.0.10.256", "/network?error=res_invalid_ip"},
      {"/network/reservation/add", "mac=aa:bb:cc:dd:ee:01&ip=%20", "/network?error=res_invalid_ip"},
      {"/network/reservation/add", "mac=aa:bb:cc:dd:ee:01&ip=192.168.1.5", "/network?error=res_invalid_ip"},
      {"/network/reservation/add", "mac=aa:bb:cc:dd:ee:ff&ip=10.0.10.60", "/network?error=res_mac_taken"},
      {"/network/reservation/add", "mac=aa:bb:cc:dd:ee:01&ip=10.0.10.50", "/network?error=res_ip_taken"},
      {"/network/reservation/99/edit", "mac=aa:bb:cc:dd:ee:01&ip=10.0.10.70", "/network?error=res_not_found"},
      {"/network/reservation/99/edit", "mac=bad&ip=10.0.10.70", "/network?error=res_invalid_mac"},
      {"/network/reservation/1/edit", "mac=aa:bb:cc:dd:ee:ff&ip=10.0.10.51&label=%20" + std::string(60, 'x') + "%20",
       "/network?flash=res_updated"},
  };
  for (const auto& s : steps) EXPECT_EQ(location(post(s.target, s.body)), s.location) << s.target << " " << s.body;
  const auto leases = static_leases::list_all();
  // Only one add and one pin went through; the edit changed a row and did not make one.
  ASSERT_EQ(leases.size(), 2u);
  EXPECT_EQ(leases[0].ip, "10.0.10.51");
  // The 60 letters sent, with a blank at each end, are stripped and cut to 50.
  EXPECT_EQ(leases[0].label, std::string(50, 'x'));
  // An id that is not a number is answered with 422, not with a message on the page.
  EXPECT_EQ(post("/network/reservation/x/delete").status, 422);
  EXPECT_EQ(call("POST", "/network/reservation/x/delete", "", false).status, 422);
  EXPECT_EQ(location(post("/network/reservation/2/delete")), "/network?flash=res_deleted");
  // Repeating the delete is harmless: the row is gone, so the page says not found.
  EXPECT_EQ(location(post("/network/reservation/2/delete")), "/network?error=res_not_found");
  // One row for each accepted step, with MACs in the normalised spelling. The delete entry still
  // shows the address and label, as they were read before the row was removed.
  EXPECT_THAT(audit_rows(),
              ElementsAre("system.dhcp-reservation.add reservation 1 {\"mac\": \"aa:bb:cc:dd:ee:ff\", \"ip\": "
                          "\"10.0.10.50\", \"label\": \"till\"}",
                          "system.dhcp-reservation.pin reservation 2 {\"mac\": \"aa:bb:cc:dd:ee:0f\", \"ip\": "
                          "\"10.0.10.150\", \"label\": \"\"}",
                          "system.dhcp-reservation.edit reservation 1 {\"mac\": \"aa:bb:cc:dd:ee:ff\", \"ip\": "
                          "\"10.0.10.51\", \"label\": \"" + std::string(50, 'x') + "\"}",
                          "system.dhcp-reservation.delete reservation 2 {\"mac\": \"aa:bb:cc:dd:ee:0f\", \"ip\": "
                          "\"10.0.10.150\", \"label\": \"\"}"));

  fail_dnsmasq_restart();
  testkit::LogCapture log;
  EXPECT_EQ(location(post("/network/reservation/pin", "mac=02:00:00:00:00:01&ip=10.0.10.90")),
            "/network?error=res_apply_failed");
  EXPECT_TRUE(log.contains("dnsmasq reload after reservation pin failed: dnsmasq restart failed"));
  // Reservation 1 and the new pin: the row is kept although dnsmasq did not restart.
  EXPECT_EQ(static_leases::count(), 2);
  // The failed pin adds no fifth audit row.
  EXPECT_EQ(audit_rows().size(), 4u);
}

// The page offers a Pin on every current lease that has no reservation
// yet, carrying the address the device holds (inside the pool, which the
// add form refuses); posting it is what the button does.
TEST_F(DhcpForms, EachCurrentLeaseIsPinnedToTheAddressItHolds) {
  set_config("lan_dhcp_pool_start", "10.0.10.100");
  set_config("lan_dhcp_pool_end", "10.0.10.200");
  // This device gets a reservation first, so its lease must not be offered for pinning.
  ASSERT_EQ(location(post("/network/reservation/add", "mac=02:00:00:00:00:0b&ip=10.0.10.50&label=till")),
            "/network?flash=res_added");
  std::filesystem::create_directories(std::filesystem::path(dnsmasq_writer::LEASE_FILE).parent_path());
  // Two current leases, of which only the one ending in 0a has no reservation.
  std::ofstream(dnsmasq_writer::LEASE_FILE) << "1700000000 02:00:00:00:00:0a 10.0.10.120 anna-phone *\n"
                                               "1700000000 02:00:00:00:00:0b 10.0.10.50 till *\n";
  // Fetches the page anew on each call and returns the text of each pin form, from its opening tag
  // up to the closing one. The search resumes one character further on, so it moves past a match
  // already taken.
  const auto pin_forms = [this] {
    const std::string body = get("/network").body;
    std::vector<std::string> forms;
    const std::string start = R"(<form method="post" action="/network/reservation/pin")";
    for (auto at = body.find(start); at != std::string::npos; at = body.find(start, at + 1))
      forms.push_back(body.substr(at, body.find("</form>", at) - at));
    return forms;
  };
  const auto forms = pin_forms();
  // Fatal, because field reads forms[0].
  ASSERT_EQ(forms.size(), 1u);
  const auto field = [&forms](const std::string& name) {
    const std::string key = "name=\"" + name + "\" value=\"";
    const auto at = forms[0].find(key);
    return at == std::string::npos ? std::string("<none>")
                                   : forms[0].substr(at + key.size(), forms[0].find('"', at + key.size()) - at - key.size());
  };
  EXPECT_EQ(field("mac"), "02:00:00:00:00:0a");
  EXPECT_EQ(field("ip"), "10.0.10.120");
  EXPECT_EQ(field("label"), "anna-phone");

  // Posts back what the page itself offered. The values can go in unencoded because they hold only
  // letters, digits, colons, dots and a hyphen.
  EXPECT_EQ(location(post("/network/reservation/pin",
                          "mac=" + field("mac") + "&ip=" + field("ip") + "&label=" + field("label"))),
            "/network?flash=res_pinned");
  const auto leases = static_leases::list_all();
  ASSERT_EQ(leases.size(), 2u);
  // The pin is the second reservation, at an address inside the pool.
  EXPECT_EQ(leases[1].mac + " " + leases[1].ip + " " + leases[1].label, "02:00:00:00:00:0a 10.0.10.120 anna-phone");
  // Loads the page again: with both devices reserved, no pin form is left.
  EXPECT_THAT(pin_forms(), IsEmpty());
}

TEST_F(DhcpForms, ReservationErrorsMapToMessageKeys) {
  // Case does not matter but blanks do, and a reason that is not known, such as a database
  // message, becomes the general failure.
  const std::pair<const char*, const char*> cases[] = {
      {"mac_taken", "res_mac_taken"}, {"MAC_Taken", "res_mac_taken"},      {"ip_taken", "res_ip_taken"},
      {"not_found", "res_not_found"}, {" not_found", "res_apply_failed"},  {"", "res_apply_failed"},
      {"database is locked", "res_apply_failed"},
  };
  for (const auto& [reason, key] : cases) EXPECT_EQ(_map_reservation_error(reason), key) << reason;
}

TEST_F(DhcpForms, LeaseReleaseDropsTheDevicesLinesWithDnsmasqStopped) {
  // Refused for its MAC before the lease file is looked at.
  EXPECT_EQ(location(post("/network/lease/release", "mac=zz")), "/network?error=lease_invalid_mac");
  // No lease file yet: no device holds a lease.
  EXPECT_EQ(location(post("/network/lease/release", "mac=02:00:00:00:00:0a")), "/network?flash=lease_none");
  // A lease file that cannot be read: dnsmasq is started again all the same.
  std::filesystem::create_directories(dnsmasq_writer::LEASE_FILE);
  // A directory now stands where the lease file should be, which makes reading it fail even for
  // root.
  testkit::LogCapture log;
  EXPECT_EQ(location(post("/network/lease/release", "mac=02:00:00:00:00:0a")), "/network?error=lease_release_failed");
  EXPECT_TRUE(log.contains("lease release for 02:00:00:00:00:0a failed: "));
  // The last systemctl call must be the start, so a failed release does not leave dnsmasq stopped.
  EXPECT_EQ(testkit::fake_calls("systemctl").back(), (std::vector<std::string>{"start", "dnsmasq"}));
  // Clears the empty directory so that a real file can take its place.
  std::filesystem::remove(dnsmasq_writer::LEASE_FILE);

  std::ofstream(dnsmasq_writer::LEASE_FILE) << "1700000000 02:00:00:00:00:0a 10.0.10.120 anna *\n"
                                               "1700000000 02:00:00:00:00:0b 10.0.10.121 ben *\n";
  // Sent with hyphens and a capital, while the file has colons and small letters.
  EXPECT_EQ(location(post("/network/lease/release", "mac=02-00-00-00-00-0A")), "/network?flash=lease_released");
  // Only the line of that device goes; the other is kept unchanged.
  EXPECT_EQ(read(dnsmasq_writer::LEASE_FILE), "1700000000 02:00:00:00:00:0b 10.0.10.121 ben *\n");
  EXPECT_EQ(location(post("/network/lease/release", "mac=02:00:00:00:00:0a")), "/network?flash=lease_none");
  // Five posts, one row: the bad MAC, the failure and both answers of no lease are not audited.
  EXPECT_THAT(audit_rows(),
              ElementsAre("system.dhcp-lease.release lease 02:00:00:00:00:0a {\"mac\": \"02:00:00:00:00:0a\"}"));
}

TEST_F(DhcpForms, AReservationMadeOnThePageIsHonouredByDnsmasq) {
  // Keeps walled-garden domains out of the file that the real dnsmasq reads below.
  set_config("walled_garden_enabled", "False");
  testkit::make_peer_netns("phones");
  testkit::add_veth("eth1", "ph0", "phones");
  testkit::set_address("eth1", "10.0.10.1/24");
  // The MAC is set while the link is still down, and it must match the reservation for the address
  // to be offered.
  testkit::run_in_netns("phones", {"ip", "link", "set", "ph0", "address", "02:00:00:00:00:0a"});
  // Besides storing the row, this post writes the managed file that dnsmasq is started with.
  ASSERT_EQ(location(post("/network/reservation/add", "mac=02:00:00:00:00:0A&ip=10.0.10.42&label=anna")),
            "/network?flash=res_added");

  const std::string dir = testkit::scratch_dir();
  // dnsmasq goes into the background by itself, so the run returns while the server lives on, and
  // the pid file is what allows it to be stopped later. The lease file is the one the release form
  // works on.
  const auto started = command::run({"dnsmasq", std::string("--conf-file=") + dnsmasq_writer::MANAGED_PATH,
                                     "--pid-file=" + dir + "/dnsmasq.pid",
                                     std::string("--dhcp-leasefile=") + dnsmasq_writer::LEASE_FILE, "--user=root",
                                     "--group=root"},
                                    std::chrono::seconds(10));
  ASSERT_TRUE(started.ok()) << started.err;
  // Brought up only once a server is there to answer.
  testkit::run_in_netns("phones", {"ip", "link", "set", "ph0", "up"});
  // With -q udhcpc exits after getting a lease and with -n it fails if it gets none, so 0 means a
  // lease was granted. It tries 8 times, one second apart. The script /bin/true leaves the
  // interface unconfigured, as only the lease matters.
  EXPECT_EQ(testkit::run_in_netns("phones", {"busybox", "udhcpc", "-i", "ph0", "-f", "-q", "-n", "-t", "8", "-T", "1",
                                             "-s", "/bin/true"}),
            0);
  ::kill(std::stoi(read(dir + "/dnsmasq.pid")), SIGTERM);
  EXPECT_TRUE(read(dnsmasq_writer::LEASE_FILE).find("02:00:00:00:00:0a 10.0.10.42 ") != std::string::npos)
      << read(dnsmasq_writer::LEASE_FILE);

  // Released on the page, the lease is gone from the file.
  EXPECT_EQ(location(post("/network/lease/release", "mac=02:00:00:00:00:0a")), "/network?flash=lease_released");
  // The release ran on a file written by dnsmasq itself, not on lines made up by the test.
  EXPECT_TRUE(read(dnsmasq_writer::LEASE_FILE).find("02:00:00:00:00:0a") == std::string::npos);
}

}  // namespace
}  // namespace quillet::quillet_admin
