#pragma once

#include <string>

namespace quillet::testkit {

// Where the fakes keep their rules and their record of calls.
inline const std::string FAKE_STATE_DIR = "/run/.sandbox/fakes";
inline const std::string FAKE_BIN_DIR = "/run/.sandbox/fakebin";

// Links every faked command to the fake program and puts them first on PATH.
void install_fake_commands();

}  // namespace quillet::testkit
