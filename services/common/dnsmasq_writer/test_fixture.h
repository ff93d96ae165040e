#pragma once

// Shared set-up of the dnsmasq_writer tests: a fresh state database with
// the static-lease table, raw settings rows and a fixed clock.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "state_db/state_db.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/db.h"
#include "sandbox.h"
#include "static_leases/static_leases.h"

namespace quillet::dnsmasq_writer::testing {

// 2023-11-14 22:13:20 UTC
inline constexpr std::int64_t FIXED_NOW = 1'700'000'000;

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    clock::set_now_source([] { return FIXED_NOW; });
    state_db::init_db();
    static_leases::init();
  }
  void TearDown() override { clock::set_now_source({}); }

  // A config row written as is, past the validators.
  static void store_raw(const std::string& key, const std::string& value) {
    auto conn = db::open_db(false);
    conn->execute("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES (?, ?, 1)", {key, value});
    conn->commit();
  }
  // A static_leases row written as is, past the store's checks.
  static void insert_lease_raw(const std::string& mac, const std::string& ip, const std::string& label) {
    auto conn = db::open_db(false);
    conn->execute("INSERT INTO static_leases(mac, ip, label, created_at, updated_at) VALUES (?, ?, ?, 0, 0)",
                  {mac, ip, label});
    conn->commit();
  }
  // Empty when dnsmasq accepts the file, else its complaint.
  static std::string dnsmasq_test(const std::string& content) {
    const std::string path = testkit::scratch_dir() + "/check.conf";
    {
      FILE* f = fopen(path.c_str(), "w");
      fwrite(content.data(), 1, content.size(), f);
      fclose(f);
    }
    const auto r = command::run({"dnsmasq", "--test", "--conf-file=" + path}, std::chrono::seconds(10));
    return r.ok() ? std::string() : r.err + r.out + r.error;
  }
};

}  // namespace quillet::dnsmasq_writer::testing
