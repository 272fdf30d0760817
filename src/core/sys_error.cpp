/*
 * Looks up the message for an errno value in the standard generic category.
 */
#include "core/sys_error.hpp"

#include <system_error>

namespace qor {

std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace qor
