/*
 * Finds or makes the store's staging folder for extractions, and sweeps out the extraction folders
 * there that nobody holds any more. Preparing may create directories, while the sweep opens only
 * what exists, so it can run on a store that was never set up.
 */
#include "store/extraction_staging.hpp"

#include "formats/runtime/package_extract.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/owned_dir.hpp"
#include "store/layout.hpp"

namespace qor::store {
namespace fs = std::filesystem;

Result<fs::path> prepare_extraction_staging(const fs::path& store_root) {
  QOR_TRY(StorageDir staging, prepare_staging_dir(store_root));
  return staging.path;
}

namespace {

Result<std::uint64_t> remove_abandoned_extractions_in(const StorageDir& staging, platform::RemovedFiles* removed) {
  std::uint64_t folders = 0;
  for (std::string_view prefix : formats::kExtractionPrefixes) {
    // A failed sweep drops the count with the error, but folders removed under earlier prefixes
    // stay removed.
    auto swept = platform::OwnedDir::remove_abandoned(staging.get(), prefix, removed);
    if (!swept) return fail(io_error_at(swept.error(), staging.path));
    folders += *swept;
  }
  return folders;
}

}  // namespace

Result<std::uint64_t> remove_abandoned_extractions(const fs::path& store_root, platform::RemovedFiles* removed) {
  auto root = platform::open_dir_nofollow(store_root);
  if (!root) {
    // Only a missing directory means nothing to remove; another error, such as denied permission,
    // fails.
    if (root.error().code == ENOENT) return std::uint64_t{0};
    return fail(io_error_at(root.error(), store_root));
  }
  const fs::path path = store_root / kStagingDir;
  // Opened relative to the root's handle, so a root renamed meanwhile cannot lead the sweep into
  // another store.
  auto staging = platform::open_dir_at(root->get(), kStagingDir);
  if (!staging) {
    if (staging.error().code == ENOENT) return std::uint64_t{0};
    return fail(io_error_at(staging.error(), path));
  }
  return remove_abandoned_extractions_in(StorageDir{std::move(staging).value(), path}, removed);
}

}  // namespace qor::store
