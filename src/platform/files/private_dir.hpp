#pragma once
// A folder that holds one user's secrets or sealed state. It is created owner-only (with any
// missing ancestors), refused when it is a link or a mount point, belongs to another user, or lets
// group or others write into it, and otherwise narrowed to 0700. Files inside are then reached
// through the returned descriptor, never by path again, so the folder that was checked is the one
// written into.
#include <filesystem>

#include "platform/fd.hpp"
#include "platform/os_error.hpp"

namespace qor::platform {

Result<UniqueFd> open_private_dir(const std::filesystem::path& path);

}  // namespace qor::platform
