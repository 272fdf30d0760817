#pragma once
// Proving that an installed model folder holds exactly its signed package: the receipt verifies,
// nothing in the tree redirects a reader (no link, mount point or special file), no two names
// collide by letter case, nothing is there that the manifest does not declare (besides the two
// install-state files), and every declared file has its signed size and SHA-256.
#include <filesystem>
#include <set>
#include <string>

#include "core/result.hpp"
#include "formats/model/model_entry_hash.hpp"
#include "formats/model/model_records.hpp"

namespace qor::app::models {

using formats::model_bundle::InstallProgress;

// The installed inventory keys of a folder: each file's path below it, "/"-separated, as UTF-8
// (bytes that are not stand as U+FFFD), in ASCII lower case.
using InstalledInventory = std::set<std::string>;

// Walks root without following anything and adds every file's key. A link or mount point is
// "Installed package contains a redirected entry: " and its full path; a key met twice is
// "Installed package paths collide on this filesystem: " and the second path as found.
Status walk_installed_inventory(const std::filesystem::path& root, InstalledInventory& inventory);

// The whole check, cheap structural steps first; every declared file is then hashed with progress
// (bytes hashed, bytes declared). Returns the manifest of the verified receipt. Files are hashed on
// up to four threads, so progress may be told from any of them, one report at a time; the first
// failing file in manifest order is still the one reported.
Result<formats::model_bundle::Manifest> verify_installed_inventory(const std::filesystem::path& folder,
                                                                   const InstallProgress& progress);

// The same check without progress reports.
Result<formats::model_bundle::Manifest> verify_installed_inventory(const std::filesystem::path& folder);

}  // namespace qor::app::models
