#pragma once
// Where a JSON string's text first holds a byte that needs a closer look (a quote, a backslash, a
// control character, and for the reader a byte at or above 0x80): strings of paths and digests
// are mostly long runs of plain bytes, and a byte-by-byte loop over them was the reader's and the
// writer's largest cost. Sixteen bytes at a time with SSE2, eight at a time (SWAR) elsewhere and
// for the tail; no load reaches past the end of the text.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qor::json::scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each byte of w that is zero.
inline std::uint64_t zero_bytes(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// The high bit of each byte of w that is a quote, a backslash or a control character; with
// stop_at_high, of each byte at or above 0x80 too. A borrow may also mark bytes above a marked
// one, never below it: the lowest mark is exact.
inline std::uint64_t special_bytes(std::uint64_t w, bool stop_at_high) {
  std::uint64_t found = zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) |
                        ((w - kOnes * 0x20) & ~w & kHighs);
  if (stop_at_high) found |= w & kHighs;
  return found;
}

// The index from p of the first byte to look at, or n when the n bytes hold none.
inline std::size_t plain_run(const char* p, std::size_t n, bool stop_at_high) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i controls = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if (stop_at_high) {
      // A signed compare: below 0x20 and at or above 0x80 at once.
      special = _mm_or_si128(special, _mm_cmplt_epi8(v, space));
    } else {
      // Unsigned at most 0x1F: the byte is its own minimum with 0x1F.
      special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_min_epu8(v, controls), v));
    }
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (const std::uint64_t found = special_bytes(w, stop_at_high)) {
      // Little-endian, the lowest mark is the first byte; big-endian, the bytes below settle it.
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<std::size_t>(std::countr_zero(found)) / 8;
      }
      break;
    }
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || (stop_at_high && c >= 0x80)) return i;
  }
  return n;
}

}  // namespace qor::json::scan
