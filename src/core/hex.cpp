/*
 * Converts bytes to lowercase hexadecimal text and back. Both decoding calls end in
 * hex_decode_into, which ties the text length to the output size; hex_decode only sizes a buffer
 * first. A separate check tests digit text without decoding it.
 */
#include "core/hex.hpp"

namespace qor {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c, HexCase accepted) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (accepted == HexCase::any && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(ByteView bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Status hex_decode_into(std::string_view text, std::span<std::uint8_t> out, HexCase accepted) {
  // Odd lengths fail here too, since twice a size is even.
  if (text.size() != out.size() * 2) return fail("invalid hex");
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = digit_value(text[2 * i], accepted);
    int lo = digit_value(text[2 * i + 1], accepted);
    if (hi < 0 || lo < 0) return fail("invalid hex");
    // "a7" gives hi 10 and lo 7, so 10 << 4 | 7 is 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

Result<Bytes> hex_decode(std::string_view text, HexCase accepted) {
  if (text.size() % 2 != 0) return fail("invalid hex");
  Bytes out(text.size() / 2);
  QOR_CHECK(hex_decode_into(text, out, accepted));
  return out;
}

bool is_lower_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  // Every character looked at, without an early exit, so that the loop runs on whole vectors: a
  // manifest holds a digest for each of up to 100,000 files.
  unsigned bad = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The casts wrap characters below a range to large values, so one comparison tests both ends:
    // '/' - '0' becomes 255.
    bad |= static_cast<unsigned>(static_cast<unsigned char>(c - '0') >= 10 && static_cast<unsigned char>(c - 'a') >= 6);
  }
  return bad == 0;
}

}  // namespace qor
