#pragma once
// Hexadecimal text: always written in lowercase; read strictly (even length, no blanks,
// no prefix). Callers say which case they accept: most formats admit lowercase only.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace qor {

enum class HexCase {
  lower_only,  // "0"-"9", "a"-"f"
  any,         // also "A"-"F"
};

// Two lowercase digits per byte, in byte order.
std::string hex_encode(ByteView bytes);

// Decodes text of even length; any other character or an odd length is refused ("invalid hex").
Result<Bytes> hex_decode(std::string_view text, HexCase accepted);

// Decodes text of exactly 2 * out.size() digits into out ("invalid hex" otherwise; out is then
// left unspecified).
Status hex_decode_into(std::string_view text, std::span<std::uint8_t> out, HexCase accepted);

// True when the text is exactly `digits` lowercase hexadecimal digits (e.g. 64 for a SHA-256).
bool is_lower_hex(std::string_view text, std::size_t digits);

}  // namespace qor
