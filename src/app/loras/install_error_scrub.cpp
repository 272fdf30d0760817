/*
 * Replaces an error text as a whole when any part of it looks like a path or a store entry name,
 * and passes it on untouched otherwise. It leans towards replacing: a harmless text that merely
 * resembles a path is lost too.
 */
#include "app/loras/install_error_scrub.hpp"

#include <array>

#include "core/path_text.hpp"
#include "core/text.hpp"

namespace qor::app::loras {
namespace {

constexpr std::array<std::string_view, 5> kMarkers = {".staging-", ".repair-backup-", ".repair-current-",
                                                      ".uninstall-pending-", "\\\\?\\"};

bool holds_drive_path(std::string_view lowered) {
  for (std::size_t i = 0; i + 2 < lowered.size(); ++i) {
    if (lowered[i] >= 'a' && lowered[i] <= 'z' && lowered[i + 1] == ':' &&
        (lowered[i + 2] == '\\' || lowered[i + 2] == '/')) {
      return true;
    }
  }
  return false;
}

bool names_private_storage(std::string_view message, const std::filesystem::path& managed_root) {
  const std::string lowered = ascii_lowercase(message);
  if (holds_drive_path(lowered)) return true;
  if (lowered.find("\\\\") != std::string::npos || lowered.find("//") != std::string::npos) return true;
  for (std::string_view marker : kMarkers) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  const std::string root = ascii_lowercase(managed_root.native());
  // An empty root is skipped, because searching for an empty string succeeds at once and would
  // replace every message.
  if (!root.empty() && lowered.find(root) != std::string::npos) return true;
  return contains_path_text(message);
}

}  // namespace

std::string scrub_lora_install_error(std::string_view message, const std::filesystem::path& managed_root) {
  return std::string(names_private_storage(message, managed_root) ? kLoraInstallScrubbed : message);
}

}  // namespace qor::app::loras
