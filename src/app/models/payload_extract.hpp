#pragma once
// Placing the declared files of a reviewed model package into a new staging folder: each file is
// either a hard link of an identical file that an older installation left, or streamed out of the
// package and checked against its signed size and SHA-256 while it is written (read once, its
// CRC-32 checked as it is read, hashed on a helper thread while the next bytes are read and
// written).
#include <filesystem>
#include <optional>

#include "core/result.hpp"
#include "formats/model/model_entry_hash.hpp"
#include "formats/model/model_package_check.hpp"

namespace qor::app::models {

using formats::model_bundle::InspectedModelPackage;
using formats::model_bundle::InstallProgress;

// Creates staging (with its missing parents; nothing may exist at staging, not even a link) and
// fills it with exactly the declared files at their install relative paths, reporting (bytes
// done, bytes total) where a linked file counts with its declared size. An entry is read only up
// to its signed size and one byte more. Once staging exists, any failure removes it with all it
// holds. The files are not flushed here: the publication flushes them all just before its rename.
Status extract_verified_payload(const std::filesystem::path& package_path, const InspectedModelPackage& package,
                                const std::filesystem::path& staging,
                                const std::optional<std::filesystem::path>& reuse_source,
                                const InstallProgress& progress);

}  // namespace qor::app::models
