/*
 * Turns an errno value into a Windows error number with a single stateless switch; unlisted
 * values, 0 included, give 31.
 */
#include "platform/windows_error.hpp"

#include <cerrno>

namespace qor::platform {

unsigned windows_error_code(int err) {
  switch (err) {
    case EEXIST:
    case ENOTEMPTY: return 183;
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM: return 5;
    case EBUSY: return 32;
    case EINVAL: return 87;
    case ENOSPC: return 112;
    default: return 31;
  }
}

}  // namespace qor::platform
