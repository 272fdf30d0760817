#pragma once
// How far a JSON string's text runs before a byte that needs a closer look, eight bytes at a
// time: strings of paths and digests are mostly such runs, and a byte-by-byte loop over them was
// the reader's and the writer's largest cost.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qor::json::scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each byte of w that is zero.
inline std::uint64_t zero_bytes(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// The high bit of each byte of w that is a quote, a backslash or a control character; with
// stop_at_high, of each byte at or above 0x80 too. (Bytes at or above 0x80 may also mark a
// neighbour falsely; the caller then looks at the bytes one by one.)
inline std::uint64_t special_bytes(std::uint64_t w, bool stop_at_high) {
  std::uint64_t found = zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) |
                        ((w - kOnes * 0x20) & ~w & kHighs);
  if (stop_at_high) found |= w & kHighs;
  return found;
}

// The number of bytes from p, at most n, before the first eight-byte word that holds a byte to
// look at; the bytes after it are the caller's to judge one at a time.
inline std::size_t plain_words(const char* p, std::size_t n, bool stop_at_high) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (special_bytes(w, stop_at_high) != 0) break;
  }
  return i;
}

}  // namespace qor::json::scan
