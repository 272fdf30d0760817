#include "platform/fd.hpp"

#include <unistd.h>

namespace qor::platform {

void UniqueFd::reset(int fd) noexcept {
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace qor::platform
