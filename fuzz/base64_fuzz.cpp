// Strict base64 accepts exactly one text per byte string: whatever it decodes must re-encode to
// the same text, and whatever it encodes must decode back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = qor::base64_decode(text);
  if (decoded && qor::base64_encode(*decoded) != text) std::abort();

  auto encoded = qor::base64_encode(qor::ByteView(data, size));
  auto back = qor::base64_decode(encoded);
  if (!back || *back != qor::Bytes(data, data + size)) std::abort();
  return 0;
}
