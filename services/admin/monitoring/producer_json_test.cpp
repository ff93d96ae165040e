/*
 * Pins the exact JSON text of the three record converters by filling records by hand and comparing
 * what dump() gives. Comparing text rather than parsed objects makes key order, null against empty
 * string, and number formatting part of the check. No database or web server is involved, so a
 * failure here points at the conversion alone.
 */
#include <gtest/gtest.h>

#include "admin/monitoring/monitoring.h"

namespace quillet::quillet_admin {
namespace {

// Fields left unset, such as hostname and can_pin, must still appear, as "" or false; a key is not
// dropped for being empty.
TEST(ProducerJson, DeviceRecordAsThePagesReadIt) {
  device_census::DeviceRecord d;
  d.mac = "aa:bb:cc:00:00:01";
  d.ip = "10.0.12.50";
  d.segment = "VLAN 12";
  d.segment_iface = "eth0.12";
  d.vlan = 12;
  d.type = "reserved";
  d.reservation_id = 3;
  d.online = true;
  d.status = "online";
  d.grant_code = "g1";
  d.grant_minutes_remaining = 25;
  EXPECT_EQ(device_json(d).dump(),
            R"({"mac":"aa:bb:cc:00:00:01","ip":"10.0.12.50","current_ip":"","hostname":"","label":"",)"
            R"("segment":"VLAN 12","segment_iface":"eth0.12","vlan":12,"type":"reserved","reservation_id":3,)"
            R"("reserved_ip":"","reserved_diff":false,"can_pin":false,"online":true,"status":"online",)"
            R"("voucher_code":"","voucher_status":"","grant_code":"g1","grant_minutes_remaining":25})");
  // A record without a VLAN keeps the key and gives null, not 0.
  EXPECT_EQ(device_json(device_census::DeviceRecord{})["vlan"], nullptr);
}

TEST(ProducerJson, FleetEntryWithAndWithoutAnAnswer) {
  device_census::FleetEntry e;
  e.vlan = 11;
  e.subnet = "10.0.11.0/24";
  e.gateway = "10.0.11.1";
  // Before any answer, esp and esp_seen_at are null while grants is an empty array.
  EXPECT_EQ(fleet_json(e).dump(),
            R"({"vlan":11,"subnet":"10.0.11.0/24","gateway":"10.0.11.1","esp_ip":"","esp_seen_at":null,)"
            R"("reachable":false,"esp":null,"grants":[]})");
  e.esp_ip = "10.0.11.50";
  e.esp_seen_at = 1700000000;
  e.reachable = true;
  e.esp = json{{"vendoName", "Unit 11"}, {"busy", false}};
  e.grants.push_back({"g7", "aa:bb:cc:00:00:07", "10.0.11.60", 5, 55});
  const json j = fleet_json(e);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(j["esp"], (json{{"vendoName", "Unit 11"}, {"busy", false}}));
  EXPECT_EQ(j["grants"].dump(),
            R"([{"code":"g7","mac":"aa:bb:cc:00:00:07","ip":"10.0.11.60","minutes_used":5,"minutes_remaining":55}])");
}

TEST(ProducerJson, TrafficSeries) {
  traffic_samples::TrafficSeries s;
  s.range = "6h";
  s.bucket_secs = 300;
  s.span_secs = 21600;
  s.resolution = "5 minutes";
  s.from_ts = 100;
  s.to_ts = 21700;
  // Positional, in the order ts, down, up, clients, cpu, temp; reordering the struct's fields
  // would swap values here.
  s.points = {{300, 8, 2, 3, 40, 55}};
  s.total_rx_bytes = 9000;
  s.total_tx_bytes = 1000;
  EXPECT_EQ(series_json(s).dump(),
            R"({"range":"6h","resolution":"5 minutes","bucket_secs":300,"span_secs":21600,"from_ts":100,)"
            R"("to_ts":21700,"points":[{"ts":300,"down_kbps":8,"up_kbps":2,"clients":3,"cpu_pct":40,"temp_c":55}],)"
            R"("total_rx_bytes":9000,"total_tx_bytes":1000})");
}

}  // namespace
}  // namespace quillet::quillet_admin
