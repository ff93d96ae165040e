#include "nm_standin.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_commands.h"

namespace quillet::ifmgr::testing {
namespace {

namespace fs = std::filesystem;

const fs::path STATE_DIR = "/run/.sandbox/nmstate";
const fs::path PROFILES_DIR = STATE_DIR / "profiles";
const fs::path BIN_DIR = "/run/.sandbox/nmbin";

// Answers from the profile table when the recording fake answered with the
// marker; otherwise passes the fake's answer on.
const char* SCRIPT = R"SH(#!/bin/sh
S=/run/.sandbox/nmstate
P=$S/profiles
/run/.sandbox/fakebin/nmcli "$@" >"$S/out.$$" 2>"$S/err.$$"
rc=$?
if [ "$(cat "$S/out.$$")" != "@state@" ]; then
  cat "$S/out.$$"; cat "$S/err.$$" >&2; rm -f "$S/out.$$" "$S/err.$$"; exit $rc
fi
rm -f "$S/out.$$" "$S/err.$$"
[ "$1" = connection ] || exit 0
verb=$2; shift 2
unknown() { echo "Error: unknown connection '$1'." >&2; exit 10; }
is_active() { [ "$(grep '^active=' "$P/$1" | tail -n 1)" = active=yes ]; }
case $verb in
  show)
    [ -f "$P/$1" ] || { echo "Error: $1 - no such connection profile." >&2; exit 10; }
    cat "$P/$1";;
  add)
    name=; prev=
    for a in "$@"; do [ "$prev" = con-name ] && name=$a; prev=$a; done
    f=$P/$name; [ -e "$f" ] && f="$f#dup"
    echo active=no >"$f"
    while [ $# -ge 2 ]; do printf '%s=%s\n' "$1" "$2" >>"$f"; shift 2; done
    echo "Connection '$name' successfully added.";;
  modify)
    f=$P/$1; [ -f "$f" ] || unknown "$1"; shift
    while [ $# -ge 2 ]; do printf '%s=%s\n' "$1" "$2" >>"$f"; shift 2; done;;
  up)
    [ -f "$P/$1" ] || unknown "$1"; echo active=yes >>"$P/$1"
    echo "Connection successfully activated.";;
  down)
    [ -f "$P/$1" ] || unknown "$1"
    is_active "$1" || { echo "Error: '$1' is not an active connection." >&2; exit 10; }
    echo active=no >>"$P/$1";;
  delete)
    [ -f "$P/$1" ] || unknown "$1"; rm -f "$P/$1"
    echo "Connection '$1' successfully deleted.";;
esac
exit 0
)SH";

}  // namespace

NmStandIn::NmStandIn() {
  fs::create_directories(PROFILES_DIR);
  fs::create_directories(BIN_DIR);
  const fs::path script = BIN_DIR / "nmcli";
  std::ofstream(script) << SCRIPT;
  chmod(script.c_str(), 0755);
  const char* path = std::getenv("PATH");
  setenv("PATH", (BIN_DIR.string() + ":" + (path ? path : "")).c_str(), 1);
  testkit::fake_default("nmcli", {0, STATE_REPLY, "", 0});
}

void NmStandIn::reset() {
  testkit::fake_reset();
  testkit::fake_default("nmcli", {0, STATE_REPLY, "", 0});
  for (const auto& entry : fs::directory_iterator(PROFILES_DIR)) fs::remove(entry.path());
}

void NmStandIn::add_profile(const std::string& name, const Properties& properties) {
  std::ofstream out(PROFILES_DIR / name);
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
