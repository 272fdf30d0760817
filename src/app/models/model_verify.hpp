#pragma once
// Checking an installed model package on request: every file against its signed receipt and, for
// a package that runs on the NPU, its QNN context hardlinks through the package publisher.
#include <filesystem>
#include <string_view>

#include "app/models/hardlink_check.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"
#include "formats/model/model_records.hpp"
#include "platform/layout.hpp"

namespace qor::app::models {

// The manifest of a package folder whose inventory verifies and whose context hardlinks (unless it
// is a CPU package) pass the publisher's check. Blocking: hashes every file.
Result<formats::model_bundle::Manifest> verify_installed_model_files(const std::filesystem::path& folder,
                                                                     const HardlinkCheckSettings& publisher);

// The verification of the installed model with this id: {files, installedBytes, name, ok,
// packageId, version} from the verified manifest.
Result<json::Value> verify_managed_model(const platform::Layout& layout, const HardlinkCheckSettings& publisher,
                                         std::string_view model_id);

}  // namespace qor::app::models
