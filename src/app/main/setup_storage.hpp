#pragma once
// The setup sequence's work on the data root itself: the data root and the default media folder,
// the install staging that a crash left among the managed models, and the conversion work folders
// that no live conversion holds.
#include <filesystem>

#include "core/result.hpp"
#include "platform/layout.hpp"

namespace qor::app::main {

// Makes sure the data root and then the media folder are usable folders, creating one that is
// missing (never its parent), and restricts the media folder to this user. Stops at the first
// error.
Status prepare_data_root(const platform::Layout& layout);

// Removes every usable folder named ".staging-..." in models_root with everything inside it;
// files, links and mount points of such names stay. Nothing to do when models_root is absent.
// Stops at the first error; what was removed stays removed.
Status remove_unfinished_model_staging(const std::filesystem::path& models_root);

// Removes the work folders in the state folder's LoRA conversion staging that no live conversion
// holds. Nothing to do when there is no staging folder.
Status remove_abandoned_conversion_work(const std::filesystem::path& state_dir);

}  // namespace qor::app::main
