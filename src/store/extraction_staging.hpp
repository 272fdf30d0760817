#pragma once
// Where a manager run extracts what it installs: the store's own runtime-staging, on the store's
// file system, never a temporary folder that outlives a killed run unseen. Each extraction folder
// is held by its live process (platform::OwnedDir), so what a killed run left is told apart from
// what a running one uses, and removed by the next run that changes the store and by garbage
// collection.
#include <cstdint>
#include <filesystem>

#include "platform/files/dirs.hpp"
#include "store/storage.hpp"
#include "store/store_error.hpp"

namespace qor::store {

// The store's root and runtime-staging, made when missing as a publication makes them: the staging
// parent of the run's extractions.
Result<std::filesystem::path> prepare_extraction_staging(const std::filesystem::path& store_root);

// Removes the extraction folders in the store's runtime-staging that no live process holds; how
// many, adding the files it freed to removed when given. A store without runtime-staging has none.
// Nothing else in the folder is touched.
Result<std::uint64_t> remove_abandoned_extractions(const std::filesystem::path& store_root,
                                                   platform::RemovedFiles* removed = nullptr);

}  // namespace qor::store
