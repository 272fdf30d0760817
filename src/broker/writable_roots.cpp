/*
 * Checks whether five store entries exist and, if one is missing, has the store's own functions
 * make them, then returns the newest status-change second of all five. The first look must come
 * before anything is made, since it decides between a time and nothing.
 */
#include "broker/writable_roots.hpp"

#include <algorithm>
#include <array>

#include "platform/files/file_info.hpp"
#include "store/layout.hpp"
#include "store/registry_storage.hpp"

namespace qor::broker {

namespace fs = std::filesystem;

std::optional<std::int64_t> prepare_writable_roots(const fs::path& store_root) {
  const fs::path registry = store_root / store::kRuntimeStoreDir / store::kRegistryDir;
  const std::array<fs::path, 5> entries = {store_root / store::kRuntimeStoreDir, registry,
                                           registry / store::kCommitsDir, registry / store::kRegistryLockName,
                                           store_root / store::kRuntimesDir};
  const bool complete = std::all_of(entries.begin(), entries.end(), [](const fs::path& entry) {
    return static_cast<bool>(platform::stat_path(entry));
  });
  if (complete) return std::nullopt;

  auto dirs = store::ensure_registry_directories(store_root);
  if (!dirs || !store::open_registry_lock(*dirs)) return std::nullopt;
  // Made and checked as the store makes its own "runtimes" folder.
  if (!store::ensure_store_directory_at(dirs->root, store::kRuntimesDir, "runtimes")) return std::nullopt;
  // Entries that already existed count too: making a child also moves its parent folder's
  // status-change time.
  std::int64_t newest = 0;
  for (const fs::path& entry : entries) {
    auto info = platform::stat_path(entry);
    if (!info) return std::nullopt;
    newest = std::max(newest, info->ctime_sec);
  }
  return newest;
}

}  // namespace qor::broker
