#include "browser_script.h"

#include <chrono>

#include "tree_paths.h"

namespace quillet::testkit {

command::Result run_browser_script(const std::string& netns, const std::string& script, const command::Argv& args) {
  command::Argv argv;
  if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
  // Debian's own interpreter: the first python3 on PATH may lack its selenium.
  argv.insert(argv.end(), {"/usr/bin/python3", source_path(script)});
  argv.insert(argv.end(), args.begin(), args.end());
  return command::run(argv, std::chrono::seconds(QUILLET_BROWSER_SCRIPT_SAFETY_NET_S));
}

}  // namespace quillet::testkit
