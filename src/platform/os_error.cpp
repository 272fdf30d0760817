/*
 * Builds errors from errno values and refusals, and words them for messages: a system error with
 * code 2 ends in " (os error 2)".
 */
#include "platform/os_error.hpp"

#include <cerrno>
#include <string>

#include "core/sys_error.hpp"

namespace qor::platform {

Error os_error(int err) { return os_error(err, errno_text(err)); }

Error last_os_error() { return os_error(errno); }

std::string message_with_code(const Error& e) {
  if (unsafe(e) || e.code == 0) return e.message;
  return e.message + " (os error " + std::to_string(e.code) + ")";
}

Error refusal(Hazard why) { return Error(why, kRedirectedOrUnsafe); }

}  // namespace qor::platform
