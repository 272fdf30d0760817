#pragma once
// Where the registry lives under a store root, the rules its folders and files are held to (no
// link, mount point, special or sparse file), and registry.lock, which admits one registry
// operation at a time across all processes working on the store.
#include <filesystem>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/file_lock.hpp"
#include "store/registry_error.hpp"
#include "store/storage.hpp"

namespace qor::store {

inline constexpr std::string_view kRegistryDir = "registry";
inline constexpr std::string_view kCommitsDir = "commits";
inline constexpr std::string_view kRegistryLockName = "registry.lock";
inline constexpr std::size_t kMaxRegistryFileBytes = 1048576;

// The registry's folders, open, from the store root down to the journal.
struct RegistryDirs {
  StorageDir root;
  StorageDir runtime_store;
  StorageDir registry;
  StorageDir commits;
};

// Creates each missing folder (the root with its missing ancestors) one level at a time and holds
// each to the directory rule: "runtime root", "runtime-store directory", "registry directory",
// "registry commit directory".
Result<RegistryDirs> ensure_registry_directories(const std::filesystem::path& store_root);

// The link, reparse and sparse rules on attributes read from an entry or a descriptor.
Status check_registry_attributes(const platform::FileInfo& info, const std::filesystem::path& path);

// The entry name in dir, not followed: the attribute rules, "{label} is not a regular file: {path}".
Status check_registry_file_path(int dir, std::string_view name, const std::filesystem::path& path,
                                std::string_view label);

enum class RegistryByteLimit { none, applies };

// What a descriptor opened without following a link describes: the attribute rules,
// "{label} is not a regular file: {path}" and, where the limit applies,
// "{label} exceeds its byte limit: {path}" beyond 1048576 bytes.
Status check_registry_file_handle(const platform::FileInfo& info, const std::filesystem::path& path,
                                  std::string_view label, RegistryByteLimit limit);

// Opens registry.lock, creating it when missing and never truncating it; nothing is written to
// it. On a read-only file system it is opened for reading, which flock accepts just as well.
Result<platform::UniqueFd> open_registry_lock(const RegistryDirs& dirs);

// The registry's folders with registry.lock held: the frame of every registry operation.
// Dropping it releases the lock.
struct RegistryScope {
  RegistryDirs dirs;
  platform::FileLock lock;
};

// Prepares the folders, opens registry.lock and waits as long as another process holds it.
Result<RegistryScope> lock_registry(const std::filesystem::path& store_root);

}  // namespace qor::store
