#pragma once
// Install and uninstall error texts reach the user without private paths or store entry names.
#include <filesystem>
#include <string>
#include <string_view>

namespace qor::app::loras {

inline constexpr std::string_view kLoraInstallScrubbed =
    "The LoRA installation could not be completed safely. Choose the package again or use Manage LoRAs to recover "
    "the installation.";

// kLoraInstallScrubbed when the message, read with ASCII letters lowered, holds an ASCII letter
// followed by ":\" or ":/", two backslashes or two slashes in a row, a working-entry marker
// (".staging-", ".repair-backup-", ".repair-current-", ".uninstall-pending-", "\\?\"), the managed
// root in any letter case, or any path contains_path_text finds (a "/"-rooted path); else the
// message unchanged.
std::string scrub_lora_install_error(std::string_view message, const std::filesystem::path& managed_root);

}  // namespace qor::app::loras
