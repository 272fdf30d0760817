#include "core/fd_write.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/sys_error.hpp"

namespace qor {

int write_fully(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kWriteNoProgress;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

Status write_all(int fd, ByteView bytes) {
  int err = write_fully(fd, bytes);
  if (err == 0) return {};
  if (err == kWriteNoProgress) return fail("failed to write whole buffer");
  return fail(errno_text(err));
}

}  // namespace qor
