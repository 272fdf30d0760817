#pragma once
// The LoRA library the studio resolves generation and prompt selections against: the managed
// LoRA store on disk, read through the same lookups, verification and compatibility rules as the
// library's own commands.
#include <filesystem>
#include <memory>

#include "app/studio/lora_library.hpp"

namespace qor::app::loras {

// The library over the managed root (the layout's "managed-loras"); the root is prepared on each
// lookup, as find_managed_lora does.
std::shared_ptr<const studio::LoraLibrary> managed_lora_library(std::filesystem::path managed_root);

}  // namespace qor::app::loras
