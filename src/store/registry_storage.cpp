#include "store/registry_storage.hpp"

#include <string>
#include <utility>

#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"
#include "store/layout.hpp"

namespace qor::store {
namespace fs = std::filesystem;
using platform::FileInfo;

namespace {

constexpr mode_t kRegistryDirMode = 0755;
constexpr mode_t kRegistryLockMode = 0644;

// Creates name below dir when missing; an existing folder, or a link that leads to one, is left
// for the rule to judge.
Result<StorageDir> ensure_registry_directory_at(int dir, std::string_view name, fs::path path,
                                                         std::string_view label) {
  auto made = platform::create_dir_at(dir, name, kRegistryDirMode);
  if (!made) return fail(registry_io_at(made.error(), path));
  auto info = platform::stat_at(dir, name);
  if (!info) return fail(registry_io_at(info.error(), path));
  QOR_CHECK(check_registry_attributes(*info, path));
  if (!info->is_directory()) return fail(std::string(label) + " is not a directory: " + shown(path));
  auto fd = platform::open_dir_at(dir, name);
  if (!fd) return fail(registry_io_at(fd.error(), path));
  return StorageDir{std::move(fd).value(), std::move(path)};
}

Result<StorageDir> ensure_registry_directory_at(const StorageDir& parent, std::string_view name,
                                                         std::string_view label) {
  return ensure_registry_directory_at(parent.get(), name, parent / name, label);
}

}  // namespace

Result<RegistryDirs> ensure_registry_directories(const fs::path& store_root) {
  auto parent = platform::open_parent_creating(store_root);
  if (!parent) return fail(registry_io_at(parent.error(), store_root));
  RegistryDirs dirs;
  QOR_TRY(dirs.root, ensure_registry_directory_at(parent->fd.get(), parent->name, store_root, "runtime root"));
  QOR_TRY(dirs.runtime_store, ensure_registry_directory_at(dirs.root, kRuntimeStoreDir, "runtime-store directory"));
  QOR_TRY(dirs.registry, ensure_registry_directory_at(dirs.runtime_store, kRegistryDir, "registry directory"));
  QOR_TRY(dirs.commits, ensure_registry_directory_at(dirs.registry, kCommitsDir, "registry commit directory"));
  return dirs;
}

Status check_registry_attributes(const FileInfo& info, const fs::path& path) {
  // A symbolic link or a mount point stands for a name-surrogate reparse point; a FIFO, socket or
  // device for any other reparse point.
  if (info.redirected()) return fail(registry_io_at(platform::refusal(platform::Hazard::redirected), path));
  if (info.kind == platform::FileKind::special) {
    return fail(registry_io_at(platform::refusal(platform::Hazard::special), path));
  }
  if (info.sparse && !info.is_directory()) {
    return fail(registry_io_at(platform::refusal(platform::Hazard::sparse), path));
  }
  return {};
}

namespace {

Status check_registry_file_info(const FileInfo& info, const fs::path& path, std::string_view label) {
  QOR_CHECK(check_registry_attributes(info, path));
  if (info.is_directory()) return fail(std::string(label) + " is not a regular file: " + shown(path));
  return {};
}

}  // namespace

Status check_registry_file_path(int dir, std::string_view name, const fs::path& path, std::string_view label) {
  auto info = platform::stat_at(dir, name);
  if (!info) return fail(registry_io_at(info.error(), path));
  return check_registry_file_info(*info, path, label);
}

Status check_registry_file_handle(const FileInfo& info, const fs::path& path, std::string_view label,
                                  RegistryByteLimit limit) {
  QOR_CHECK(check_registry_file_info(info, path, label));
  if (limit == RegistryByteLimit::applies && info.size > kMaxRegistryFileBytes) {
    return fail(std::string(label) + " exceeds its byte limit: " + shown(path));
  }
  return {};
}

Result<platform::UniqueFd> open_registry_lock(const RegistryDirs& dirs) {
  constexpr std::string_view label = "registry lock";
  const int dir = dirs.registry.get();
  const fs::path path = dirs.registry / kRegistryLockName;
  // Created without following a link: a link at the name, dangling or not, is refused and nothing
  // is made where it points. What was opened is then judged by its own attributes.
  auto opened = platform::open_lock_file_at(dir, kRegistryLockName, kRegistryLockMode);
  if (!opened && opened.error().code == EROFS) {
    // A registry on a read-only volume can still be read: nothing can commit there anyway.
    opened = platform::open_at(dir, kRegistryLockName, platform::Access::read);
  }
  if (!opened) {
    if (opened.error().code == EISDIR) return fail(std::string(label) + " is not a regular file: " + shown(path));
    return fail(registry_io_at(opened.error(), path));
  }
  QOR_CHECK(check_registry_file_handle(opened->info, path, label, RegistryByteLimit::none));
  return std::move(opened->fd);
}

Result<RegistryScope> lock_registry(const fs::path& store_root) {
  QOR_TRY(RegistryDirs dirs, ensure_registry_directories(store_root));
  QOR_TRY(platform::UniqueFd handle, open_registry_lock(dirs));
  auto lock = platform::FileLock::acquire(std::move(handle));
  if (!lock) return fail(registry_io(lock.error()));
  return RegistryScope{std::move(dirs), std::move(lock).value()};
}

}  // namespace qor::store
