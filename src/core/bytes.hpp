#pragma once
// Byte buffers and read-only views shared by the crypto and encoding helpers.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qor {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, viewed without copying.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes viewed as text (for writing them to a file or comparing with a literal).
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace qor
