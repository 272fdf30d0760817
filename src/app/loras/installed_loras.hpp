#pragma once
// The installations of the managed root as the install worker and the per-model lists see them:
// plain folders named by a valid installation identity, read through their install receipts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "formats/lora/lora_records.hpp"

namespace qor::app::loras {

struct ExistingInstallation {
  std::string installation_id;
  std::optional<std::string> package_file_name;  // what its receipt records, when it can be read
  bool verified = false;                         // the whole folder verified
};

// The first installation (in directory order) whose receipt holds the same signed manifest.
// Nothing when there is none; the system's text when the root cannot be listed.
Result<std::optional<ExistingInstallation>> find_existing_installation(const std::filesystem::path& root,
                                                                       std::string_view manifest_sha256);

struct InstalledLoraEntry {
  std::string installation_id;
  formats::lora_bundle::Manifest manifest;        // from the verified receipt
  std::optional<std::string> package_file_name;   // the receipt's; absent for schema 1
};

// Every installation whose receipt verifies, in directory order; the others are left out without
// a message. The system's text when the root cannot be listed or an entry cannot be looked at.
Result<std::vector<InstalledLoraEntry>> enumerate_installed_loras(const std::filesystem::path& root);

}  // namespace qor::app::loras
