/*
 * Turns a captured exception into text by rethrowing it, since an exception_ptr gives no direct
 * access to its message.
 */
#include "core/exception_text.hpp"

namespace qor {

std::string exception_text(const std::exception_ptr& failure) {
  if (!failure) return std::string(kUnknownFailure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(kUnknownFailure);
  }
}

}  // namespace qor
