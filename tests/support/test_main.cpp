// The main of every test binary: each test process runs inside its own
// sandbox (see sandbox.h), so tests use the system's real paths and tools
// without touching the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "sandbox.h"

namespace quillet::testkit {
bool setup_sandbox();
}

namespace {

class SandboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!quillet::testkit::sandbox_active()) GTEST_SKIP() << quillet::testkit::sandbox_skip_reason();
  }
};

bool only_listing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Before InitGoogleTest, which takes its own flags out of argv.
  const bool listing = only_listing(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (!listing) {
    if (!quillet::testkit::setup_sandbox()) {
      std::cerr << "sandbox: " << quillet::testkit::sandbox_skip_reason() << '\n';
      // Without root the tests skip; as root a broken sandbox is a fault,
      // never a reason to pass by skipping.
      if (geteuid() == 0) return 1;
    }
    ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);
  }
  return RUN_ALL_TESTS();
}
