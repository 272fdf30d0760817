#pragma once
// Runtime texts reach the user without file-system paths: a text that names one
// (qor::contains_path_text) is replaced by a fixed sentence of the caller's.
#include <string>
#include <string_view>

#include "core/path_text.hpp"

namespace qor::app::runtimes {

// The fallback for a progress detail that names a path.
inline constexpr std::string_view kProgressPathFallback = "Working with verified managed runtime files.";
// The fallback for an error text that names a path.
inline constexpr std::string_view kErrorPathFallback = "The runtime operation could not complete a managed-file step.";

// fallback when text names a path, else text itself.
std::string redact_path_text(std::string_view text, std::string_view fallback);

}  // namespace qor::app::runtimes
