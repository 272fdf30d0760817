#pragma once
// Standard base64 (alphabet "A"-"Z", "a"-"z", "0"-"9", "+", "/", "=" padding), no line breaks.
// The decoder is strict so that every byte string has exactly one accepted text: the length is a
// multiple of 4, "=" appears only as the last one or two characters, the unused low bits of the
// last data character are zero, and nothing else (no blank, no line end, no "-" or "_") appears.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace qor {

std::string base64_encode(ByteView bytes);

// Length of base64_encode's text for n bytes.
std::size_t base64_encoded_size(std::size_t n);

// Refuses any text that base64_encode would not produce, with "invalid base64".
Result<Bytes> base64_decode(std::string_view text);

}  // namespace qor
