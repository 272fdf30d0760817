#pragma once
// Sizing an install before anything is written: which declared files an older installation
// already holds byte for byte, and how many bytes must still be copied.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.hpp"
#include "formats/model/model_entry_hash.hpp"
#include "formats/model/model_package_check.hpp"

namespace qor::app::models {

using formats::model_bundle::InspectedModelPackage;
using formats::model_bundle::InstallProgress;

// The bytes that must still be copied: the declared size of every file without an identical
// file in the reuse source. Candidates (regular, not links, of the declared size) are hashed
// with progress (bytes hashed, candidate bytes), which starts at (0, candidate bytes) and ends
// at (candidate bytes, candidate bytes). Nothing on disk changes.
Result<std::uint64_t> plan_install_reuse(const InspectedModelPackage& package,
                                         const std::optional<std::filesystem::path>& reuse_source,
                                         const InstallProgress& progress);

}  // namespace qor::app::models
