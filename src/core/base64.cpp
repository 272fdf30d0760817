/*
 * Converts between bytes and base64 text, three bytes to four characters, through a 24-bit group.
 * Encoding indexes the alphabet; decoding uses a reverse table built from it at compile time,
 * where -1 marks characters outside it. Both handle whole groups in a loop and the padded last
 * group apart.
 */
#include "core/base64.hpp"

#include <array>

namespace qor {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecode = make_decode_table();

// Where char is signed, a byte above 127 would be a negative index without the cast.
int sextet(char c) { return kDecode[static_cast<unsigned char>(c)]; }

}  // namespace

std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

std::string base64_encode(ByteView bytes) {
  std::string out(base64_encoded_size(bytes.size()), '\0');
  std::size_t i = 0;
  std::size_t o = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out[o] = kAlphabet[v >> 18];
    out[o + 1] = kAlphabet[(v >> 12) & 63];
    out[o + 2] = kAlphabet[(v >> 6) & 63];
    out[o + 3] = kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte left gives two characters and "==": "M" becomes "TQ==".
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out[o] = kAlphabet[v >> 18];
    out[o + 1] = kAlphabet[(v >> 12) & 63];
    out[o + 2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o + 3] = '=';
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64");
  std::size_t pad = 0;
  // The text is not empty and its length is a multiple of 4, so the second-last character exists.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t full = pad ? text.size() - 4 : text.size();
  Bytes out(text.size() / 4 * 3 - pad);
  std::size_t o = 0;
  for (std::size_t i = 0; i < full; i += 4, o += 3) {
    int a = sextet(text[i]), b = sextet(text[i + 1]), c = sextet(text[i + 2]), d = sextet(text[i + 3]);
    // -1 has its sign bit set, so the OR is negative if any of the four is invalid. That includes
    // "=" inside a whole group.
    if ((a | b | c | d) < 0) return fail("invalid base64");
    std::uint32_t v = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
    out[o] = static_cast<std::uint8_t>(v >> 16);
    out[o + 1] = static_cast<std::uint8_t>(v >> 8);
    out[o + 2] = static_cast<std::uint8_t>(v);
  }
  if (pad == 0) return out;

  // Last group: "xx==" carries one byte, "xxx=" two; the bits below them must be zero.
  const std::size_t i = full;
  int a = sextet(text[i]), b = sextet(text[i + 1]);
  int c = pad == 1 ? sextet(text[i + 2]) : 0;
  if ((a | b | c) < 0) return fail("invalid base64");
  std::uint32_t v = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6;
  // "TQ==" gives 0x4D0000 and passes; "TR==" gives 0x4D1000, the same byte with a stray bit, and
  // is refused.
  if (pad == 2 && (v & 0xffff) != 0) return fail("invalid base64");
  if (pad == 1 && (v & 0xff) != 0) return fail("invalid base64");
  out[o] = static_cast<std::uint8_t>(v >> 16);
  if (pad == 1) out[o + 1] = static_cast<std::uint8_t>(v >> 8);
  return out;
}

}  // namespace qor
