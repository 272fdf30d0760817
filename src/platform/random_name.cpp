/*
 * Builds random alphanumeric strings from the kernel's random source, refilling a small pool until
 * enough bytes have been accepted.
 */
#include "platform/random_name.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace qor::platform {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

OsStatus fill_random(std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // getrandom may give fewer bytes than asked, so the loop continues after those already filled.
    ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(OsError::last());
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

OsResult<std::string> random_alnum(std::size_t n) {
  std::string out;
  out.reserve(n);
  std::array<std::uint8_t, 32> pool{};
  while (out.size() < n) {
    QOR_CHECK(fill_random(pool.data(), pool.size()));
    for (std::uint8_t b : pool) {
      // 248 = 4 * 62: dropping the bytes above it keeps every character equally likely.
      if (b >= 248 || out.size() == n) continue;
      // Byte 247 gives 247 % 62 = 61, the last character, "9"; byte 62 wraps to 0, "A".
      out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return out;
}

}  // namespace qor::platform
