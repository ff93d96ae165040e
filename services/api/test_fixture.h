#pragma once

// The service's server running in the test's sandbox, and remote units in
// peer namespaces behind veths named like the box's VLAN interfaces.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "api/server.h"
#include "api/test_client.h"
#include "client_grants/client_grants.h"
#include "state_db/state_db.h"
#include "log_capture.h"
#include "netns.h"
#include "remote_units/remote_units.h"
#include "running_program.h"
#include "sandbox.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_api::testing {

// The box at 10.0.<vlan>.1 on eth0.<vlan>; the unit at 10.0.<vlan>.50 in
// namespace unit<vlan>. A registered segment has its remote_units row.
inline void add_unit(int vlan, bool registered = true, bool centralized = false) {
  const std::string v = std::to_string(vlan);
  const std::string ns = "unit" + v;
  testkit::make_peer_netns(ns);
  testkit::add_veth("eth0." + v, "u" + v, ns);
  testkit::set_address("eth0." + v, "10.0." + v + ".1/24");
  testkit::run_in_netns(ns, {"ip", "addr", "add", "10.0." + v + ".50/24", "dev", "u" + v});
  testkit::run_in_netns(ns, {"ip", "link", "set", "u" + v, "up"});
  if (registered) remote_units::_insert_row(vlan);
  if (centralized) remote_units::set_centralize_vouchers(vlan, true);
}

// The box's router-API password, as the operator would set it.
inline void set_test_password() { settings_store::set_value("rosapi_pass", PASSWORD); }

inline Client unit_client(int vlan) {
  const std::string v = std::to_string(vlan);
  return Client::from_netns("unit" + v, "10.0." + v + ".1");
}

// Waits up to 5 s for done to hold (connection threads work on their own
// time).
inline bool eventually(const std::function<bool()>& done) { return testkit::wait_until(done, std::chrono::seconds(5)); }

inline bool eventually_logged(const testkit::LogCapture& log, const std::string& fragment) {
  return eventually([&] { return log.contains(fragment); });
}

class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db();
    client_grants::init();
    remote_units::init();
    set_test_password();
    server_.emplace("0.0.0.0", PORT);
    server_->start();
  }
  void TearDown() override {
    if (!server_) return;
    server_->stop();
    // Connection threads end once their clients have gone.
    eventually([this] { return server_->active_connections() == 0; });
  }
  std::size_t active_connections() const { return server_->active_connections(); }

  testkit::LogCapture log_;
  std::optional<ApiServer> server_;
};

}  // namespace quillet::quillet_api::testing
