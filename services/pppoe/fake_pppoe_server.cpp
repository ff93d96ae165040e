// Test stand-in for pppoe-server, for the launch outcomes the real one
// cannot be made to show. QUILLET_FAKE_PPPOE picks the behaviour:
//   serve        the server goes to the background and writes its pid (-X)
//   silent       it goes to the background and writes no pidfile
//   pid:<text>   it goes to the background and writes <text> as the pidfile
//   stderr-x     "x" on standard error, exit status 3
//   stdout-busy  "busy" and a line end on standard output, exit status 1
// A background server keeps our command line and runs until SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* raw = std::getenv("QUILLET_FAKE_PPPOE");
  const std::string mode = raw ? raw : "serve";
  if (mode == "stderr-x") {
    std::fputs("x", stderr);
    return 3;
  }
  if (mode == "stdout-busy") {
    std::puts("busy");
    return 1;
  }
  std::string pidfile;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-X") == 0) pidfile = argv[i + 1];

  if (fork() != 0) return 0;
  setsid();
  const int devnull = open("/dev/null", O_RDWR);
  dup2(devnull, 0);
  dup2(devnull, 1);
  dup2(devnull, 2);
  if (mode == "serve") std::ofstream(pidfile) << getpid() << '\n';
  if (mode.rfind("pid:", 0) == 0) std::ofstream(pidfile) << mode.substr(4);
  for (;;) pause();
}
