// The router API under load over loopback: each benchmark thread keeps one
// connection from an address of its own (127.0.2.<thread + 1>), as a remote
// unit does. Run by bench/api.sh, which starts the service;
// QUILLET_API_BENCH_HOST names its address (127.0.0.1).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "api/framing.h"

namespace {

using quillet::quillet_api::Sentence;

class Connection : public quillet::quillet_api::Stream {
 public:
  explicit Connection(int thread) {
    const char* host = std::getenv("QUILLET_API_BENCH_HOST");
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, ("127.0.2." + std::to_string(thread + 1)).c_str(), &from.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) throw std::runtime_error("no source address");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8728);
    inet_pton(AF_INET, host ? host : "127.0.0.1", &addr.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("no service");
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Connection() override { close(fd_); }
  std::size_t receive(char* buffer, std::size_t size) override {
    const ssize_t n = recv(fd_, buffer, size, 0);
    if (n < 0) throw std::runtime_error("recv failed");
    return static_cast<std::size_t>(n);
  }
  void send_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The reply's sentences up to "!done"; the last one's words.
  Sentence call(const Sentence& request) {
    quillet::quillet_api::write_sentence(*this, request);
    for (;;) {
      Sentence s = quillet::quillet_api::read_sentence(*this);
      if (!s.empty() && s[0] == "!done") return s;
    }
  }
  void login() {
    // The password bench/api.sh stores.
    if (call({"/login", "=name=quillet", "=password=bench-unit-pass"}).size() != 1) throw std::runtime_error("login");
  }

 private:
  int fd_ = -1;
};

// A unit checking a code before it sells it: print by name, with the
// property list the firmware asks for.
void BM_UserPrintByName(benchmark::State& state) {
  Connection c(state.thread_index());
  c.login();
  const std::string name = "T" + std::to_string(state.thread_index());
  // A second run of the benchmark finds the user there already.
  c.call({"/ip/hotspot/user/add", "=name=" + name, "=limit-uptime=1h", "=comment=60m|5|bench|1440m"});
  for (auto _ : state) c.call({"/ip/hotspot/user/print", "?name=" + name, "=.proplist=.id,limit-uptime,comment"});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UserPrintByName)->Threads(8)->UseRealTime();

// A sale from a fresh login: login, add, remove (three commands).
void BM_LoginAddRemove(benchmark::State& state) {
  Connection c(state.thread_index());
  std::int64_t n = 0;
  const std::string prefix = "S" + std::to_string(state.thread_index()) + "-";
  for (auto _ : state) {
    c.login();
    const Sentence added = c.call({"/ip/hotspot/user/add", "=name=" + prefix + std::to_string(n++), "=limit-uptime=30m",
                                   "=comment=30m|5|bench|60m"});
    if (added.size() != 2) {
      state.SkipWithError("add refused");
      break;
    }
    c.call({"/ip/hotspot/user/remove", "=.id=" + added[1].substr(5)});
  }
  state.SetItemsProcessed(3 * state.iterations());
}
BENCHMARK(BM_LoginAddRemove)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
