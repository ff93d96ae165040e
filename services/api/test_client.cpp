/*
 * Speaks a length-prefixed word protocol over one blocking TCP socket, for tests. Requests go
 * through encode, which puts prefix before each word, and then send_raw; answers come back through
 * read_reply, read_sentence and read_exact. A Client owns its descriptor and keeps no buffer of
 * its own, so each reply must be read to its end before the next one can be told apart.
 */
#include "api/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "netns.h"

namespace quillet::quillet_api::testing {

// Writes the length big-endian in the fewest bytes that hold it, with the marker in the top bits
// of the first byte. For 200 the one-byte limit 0x80 is too small, so two bytes 00 C8 are made and
// the marker turns them into 80 C8.
std::string prefix(std::uint64_t n) {
  // (limit, bytes, marker of the first byte)
  struct Form {
    std::uint64_t limit;
    int bytes;
    unsigned marker;
  };
  static constexpr Form FORMS[] = {{0x80, 1, 0x00}, {0x4000, 2, 0x80}, {0x200000, 3, 0xC0}, {0x10000000, 4, 0xE0}};
  // The forms stand in ascending order, so the first limit above n is the shortest fit, and each
  // limit leaves the marker's bits free.
  for (const auto& form : FORMS) {
    if (n >= form.limit) continue;
    std::string out(form.bytes, '\0');
    for (int i = form.bytes - 1; i >= 0; --i, n >>= 8) out[i] = static_cast<char>(n & 0xFF);
    out[0] = static_cast<char>(static_cast<unsigned char>(out[0]) | form.marker);
    return out;
  }
  // The five-byte form carries only the low 32 bits of n.
  return std::string(1, '\xF0') + std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                              static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string encode(const Words& words) {
  std::string out;
  for (const auto& w : words) out += prefix(w.size()) + w;
  // The closing zero byte is also how an empty word would be encoded, so an empty string among the
  // words ends the sentence early for the reader.
  return out + '\0';
}

Client::Client(int fd) : fd_(fd) {
  // After 10 s without data recv fails, which read_exact reports as "no answer" instead of hanging
  // the test.
  const timeval tv{10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Client::~Client() { close_now(); }

// The moved-from client is left with -1, so its destructor does not close the descriptor that now
// belongs to the new one.
Client::Client(Client&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

namespace {

int loopback_connection(int port, const std::string& source) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!source.empty()) {
    sockaddr_in from{};
    // The port stays zero, so the kernel picks a free one and only the address is fixed.
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      throw std::runtime_error("cannot bind " + source);
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot connect to 127.0.0.1");
  }
  return fd;
}

}  // namespace

Client Client::loopback(int port) { return Client(loopback_connection(port, {})); }

Client Client::loopback_from(const std::string& source) { return Client(loopback_connection(8728, source)); }

Client Client::from_netns(const std::string& netns, const std::string& ip, const std::string& source) {
  return Client(testkit::connect_from_netns(netns, ip, 8728, source));
}

void Client::send_raw(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a gone peer into
    // an error instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

std::string Client::read_exact(std::size_t n) {
  std::string out(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    const ssize_t got = ::recv(fd_, out.data() + have, n - have, 0);
    if (got <= 0) throw std::runtime_error(got == 0 ? "service closed the connection" : "no answer");
    have += static_cast<std::size_t>(got);
  }
  return out;
}

Words Client::read_sentence() {
  Words words;
  for (;;) {
    const auto first = static_cast<unsigned char>(read_exact(1)[0]);
    std::uint64_t length = 0;
    int more = 0;
    // The reverse of prefix: the top bits of the first byte tell how many bytes follow. 80 C8
    // gives length 0 and one more byte, then 0 * 256 + 200 = 200.
    if (first < 0x80) {
      length = first;
    } else if (first < 0xC0) {
      length = first & 0x3F, more = 1;
    } else if (first < 0xE0) {
      length = first & 0x1F, more = 2;
    } else if (first < 0xF0) {
      length = first & 0x0F, more = 3;
    } else {
      more = 4;
    }
    // For a one-byte length more is 0, so nothing is read and the length stays as it is.
    for (const char c : read_exact(more)) length = (length << 8) | static_cast<unsigned char>(c);
    if (length == 0) return words;
    words.push_back(read_exact(length));
  }
}

Sentences Client::read_reply() {
  Sentences reply;
  // A "!trap" does not end the reply; reading goes on to "!done". An empty sentence is kept too,
  // and is tested first because front() needs a word.
  do reply.push_back(read_sentence());
  while (reply.back().empty() || reply.back().front() != "!done");
  return reply;
}

bool Client::login() {
  return call({"/login", std::string("=name=") + USER, std::string("=password=") + PASSWORD}) == Sentences{{"!done"}};
}

bool Client::closed_by_service(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char c = 0;
  // A byte that arrives here is consumed and means the service was still sending, so the answer is
  // false. A reset counts as closed like an orderly end.
  const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

void Client::close_now() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string challenge_response(const std::string& password, const std::string& challenge_hex) {
  std::string input(1, '\0');
  input += password;
  // Takes the hex digits in pairs, "1f" becoming the byte 31; an odd last digit is ignored.
  for (std::size_t i = 0; i + 1 < challenge_hex.size(); i += 2)
    input.push_back(static_cast<char>(std::stoi(challenge_hex.substr(i, 2), nullptr, 16)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_md5(), nullptr);
  std::string out = "00";
  char hex[3];
  for (unsigned i = 0; i < size; ++i) {
    snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

}  // namespace quillet::quillet_api::testing
