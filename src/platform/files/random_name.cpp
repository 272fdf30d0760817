/*
 * Draws random bytes 32 at a time and maps them to characters, rejecting some, until the asked
 * length is reached.
 */
#include "platform/files/random_name.hpp"

#include <array>
#include <cstdint>

#include "core/random.hpp"

namespace qor::platform {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

Result<std::string> random_alnum(std::size_t n) {
  std::string out;
  out.reserve(n);
  std::array<std::uint8_t, 32> pool{};
  while (out.size() < n) {
    auto filled = random_fill(pool);
    if (!filled) return fail(os_error(EIO, filled.error().message));
    for (std::uint8_t b : pool) {
      // 248 = 4 * 62: dropping the bytes above it keeps every character equally likely.
      if (b >= 248 || out.size() == n) continue;
      // b is at most 247 here, so four byte values lead to each character: 0, 62, 124 and 186 all
      // give A.
      out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return out;
}

}  // namespace qor::platform
