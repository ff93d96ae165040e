/*
 * Puts a shell nmcli ahead of the recording fake and keeps connection profiles as key=value files,
 * one per profile. The script passes each call to the recording fake first; if that prints
 * STATE_REPLY, the same arguments go to the profile table, otherwise the fake's output and exit
 * code are relayed. The C++ side reads and writes the same directory, so a test can seed profiles
 * and then inspect what the commands left.
 */
#include "nm_standin.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_commands.h"
#include "tree_paths.h"

namespace quillet::ifmgr::testing {
namespace {

namespace fs = std::filesystem;

const fs::path STATE_DIR = "/run/.sandbox/nmstate";
const fs::path PROFILES_DIR = STATE_DIR / "profiles";
const fs::path BIN_DIR = "/run/.sandbox/nmbin";

// Answers from the lab's profile table when the recording fake answered with
// the marker; otherwise passes the fake's answer on.
const std::string SCRIPT = R"SH(#!/bin/sh
S=/run/.sandbox/nmstate
/run/.sandbox/fakebin/nmcli "$@" >"$S/out.$$" 2>"$S/err.$$"
rc=$?
if [ "$(cat "$S/out.$$")" != "@state@" ]; then
  cat "$S/out.$$"; cat "$S/err.$$" >&2; rm -f "$S/out.$$" "$S/err.$$"; exit $rc
fi
rm -f "$S/out.$$" "$S/err.$$"
NM_PROFILES=$S/profiles exec ')SH" +
                           testkit::source_path(QUILLET_NM_PROFILES_TABLE) + "' \"$@\"\n";

}  // namespace

NmStandIn::NmStandIn() {
  fs::create_directories(PROFILES_DIR);
  fs::create_directories(BIN_DIR);
  const fs::path script = BIN_DIR / "nmcli";
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before it can be run.
  std::ofstream(script) << SCRIPT;
  chmod(script.c_str(), 0755);
  const char* path = std::getenv("PATH");
  setenv("PATH", (BIN_DIR.string() + ":" + (path ? path : "")).c_str(), 1);
  testkit::fakes_behind(BIN_DIR);
  testkit::fake_default("nmcli", {0, STATE_REPLY, "", 0});
}

void NmStandIn::reset() {
  testkit::fake_reset();
  // Set again after the fake's reset so that calls without a rule still reach the table.
  testkit::fake_default("nmcli", {0, STATE_REPLY, "", 0});
  for (const auto& entry : fs::directory_iterator(PROFILES_DIR)) fs::remove(entry.path());
}

void NmStandIn::add_profile(const std::string& name, const Properties& properties) {
  std::ofstream out(PROFILES_DIR / name);
  // Written first as a default: an "active" entry in properties adds a later line, and profiles()
  // keeps the last one.
  out << "active=no\n";
  for (const auto& [key, value] : properties) out << key << '=' << value << '\n';
}

std::map<std::string, Properties> NmStandIn::profiles() const {
  std::map<std::string, Properties> table;
  for (const auto& entry : fs::directory_iterator(PROFILES_DIR)) {
    Properties& props = table[entry.path().filename().string()];
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; a line without '=' is
      // skipped.
      if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return table;
}

std::vector<std::string> NmStandIn::names() const {
  std::vector<std::string> names;
  for (const auto& [name, props] : profiles()) names.push_back(name);
  return names;
}

}  // namespace quillet::ifmgr::testing
