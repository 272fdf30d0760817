/*
 * Repeats pread and pwrite until the whole range is moved, the file ends or a call fails, working
 * out each call's offset from the bytes already moved.
 */
#include "platform/zip/zip_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace qor::platform::zipio {

std::int64_t pread_full(int fd, void* buf, std::size_t n, std::uint64_t at) {
  auto* out = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(at + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<std::int64_t>(done);
}

bool pwrite_full(int fd, const void* buf, std::size_t n, std::uint64_t at) {
  const auto* in = static_cast<const char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, in + done, n - done, static_cast<off_t>(at + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that moves nothing and reports no error would repeat for ever, so it ends here as a
    // full disk.
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace qor::platform::zipio
