#pragma once
// Rules shared by everything that keeps data under the data root: which entries count as usable
// folders, restricting a folder or file to this user, and where model packages and their
// install staging live.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "platform/files/file_info.hpp"
#include "platform/layout.hpp"

namespace qor::app::state {

inline constexpr std::string_view kModelStagingPrefix = ".staging-";

// Whether path names an existing entry, following links: a link to an existing entry counts, a
// broken one does not.
bool path_present(const std::filesystem::path& path);

// A usable folder: read without following a link, a directory that is neither a link nor a
// mount point.
bool is_usable_folder(const platform::FileInfo& info);

// Restricts a folder to 0700 or a file to 0600 for this process's own user. The entry is opened
// without following a link and must belong to that user; is_folder says which kind it must be.
// Errors read "Could not secure application data: " and the cause.
Status secure_app_data_dir(const std::filesystem::path& path, bool is_folder);

// The assistant folder for the runtimes "qor-caption-llm" and "qor-image-classifier", the
// managed-models folder for every other runtime.
std::filesystem::path managed_model_root(const platform::Layout& layout, std::string_view runtime_id);

// The install staging of a package: ".staging-" + package id + "-" + this process's id in the
// model root of its runtime.
std::filesystem::path model_staging_path(const platform::Layout& layout, std::string_view package_id,
                                         std::string_view runtime_id);

}  // namespace qor::app::state
