#pragma once
// Random characters for the names of temporary files and folders.
#include <cstddef>
#include <string>

#include "platform/os_error.hpp"

namespace qor::platform {

// How many fresh random names a temporary file or folder gets before its folder counts as full.
inline constexpr int kTempNameTries = 65536;

// n characters drawn uniformly from A-Z, a-z and 0-9.
Result<std::string> random_alnum(std::size_t n);

}  // namespace qor::platform
