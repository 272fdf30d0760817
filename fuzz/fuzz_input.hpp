#pragma once
// Takes fuzzer input apart field by field; past its end every read yields zeros.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qor::fuzz {

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }
  std::uint64_t u64() { return (std::uint64_t{u32()} << 32) | u32(); }
  // Up to max bytes, as many as the next byte says.
  std::string bytes(std::size_t max) {
    std::size_t k = std::min<std::size_t>(byte() % (max + 1), n);
    std::string s(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return s;
  }
};

}  // namespace qor::fuzz
