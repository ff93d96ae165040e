// libFuzzer target: the router API's framing and request parsing over
// arbitrary bytes from a peer. Besides the sanitizers' checks it holds the
// framing to its own promise: every sentence read comes back the same after
// being written and read again.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "api/framing.h"
#include "api/request.h"
#include "api/uptime.h"

namespace {

using namespace quillet::quillet_api;

// The input as a peer's stream; the first byte picks how many bytes each
// receive hands out, so split reads are covered too.
class Bytes : public Stream {
 public:
  Bytes(const std::uint8_t* data, std::size_t size, std::size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  std::size_t receive(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, size_ - pos_, chunk_});
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return n;
  }
  void send_all(std::string_view) override {}

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Bytes in(data + 1, size - 1, 1 + data[0] % 16);
  for (;;) {
    Sentence words;
    try {
      words = read_sentence(in);
    } catch (const Disconnect&) {
      return 0;
    } catch (const Oversize&) {
      return 0;
    }
    const std::string wire = encode_sentence(words);
    Bytes again(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(), wire.size());
    check(read_sentence(again) == words);

    const Request request = parse_request(words);
    for (const auto& name : request.proplist) check(!name.empty());
    for (const auto& [name, value] : request.attrs) format_uptime(static_cast<double>(parse_uptime(value)));
  }
}
