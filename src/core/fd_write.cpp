#include "core/fd_write.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/sys_error.hpp"

namespace qor {
namespace {

// The most one write(2) is given. A file system with large folios (ext4 on recent kernels) gives
// each write into new pages of a file one folio of the write's size; on hosts that take freed
// memory back, a large folio costs several times its copy to set up (a 1 GiB file written in
// 1 MiB writes took 1.6 to 3.5 s, in 64 KiB writes 0.5 to 0.6 s, as fast as cp's in-kernel copy).
// Pieces of this size cost a system call per 64 KiB wherever folios stay small.
constexpr std::size_t kMaxWrite = 64 * 1024;

}  // namespace

int write_fully(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, std::min(bytes.size() - done, kMaxWrite));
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
