#pragma once
// The application's version text, as messages show it to the user.
#include <string_view>

namespace qor {

inline constexpr std::string_view kAppVersion = "0.20.7";

}  // namespace qor
