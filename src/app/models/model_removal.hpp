#pragma once
// Uninstalling a model never deletes a file: the package folder goes to the Trash, then, when it
// is a plain folder and no legacy model folder still needs it, the model's QNN context archive.
#include <string_view>

#include "core/json_value.hpp"
#include "core/result.hpp"
#include "platform/layout.hpp"

namespace qor::app::models {

inline constexpr std::string_view kArchiveNotInspected =
    "The model was removed, but its context archive could not be inspected.";
inline constexpr std::string_view kArchiveUnsafe =
    "The model was removed, but a redirected or unsafe context archive was left untouched.";
inline constexpr std::string_view kArchiveNotMoved =
    "The model was removed, but its context archive could not be moved to the Recycle Bin.";

// Moves the installed model with this id to layout.home_trash (or the Trash of its own file
// system): {cleanupWarning, name, ok, packageId, recoverable}. Once the package folder is moved the
// removal succeeds; a context archive left behind is named by cleanupWarning.
Result<json::Value> remove_managed_model(const platform::Layout& layout, std::string_view model_id);

}  // namespace qor::app::models
