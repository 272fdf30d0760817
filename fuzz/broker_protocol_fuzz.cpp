// The broker's readers of client bytes: a frame read from a stream that hands out bytes in
// fuzzer-chosen pieces, the request parsed and checked, and the bundled runtime set reader. Any
// bytes give a value or a refusal, never a crash; an accepted request passes the checks again when
// rebuilt, and only a refused length leaves the body unread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "broker/protocol/broker_request.hpp"
#include "broker/protocol/bundled_runtime_set.hpp"
#include "broker/protocol/frame.hpp"
#include "fuzz_input.hpp"

namespace br = qor::broker;

namespace {

// Bytes in pieces of 1 to 16 bytes, the sizes taken from the front of the input.
class PieceStream : public br::ByteStream {
 public:
  PieceStream(std::string_view sizes, std::string_view bytes) : sizes_(sizes), bytes_(bytes) {}

  qor::Result<std::size_t> read(std::span<char> buffer) override {
    std::size_t piece = 16;
    if (!sizes_.empty()) {
      piece = static_cast<unsigned char>(sizes_.front()) % 16 + 1;
      sizes_.remove_prefix(1);
    }
    const std::size_t n = std::min({piece, buffer.size(), bytes_.size()});
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }
  qor::Status write_all(std::string_view) override { return {}; }

  std::size_t left() const { return bytes_.size(); }

 private:
  std::string_view sizes_;
  std::string_view bytes_;
};

void check_request(std::string_view body) {
  auto request = br::parse_broker_request(body);
  if (!request) {
    if (request.error().message.empty()) __builtin_trap();
    return;
  }
  auto rebuilt = br::BrokerRequest::create(request->request_id, request->action);
  if (!rebuilt) __builtin_trap();
  (void)request->cancellation_target();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qor::fuzz::Input in{data, size};
  const std::string sizes = in.bytes(32);
  const std::string_view rest(reinterpret_cast<const char*>(in.p), in.n);

  // A small limit makes the length checks reachable.
  PieceStream stream(sizes, rest);
  auto frame = br::read_broker_frame(stream, 4096);
  if (frame) {
    if (frame->empty() || frame->size() > 4096) __builtin_trap();
    check_request(*frame);
  } else if (frame.error().is(br::ProtocolErrorKind::refusal) && stream.left() + 4 != rest.size()) {
    __builtin_trap();  // a refused length must leave the body unread
  }

  check_request(rest);
  auto set = br::load_bundled_runtime_set(rest);
  if (set && set->size() != 6) __builtin_trap();
  return 0;
}
