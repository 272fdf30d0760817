#include "platform/os_error.hpp"

#include <cerrno>
#include <string>

#include "core/sys_error.hpp"

namespace qor::platform {

OsError OsError::from_errno(int err) { return OsError(err, errno_text(err)); }

OsError OsError::last() { return from_errno(errno); }

std::string OsError::message_with_code() const {
  if (kind == Kind::refused || code == 0) return detail;
  return detail + " (os error " + std::to_string(code) + ")";
}

OsError OsError::refused(Hazard why) {
  OsError e(0, kRedirectedOrUnsafe);
  e.kind = Kind::refused;
  e.hazard = why;
  return e;
}

}  // namespace qor::platform
