#pragma once
// The two commands that bring a runtime package in: pick_runtime_package lets the user choose a
// ".qorruntime" file, has the runtime manager inspect it and answers the review under a private
// review token; install_runtime_package installs the package such a review names, provided its
// signed manifest is still the one reviewed.
#include <string_view>

#include "app/runtimes/runtime_command_frame.hpp"

namespace qor::app::runtimes {

inline constexpr std::string_view kPickerTitle = "Choose AI Model Runtime";

// The review document, or null when the user cancelled the dialog.
Result<json::Value> pick_runtime_package(const RuntimeCommandServices& services, std::string_view operation_id);

Result<json::Value> install_runtime_package(const RuntimeCommandServices& services, std::string_view operation_id,
                                            std::string_view review_token);

}  // namespace qor::app::runtimes
