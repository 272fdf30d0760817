#pragma once
// Where model packages are stored and whether there is room for one more: the two model storage
// roots, prepared and restricted before an install, and the free-space check after the reuse plan.
#include <cstdint>
#include <filesystem>

#include "core/result.hpp"
#include "platform/layout.hpp"

namespace qor::app::models {

inline constexpr std::uint64_t kMinimumSafetySpace = 536870912;

// Bytes available to this user on the file system holding path, or "Could not determine free
// space for <path>: <error>".
Result<std::uint64_t> available_disk_space(const std::filesystem::path& path);

// Creates the managed-models folder and checks that it has required bytes plus a safety margin
// (a twentieth of required, at least 512 MiB) free.
Status model_install_size(const platform::Layout& layout, std::uint64_t required);

// The managed-models and qnn-compiled folders, in that order: created with their parents, plain
// folders (not links or mount points: "The model storage root is redirected or unsafe: <path>"),
// and restricted to this user.
Status model_storage_roots(const platform::Layout& layout);

}  // namespace qor::app::models
