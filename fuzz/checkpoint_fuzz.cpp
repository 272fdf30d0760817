// The restart checkpoint's reader: any bytes give a record or a refusal, never a crash. A record
// that reads back writes a canonical form that reads back to the same canonical form, and a
// checkpoint sealed with the key opens again to the record it sealed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker/checkpoint_envelope.hpp"

namespace br = qor::broker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const br::CheckpointKey key = [] {
    br::CheckpointKey k{};
    k.fill(0x42);
    return k;
  }();

  auto envelope = br::decode_checkpoint_envelope(text);
  if (!envelope) {
    if (envelope.error().message.empty()) __builtin_trap();
  } else {
    const std::string canonical = br::encode_checkpoint_data(envelope->data);
    auto again = br::decode_checkpoint_envelope(R"({"data":)" + canonical + R"(,"hmacSha256":""})");
    if (!again || br::encode_checkpoint_data(again->data) != canonical) __builtin_trap();
    auto sealed = br::open_checkpoint(key, br::seal_checkpoint(key, envelope->data));
    if (!sealed || br::encode_checkpoint_data(*sealed) != canonical) __builtin_trap();
  }

  auto opened = br::open_checkpoint(key, text);
  if (opened && !envelope) __builtin_trap();
  return 0;
}
