#pragma once
// The storage rules of the runtime store: no path may be a link, a mount point, a special file or
// a sparse file, and every check reads the entry itself without following it. Checks come in two
// forms: on a path (its folders are followed, its last component never), and on a name inside an
// already opened folder, which the store's own walks use so that a checked folder cannot be
// swapped afterwards.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/files/dir_cache.hpp"
#include "platform/files/file_info.hpp"
#include "store/store_error.hpp"

namespace qor::store {

using platform::FileInfo;

// An open folder of the store and the path that messages show for it.
struct StorageDir {
  platform::UniqueFd fd;
  std::filesystem::path path;

  int get() const { return fd.get(); }
  std::filesystem::path operator/(std::string_view name) const { return path / name; }
};

// The link, reparse and sparse rules on attributes already read from a path or a descriptor.
Status check_storage_attributes(const FileInfo& info, const std::filesystem::path& path);
// Whether check_storage_attributes passes: loops over many entries ask this first and name the
// path only for an entry that fails.
bool storage_attributes_pass(const FileInfo& info);

// Directory rule: "{label} is unavailable at {path}: {error}", the attribute rules,
// "{label} is not a directory: {path}".
Status check_storage_directory(const std::filesystem::path& path, std::string_view label);

// The directory rule, then the folder opened without following it.
Result<StorageDir> open_storage_directory(const std::filesystem::path& path, std::string_view label);
Result<StorageDir> open_storage_directory_at(const StorageDir& parent, std::string_view name,
                                             std::string_view label);

// Regular-file rule with an expected size: "{label} is missing at {path}: {error}", the attribute
// rules, "{label} has the wrong type or size: {path}". Returns the attributes.
Result<FileInfo> check_storage_file(const std::filesystem::path& path, std::string_view label,
                                    std::uint64_t expected_size);
Result<FileInfo> check_storage_file_at(int dir, std::string_view name, const std::filesystem::path& path,
                                       std::string_view label, std::uint64_t expected_size);
// The same rule past its first step, on attributes already read (from a path or a descriptor).
// storage_file_passes says whether it holds, for loops that make a path only for a refusal.
bool storage_file_passes(const FileInfo& info, std::uint64_t expected_size);
Status check_storage_file_info(const FileInfo& info, const std::filesystem::path& path, std::string_view label,
                               std::uint64_t expected_size);

// "{label} is writable: {path}" unless the attributes carry the read-only mark.
Status require_read_only(const FileInfo& info, const std::filesystem::path& path, std::string_view label);

// True when the path's own attributes can be read, false when it does not exist.
Result<bool> path_exists(const std::filesystem::path& path);

// The names in a folder (not followed), sorted as bytes.
Result<std::vector<std::string>> read_dir_sorted(const std::filesystem::path& dir);

// Sets the entry's permission bits to exactly mode (a link is refused, never followed).
Status set_mode(const std::filesystem::path& path, mode_t mode);

// Opens the folders of a "/"-separated relative path below dir one at a time, never following a
// link, and returns the folder that holds its last component. A failure is io_error_at of the
// folder it was met at: the operating system's failure is its cause.
Result<StorageDir> open_folders_below(const StorageDir& dir, std::string_view rel);

// The last component of a "/"-separated relative path.
std::string_view last_component(std::string_view rel);

// Folders opened for a check over many files and kept for the next files (a bounded number): the
// folder holding a path (looked up as any path is) and the folders below an open directory (never
// followed). A descriptor handed out serves until the next call. One thread's.
class FolderCache {
 public:
  // The folder holding path's last component (as platform::split_last names it).
  Result<int> parent_of(const std::filesystem::path& path);
  Result<int> parent_of(std::string_view path);
  // open_folders_below, remembered.
  Result<int> below(const StorageDir& dir, std::string_view rel);

 private:
  platform::DirCache parents_;
  platform::DirCache below_;
};

// A path's last component, as FolderCache::parent_of's folder holds it.
std::string_view leaf_name(const std::filesystem::path& path);

// The regular-file rule for a file at a "/"-separated path below dir; a link or mount point on
// the way is named by the link message, a missing folder counts as a missing file.
Result<FileInfo> check_storage_file_below(const StorageDir& dir, std::string_view rel, std::string_view label,
                                          std::uint64_t expected_size);
Result<FileInfo> check_storage_file_below(const StorageDir& dir, std::string_view rel, std::string_view label,
                                          std::uint64_t expected_size, FolderCache& folders);
// check_storage_file through the cache's folders.
Result<FileInfo> check_storage_file(const std::filesystem::path& path, std::string_view label,
                                    std::uint64_t expected_size, FolderCache& folders);

}  // namespace qor::store
