#include "recording_tc.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillet::shaper::testing {
namespace {

namespace fs = std::filesystem;

const std::string DIR = "/run/tc-recorder";
const std::string TARGET = "/usr/sbin/tc";

// Arguments are recorded separated by 0x1f, one call per line; each
// command of a batch ("-force -batch -") is recorded as a call of its own
// and answers as tc's batch does: the reply's error and "Command failed
// -:N" for each command it applies to, exit 1 if any failed. A batch is
// read by one awk, since the shell reads a pipe a byte at a time and a
// rebuild's batch holds hundreds of commands; a single call uses shell
// built-ins wherever they do: a test makes hundreds of calls, and a busy
// machine makes every process it starts slow.
constexpr const char* SCRIPT = R"sh(#!/bin/sh
d=/run/tc-recorder
if [ "$*" = "-force -batch -" ]; then
  [ -f "$d/delay" ] && { read -r delay < "$d/delay"; sleep "$delay"; }
  exec awk -v d="$d" '
    BEGIN {
      rc = 0; if ((getline line < (d "/rc")) > 0) rc = line
      only = ""; getline only < (d "/only")
      # The whole error file, as cat would print it.
      lines = RS; RS = "\001"; err = ""; getline err < (d "/err"); RS = lines
      failed = 0
    }
    {
      for (i = 1; i <= NF; i++) printf "%s\037", $i >> (d "/calls")
      printf "\n" >> (d "/calls")
      if (rc == 0 || (only != "" && $0 != only)) next
      if (err != "") printf "%s\n", err > "/dev/stderr"
      printf "Command failed -:%d\n", NR > "/dev/stderr"
      failed = 1
    }
    END { exit failed }'
fi
for a in "$@"; do printf '%s\037' "$a"; done >> "$d/calls"
printf '\n' >> "$d/calls"
if [ -f "$d/only" ]; then IFS= read -r only < "$d/only"; [ "$*" != "$only" ] && exit 0; fi
if [ -f "$d/delay" ]; then read -r delay < "$d/delay"; sleep "$delay"; fi
[ -s "$d/out" ] && cat "$d/out"
[ -s "$d/err" ] && cat "$d/err" >&2
if [ -f "$d/rc" ]; then read -r rc < "$d/rc"; exit "$rc"; fi
exit 0
)sh";

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace

RecordingTc::RecordingTc() {
  fs::create_directories(DIR);
  write_file(DIR + "/tc", SCRIPT);
  fs::permissions(DIR + "/tc", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  write_file(DIR + "/calls", "");
  if (mount((DIR + "/tc").c_str(), TARGET.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error(std::string("bind mount over /usr/sbin/tc: ") + std::strerror(errno));
}

RecordingTc::~RecordingTc() {
  umount2(TARGET.c_str(), MNT_DETACH);
  fs::remove_all(DIR);
}

void RecordingTc::reply(int exit_code, const std::string& out, const std::string& err) {
  write_file(DIR + "/rc", std::to_string(exit_code));
  write_file(DIR + "/out", out);
  write_file(DIR + "/err", err);
}

void RecordingTc::only_for(const std::string& command_line) { write_file(DIR + "/only", command_line); }

void RecordingTc::delay_seconds(int seconds) { write_file(DIR + "/delay", std::to_string(seconds)); }

std::vector<std::vector<std::string>> RecordingTc::calls() const {
  std::ifstream f(DIR + "/calls");
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(f, line)) {
    std::vector<std::string> args;
    std::istringstream in(line);
    std::string arg;
    while (std::getline(in, arg, '\037')) args.push_back(arg);
    out.push_back(args);
  }
  return out;
}

void RecordingTc::clear() { write_file(DIR + "/calls", ""); }

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

}  // namespace quillet::shaper::testing
