#pragma once
// Publishing a staged package folder under its final name, one publisher per kind of package.
// The final name appears in one rename or not at all; before it, the staging folder must be a
// plain folder and nothing may stand at the final name.
#include <filesystem>

#include "core/result.hpp"

namespace qor::app::models {

// An NPU model: its QNN context files are linked into the archive folder first (created with its
// missing parents when absent); when anything after that fails, the archive files and folders
// this call created are removed again, and the archive folder itself when this call made it.
Status publish_managed_model(const std::filesystem::path& staging, const std::filesystem::path& final_folder,
                             const std::filesystem::path& context_archive);

// An assistant package; the final folder's missing parents are created.
Status publish_assistant_package(const std::filesystem::path& staging, const std::filesystem::path& final_folder);

// A managed package that is not a model (face restore, image utility).
Status publish_managed_package(const std::filesystem::path& staging, const std::filesystem::path& final_folder);

}  // namespace qor::app::models
