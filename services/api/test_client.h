#pragma once

// A RouterOS API client for the tests: it speaks the framing with its own
// code, so a fault in the service's framing cannot hide behind a shared one.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quillet::quillet_api::testing {

using Words = std::vector<std::string>;
using Sentences = std::vector<Words>;

// The length prefix by the RouterOS table.
std::string prefix(std::uint64_t n);
// Words with their prefixes and the terminator.
std::string encode(const Words& words);

class Client {
 public:
  explicit Client(int fd);
  ~Client();
  Client(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  static Client loopback(int port = 8728);
  // To 127.0.0.1 from another loopback address (127.0.0.2...): a peer of
  // its own.
  static Client loopback_from(const std::string& source);
  static Client from_netns(const std::string& netns, const std::string& ip, const std::string& source = {});

  void send_raw(const std::string& bytes);
  void send(const Words& words) { send_raw(encode(words)); }
  // The next sentence; std::runtime_error when the service closes or is
  // silent for 10 s.
  Words read_sentence();
  // Sentences up to and including "!done".
  Sentences read_reply();
  Sentences call(const Words& words) {
    send(words);
    return read_reply();
  }
  // Plain login with the tests' credentials; true when "!done" alone came back.
  bool login();
  // True when the service closes the connection within the wait, having
  // sent nothing more.
  bool closed_by_service(std::chrono::milliseconds wait = std::chrono::seconds(5));
  void close_now();

 private:
  std::string read_exact(std::size_t n);
  int fd_;
};

// "00" and the MD5 of a zero byte, the password and the challenge's bytes.
std::string challenge_response(const std::string& password, const std::string& challenge_hex);

// The credentials the tests' box is set up with (set_test_password): a box
// replaces the factory password at start.
inline constexpr const char* USER = "quillet";
inline constexpr const char* PASSWORD = "unit-pass-7";
inline constexpr const char* FACTORY_PASSWORD = "k7m9p2r5";

}  // namespace quillet::quillet_api::testing
