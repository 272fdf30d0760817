#include "platform/os_error.hpp"

#include <cerrno>

#include "core/sys_error.hpp"

namespace qor::platform {

OsError OsError::from_errno(int err) { return OsError(err, errno_text(err)); }

OsError OsError::last() { return from_errno(errno); }

OsError OsError::refused(Hazard why) {
  OsError e(0, kRedirectedOrUnsafe);
  e.kind = Kind::refused;
  e.hazard = why;
  return e;
}

}  // namespace qor::platform
