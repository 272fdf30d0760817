/*
 * Fills memory from the kernel's random source, with byte buffers and hex tokens built on that one
 * loop and a failure passed up unchanged.
 */
#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "core/hex.hpp"
#include "core/sys_error.hpp"

namespace qor {

Status random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    // getrandom may deliver fewer bytes than asked, so the next round resumes behind them.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<Bytes> random_bytes(std::size_t n) {
  Bytes out(n);
  QOR_CHECK(random_fill(out));
  return out;
}

Result<std::string> random_hex_token(std::size_t nbytes) {
  QOR_TRY(Bytes bytes, random_bytes(nbytes));
  return hex_encode(bytes);
}

}  // namespace qor
