#pragma once
// Paths named in a request, and how paths are shown in results.
#include <filesystem>
#include <string>
#include <string_view>

#include "manager/manager_error.hpp"

namespace qor::manager {

inline constexpr std::size_t kMaxRequestPathBytes = 2048;

// 1 to 2048 bytes without NUL ("{label} is invalid"), absolute, that is beginning with "/"
// ("{label} must be an absolute path"). The path is used as given: it is not normalised.
Result<std::filesystem::path> validate_request_path(std::string_view text, std::string_view label);

// A path as result text: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace qor::manager
