/*
 * Checks the cached traffic facts, the conntrack count and the two labels without live sources.
 * The cache tests pair a hand-moved clock with sources that answer with their own call number, so
 * a value tells which refresh produced it. The conntrack test reads a file below a fixture root,
 * and the sharing test runs a table of counters through the verdict. Only the role test needs the
 * state database, which it breaks at its end to reach the fallback.
 */
#include <gtest/gtest.h>

#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/test_support.h"
#include "box_fixture.h"

namespace quillet::quillet_admin {
namespace {

using namespace testing;
using device_census::DeviceRecord;

// Sources that count their calls and answer with the call number.
struct CountingSources {
  // Each counter goes up before its source can throw, so failed calls are counted too.
  int devices = 0, voucher_map = 0, tether = 0, flows = 0;
  bool tether_fails = false, devices_fail = false;

  TrafficMetaSources sources() {
    return {[this] {
              ++devices;
              if (devices_fail) throw std::runtime_error("census down");
              // The list has as many records as there have been calls, so its size is the call
              // number.
              return std::vector<DeviceRecord>(devices);
            },
            [this] {
              VoucherMap map;
              map.set("10.0.10.2", {"10.0.10.2", "aa:bb:cc:00:00:02", "V" + std::to_string(++voucher_map), "active", {}});
              return map;
            },
            [this] {
              ++tether;
              if (tether_fails) throw std::runtime_error("nft gone");
              return TetherCounts{{"10.0.10.2", {static_cast<std::uint64_t>(tether), 0}}};
            },
            [this] { return FlowCounts{{"10.0.10.2", ++flows}}; }};
  }
};

TEST(TrafficMetaCacheTest, ReusedForFiveSeconds) {
  ManualMonotonic mono;
  CountingSources calls;
  TrafficMetaCache cache(calls.sources());
  const TrafficMeta first = cache.get();
  EXPECT_EQ(first.ts, 1000.0);
  EXPECT_EQ(first.flows.at("10.0.10.2"), 1);

  mono.advance(4.9);
  EXPECT_EQ(cache.get().flows.at("10.0.10.2"), 1);
  // One call to each of the four sources, all from the first get(); at an age of 4.9 s nothing was
  // read again.
  EXPECT_EQ(calls.devices + calls.voucher_map + calls.tether + calls.flows, 4);

  mono.advance(0.1);  // 5.0 s: stale
  const TrafficMeta second = cache.get();
  EXPECT_EQ(second.flows.at("10.0.10.2"), 2);
  EXPECT_EQ(second.ts, 1005.0);

  // The clock has not moved since the last refresh, so only the force flag can cause this third
  // round.
  EXPECT_EQ(cache.get(true).flows.at("10.0.10.2"), 3);  // forced at 0 s
  EXPECT_EQ((std::vector<int>{calls.devices, calls.voucher_map, calls.tether, calls.flows}),
            (std::vector<int>{3, 3, 3, 3}));
}

TEST(TrafficMetaCacheTest, FailingSourceKeepsItsPreviousValue) {
  ManualMonotonic mono;
  CountingSources calls;
  TrafficMetaCache cache(calls.sources());
  cache.get();
  calls.tether_fails = true;
  mono.advance(6);
  // Capturing starts after the first refresh, so the log holds just what the second one writes.
  testkit::LogCapture log;
  const TrafficMeta meta = cache.get();
  // The tether source was called twice but threw the second time, so call number 1 remains while
  // the other three fields have moved on to 2.
  EXPECT_EQ(meta.tether.at("10.0.10.2").own_packets, 1u);  // from the first refresh
  EXPECT_EQ(meta.voucher_map.find("10.0.10.2")->code, "V2");
  EXPECT_EQ(meta.devices.size(), 2u);
  EXPECT_EQ(meta.flows.at("10.0.10.2"), 2);
  EXPECT_EQ(meta.ts, 1006.0);
  EXPECT_EQ(at_level(log, "DEBUG"), std::vector<std::string>{"DEBUG traffic meta: tether counters failed: nft gone"});
}

TEST(TrafficMetaCacheTest, FirstRefreshWithAFailingCensus) {
  ManualMonotonic mono;
  CountingSources calls;
  calls.devices_fail = true;
  TrafficMetaCache cache(calls.sources());
  const TrafficMeta meta = cache.get();
  // There is no earlier value to keep, so the field stays empty. The other sources are still read
  // and the time is still stamped.
  EXPECT_TRUE(meta.devices.empty());
  EXPECT_EQ(meta.voucher_map.size(), 1u);
  EXPECT_EQ(meta.tether.size(), 1u);
  EXPECT_EQ(meta.flows.size(), 1u);
  EXPECT_EQ(meta.ts, 1000.0);
}

TEST(ConntrackFlows, OpeningAddressesUnderTheLanRange) {
  const std::string root = fixture_root();
  put(root, _CONNTRACK_PROC,
      "ipv4     2 tcp      6 431999 ESTABLISHED src=10.0.10.23 dst=203.0.113.7 sport=5000 dport=443 "
      "src=203.0.113.7 dst=192.168.1.5 sport=443 dport=5000 [ASSURED] mark=0 zone=0 use=2\n"
      "ipv4     2 udp      17 29 src=10.0.10.23 dst=8.8.8.8 sport=5353 dport=53 src=8.8.8.8 dst=192.168.1.5\n"
      "ipv4     2 udp      17 29 src=192.168.1.5 dst=10.0.10.24 sport=1 dport=2 src=10.0.10.24 dst=192.168.1.5\n"
      "ipv6     10 tcp     6 100 ESTABLISHED src=fe80::1 dst=fe80::2 sport=1 dport=2 src=fe80::2 dst=fe80::1\n"
      "ipv4     2 unknown  2 500 no addresses here\n"
      "ipv4     2 tcp      6 100 SYN_SENT src=10.0.12.50 dst=1.1.1.1 sport=1 dport=2 src=1.1.1.1 dst=10.0.12.50\n"
      "ipv4     2 tcp      6 100 SYN_SENT src=10.0.12.51");
  EXPECT_EQ(_conntrack_flows_by_ip(root), (FlowCounts{{"10.0.10.23", 2}, {"10.0.12.50", 1}, {"10.0.12.51", 1}}));

  testkit::LogCapture log;
  // A fresh root has no conntrack file: the result is empty, and the logged path is the one
  // without the fixture root.
  EXPECT_EQ(_conntrack_flows_by_ip(fixture_root()), FlowCounts{});
  EXPECT_EQ(at_level(log, "DEBUG"),
            std::vector<std::string>{"DEBUG conntrack per-IP read failed: cannot open /proc/net/nf_conntrack"});
}

TEST(SharingStatus, VerdictFromTheTtlCounters) {
  struct Case {
    std::optional<fw_rules::TetherCounts> tether;
    std::int64_t flows;
    SharingVerdict expected;
  };
  // 200 and 199 flows sit on either side of the busy limit. The last row has own packets and many
  // flows but no hop packets, and so stays clean.
  const Case cases[] = {
      {std::nullopt, 0, {"clean", 0, 0, 0, 1, false}},
      {fw_rules::TetherCounts{0, 5}, 250, {"suspected", 0, 5, 250, 1, true}},
      {fw_rules::TetherCounts{3, 5}, 200, {"confirmed", 3, 5, 200, 2, true}},
      {fw_rules::TetherCounts{3, 5}, 199, {"confirmed", 3, 5, 199, 2, false}},
      {fw_rules::TetherCounts{3, 0}, 500, {"clean", 3, 0, 500, 1, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(_sharing_status(c.tether, c.flows), c.expected) << c.expected.state << c.flows;
  // Comparing the dumped text pins the key names, their order and the plain number and boolean
  // forms.
  EXPECT_EQ(json(_sharing_status(fw_rules::TetherCounts{3, 5}, 7)).dump(),
            R"({"state":"confirmed","own_packets":3,"hop_packets":5,"flows":7,"devices_min":2,"busy":false})");
}

class RoleGuess : public box_fixture::StateDbTest {};

TEST_F(RoleGuess, CoinUnitInfrastructureOrUnknown) {
  remote_units::_insert_row(11);
  remote_units::_insert_row(12);
  // Unit 11 gets an address while unit 12 has a row without one, which separates a mismatch from
  // an address never recorded.
  remote_units::set_esp_ip(11, "10.0.11.50");
  const auto device = [](std::string ip, std::optional<std::int64_t> vlan, std::string type) {
    DeviceRecord d;
    d.ip = std::move(ip);
    d.vlan = vlan;
    d.type = std::move(type);
    return d;
  };
  EXPECT_EQ(_device_role_guess(device(" 10.0.11.50 ", 11, "dynamic")), "esp");
  // A match with the unit's address is tested before the type, so it wins over "reserved".
  EXPECT_EQ(_device_role_guess(device("10.0.11.50", 11, "reserved")), "esp");
  EXPECT_EQ(_device_role_guess(device("10.0.12.50", 12, "dynamic")), "unknown");  // no unit address recorded
  EXPECT_EQ(_device_role_guess(device("10.0.11.51", 11, "dynamic")), "unknown");
  EXPECT_EQ(_device_role_guess(device("10.0.10.50", std::nullopt, "reserved")), "infra");
  EXPECT_EQ(_device_role_guess(device("", 11, "seen")), "unknown");
  box_fixture::break_database();
  // The same device was "esp" above; with the lookup failing, only its type is left to decide.
  EXPECT_EQ(_device_role_guess(device("10.0.11.50", 11, "reserved")), "infra");
}

}  // namespace
}  // namespace quillet::quillet_admin
