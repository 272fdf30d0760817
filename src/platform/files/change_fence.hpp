#pragma once
// The change fence: what stands in here for a file system's change journal. Every change to an
// entry (its creation, removal, renaming, content, mode or owner, and any change to the entries of
// a folder) sets the status-change time (ctime) of the entry or of its folder to the clock's
// current time, and nobody can set a ctime back. So whatever changed after an instant carries a
// ctime at or after it. A fence position is that instant in whole seconds since the epoch, taken
// one second early, so that file systems and clocks that keep only whole seconds stay sound.
//
// A scan re-walks what it guards and reports a change for a guarded folder it was not told of, for
// a link or a mount point inside the guarded trees, for an entry on another file system, for a
// guarded entry that is gone, and for any guarded folder, any entry directly in one, or guarded
// file whose ctime is at or after the position. Only ext4, xfs, btrfs and tmpfs get a fence: they
// keep ctimes that way.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <unordered_set>
#include <vector>

#include "platform/fd.hpp"
#include "platform/files/file_info.hpp"
#include "platform/os_error.hpp"

namespace qor::platform {

// Which file an entry is, in the numbers a checkpoint records: the low 32 bits of its file
// system's device number and its inode number.
struct FileIdentity {
  std::uint32_t volume_serial = 0;
  std::uint64_t file_reference = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const FileInfo& info);

// Opens path only to name it (O_PATH), links followed: for reading the identity of what it leads
// to with stat_fd.
Result<UniqueFd> open_path(const std::filesystem::path& path);

// The fence id of the file system that holds folder (its statfs f_fsid). A file system other than
// ext4, xfs, btrfs and tmpfs is refused: it keeps no fence.
Result<std::uint64_t> change_fence_id(const std::filesystem::path& folder);

// Seconds since the epoch as the fence counts them; tests may give their own clock.
using FenceClock = std::function<std::int64_t()>;
std::int64_t system_clock_seconds();

// The fence position now: the clock's whole second, less one.
std::int64_t change_fence_now(const FenceClock& clock);

// What a scan guards. Every entry it examines must lie on device.
struct FenceScope {
  dev_t device = 0;
  std::vector<std::filesystem::path> trees;  // each folder and everything below it
  std::vector<std::filesystem::path> files;  // each file, the folder holding it, and that folder's entries
};

enum class FenceVerdict { unchanged, changed, over_limit };

// Re-walks scope, looking for a change at or after since (a fence position). tracked holds the
// inode numbers of the guarded folders (trees, their sub-folders and the files' folders) and of
// the files. over_limit once more than max_entries entries were examined.
Result<FenceVerdict> scan_change_fence(const FenceScope& scope, std::int64_t since,
                                       const std::unordered_set<std::uint64_t>& tracked,
                                       std::size_t max_entries);

}  // namespace qor::platform
