#pragma once
// runtime-store/install.lock: the one lock that serialises every store-changing operation. Its
// contents are never read or written; closing the descriptor releases the lock.
#include <filesystem>

#include "platform/fd.hpp"
#include "platform/files/file_lock.hpp"
#include "store/layout.hpp"
#include "store/store_error.hpp"

namespace qor::store {

// Opens the lock file for reading and writing, creating it when missing and never truncating it.
// The store root and runtime-store are held to the directory rule on the way; the lock's path is
// checked before and after the open. A link at the lock's path, dangling or not, is refused and
// nothing is created where it points.
Result<platform::UniqueFd> open_install_lock(const std::filesystem::path& store_root);

// Takes the whole-file exclusive lock, waiting without time-out while another process holds it.
Result<platform::FileLock> lock_file_exclusive(platform::UniqueFd handle);

// The store's directories, open, and the install lock held on it.
struct LockedStore {
  StoreDirs dirs;
  platform::FileLock lock;
};

enum class StoreCreation { create, require };

// Prepares (publication) or requires (every other operation) the store's directories, then opens
// and takes the install lock.
Result<LockedStore> lock_store(const std::filesystem::path& store_root, StoreCreation creation);

}  // namespace qor::store
