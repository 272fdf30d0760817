/*
 * Turns a store root into a held lock. lock_store first obtains the directories, then
 * open_install_lock walks root and runtime-store to reach the lock file, and lock_file_exclusive
 * takes over the resulting descriptor. The order is fixed, because the lock file lives inside
 * runtime-store, which has to exist before the file can be opened. A failure at one step returns
 * before the next begins.
 */
#include "store/install_lock.hpp"

#include "platform/files/file_info.hpp"
#include "store/layout.hpp"
#include "store/storage.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kLockMode = 0644;

Status check_lock_attributes(const platform::FileInfo& info, const fs::path& path) {
  QOR_CHECK(check_storage_attributes(info, path));
  if (!info.is_regular()) return fail("runtime install lock is not a regular file: " + shown(path));
  return {};
}

}  // namespace

Result<platform::UniqueFd> open_install_lock(const fs::path& store_root) {
  QOR_TRY(StorageDir root, open_storage_directory(store_root, "runtime store root"));
  QOR_TRY(StorageDir runtime_store, open_storage_directory_at(root, kRuntimeStoreDir, "runtime-store"));
  const fs::path path = runtime_store / kInstallLockName;

  // The entry itself is examined, never what a link at it points to.
  auto before = platform::stat_at(runtime_store.get(), kInstallLockName);
  // A failed look is passed over, as when the name does not exist yet: the open below creates the
  // file or reports why it cannot.
  if (before) QOR_CHECK(check_lock_attributes(*before, path));

  auto opened = platform::open_lock_file_at(runtime_store.get(), kInstallLockName, kLockMode);
  if (!opened) {
    // A directory at the name gets the same text as in check_lock_attributes, so the message does
    // not depend on which step meets it.
    if (opened.error().code == EISDIR) return fail("runtime install lock is not a regular file: " + shown(path));
    return fail(io_error_at(opened.error(), path));
  }
  QOR_CHECK(check_lock_attributes(opened->info, path));
  auto after = platform::stat_at(runtime_store.get(), kInstallLockName);
  if (!after) return fail(io_error_at(after.error(), path));
  QOR_CHECK(check_lock_attributes(*after, path));
  return std::move(opened->fd);
}

Result<platform::FileLock> lock_file_exclusive(platform::UniqueFd handle) {
  auto lock = platform::FileLock::acquire(std::move(handle));
  if (!lock) return fail(store_io(lock.error()));
  return std::move(lock).value();
}

Result<LockedStore> lock_store(const fs::path& store_root, StoreCreation creation) {
  QOR_TRY(StoreDirs dirs,
          creation == StoreCreation::create ? prepare_store_dirs(store_root) : open_store_dirs(store_root));
  QOR_TRY(platform::UniqueFd handle, open_install_lock(store_root));
  QOR_TRY(platform::FileLock lock, lock_file_exclusive(std::move(handle)));
  return LockedStore{std::move(dirs), std::move(lock)};
}

}  // namespace qor::store
