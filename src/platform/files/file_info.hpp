#pragma once
// What an entry is, read from the entry itself (a link is never followed), and whether it may
// serve as managed storage.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/os_error.hpp"

namespace qor::platform {

enum class FileKind { regular, directory, symlink, special };

// Which file an entry names: equal ids are one file, whatever its names.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

struct FileInfo {
  FileKind kind = FileKind::special;
  bool mount_point = false;  // the root of a mounted file system (another one than its folder's)
  bool sparse = false;       // a regular file with holes
  bool read_only = false;    // no write bit for anyone
  std::uint64_t link_count = 0;
  FileId id;
  std::uint64_t size = 0;
  std::uint64_t allocated_bytes = 0;  // what the file system gave it on disk
  mode_t mode = 0;  // the whole st_mode
  uid_t uid = 0;
  std::int64_t ctime_sec = 0;
  std::uint32_t ctime_nsec = 0;

  bool is_regular() const { return kind == FileKind::regular; }
  bool is_directory() const { return kind == FileKind::directory; }
  // A symbolic link or a mount point: the path leads somewhere else than it seems.
  bool redirected() const { return kind == FileKind::symlink || mount_point; }
};

// Whether links beyond an entry's own name are acceptable (store objects carry many).
enum class Links { single, shared };

// The first reason, in a fixed order, why info cannot be used as managed storage: redirected,
// special, sparse (never for a folder), then extra links (regular files, when single).
Hazard storage_hazard(const FileInfo& info, Links links = Links::single);

// Describes the entry name in the folder dir without following it: one statx, and for a regular
// file with fewer bytes allocated than its length, a look for its first hole. name is one component.
Result<FileInfo> stat_at(int dir, std::string_view name);

// stat_at without opening the entry: sparse stays false. For walks that judge many entries by
// their kind, identity and times alone.
Result<FileInfo> describe_at(int dir, std::string_view name);

// describe_at and stat_at for a name that a folder's listing gave (one component, NUL-terminated):
// the walks' per-entry looks, which copy no name.
Result<FileInfo> describe_listed(int dir, const char* name);
Result<FileInfo> stat_listed(int dir, const char* name);

// Describes an open descriptor: one statx, and a look for a hole as stat_at. The sparse test
// needs a readable descriptor of a regular file.
Result<FileInfo> stat_fd(int fd);

// stat_at over a path: the folders leading to it are followed, the last component is not.
Result<FileInfo> stat_path(const std::filesystem::path& path);

// True when name is one usable component: not empty, not "." or "..", without '/' or NUL.
bool is_plain_name(std::string_view name);

// The error for a name that is not one usable component.
Error not_plain_name(std::string_view name);

}  // namespace qor::platform
