#include "platform/files/file_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "platform/fd.hpp"
#include "platform/files/dirs.hpp"

namespace qor::platform {
namespace {

constexpr int kStatFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT;

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::special;
}

FileInfo from_statx(const struct statx& sx) {
  FileInfo info;
  info.mode = sx.stx_mode;
  info.kind = kind_of(sx.stx_mode);
  info.read_only = (sx.stx_mode & 0222) == 0;
  info.link_count = sx.stx_nlink;
  info.id = {makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino)};
  info.size = sx.stx_size;
  info.allocated_bytes = sx.stx_blocks * 512;
  info.uid = sx.stx_uid;
  info.ctime_sec = sx.stx_ctime.tv_sec;
  info.ctime_nsec = sx.stx_ctime.tv_nsec;
  return info;
}

// Older kernels do not report mount roots; a device that differs from the folder's tells then.
bool knows_mount_root(const struct statx& sx) {
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
}

bool is_mount_root(const struct statx& sx) {
  return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

Result<bool> dev_differs_from(int dir, const char* name, dev_t dev) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH) != 0) return fail(last_os_error());
  return st.st_dev != dev;
}

// Only a file with fewer bytes allocated than its length can have a hole; inline data, tail
// packing and compression make some such files whole, so only those are asked where their first
// hole is.
bool may_be_sparse(const FileInfo& info) {
  return info.size > 0 && info.allocated_bytes < info.size;
}

// A hole before the end of the data means the file is sparse. Seeking for it moves the offset,
// which is put back so the caller reads from where it was.
bool has_hole(int fd, std::uint64_t size) {
  if (size == 0) return false;
  off_t at = ::lseek(fd, 0, SEEK_CUR);
  off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  if (at >= 0) ::lseek(fd, at, SEEK_SET);
  return hole >= 0 && static_cast<std::uint64_t>(hole) < size;
}

}  // namespace

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Error not_plain_name(std::string_view name) {
  return os_error(EINVAL, "not a plain file name: " + std::string(name));
}

Hazard storage_hazard(const FileInfo& info, Links links) {
  if (info.redirected()) return Hazard::redirected;
  if (info.kind == FileKind::special) return Hazard::special;
  if (info.sparse && !info.is_directory()) return Hazard::sparse;
  if (links == Links::single && info.is_regular() && info.link_count > 1) return Hazard::extra_links;
  return Hazard::none;
}

Result<FileInfo> describe_listed(int dir, const char* name) {
  struct statx sx {};
  if (::statx(dir, name, kStatFlags, STATX_BASIC_STATS, &sx) != 0) return fail(last_os_error());
  FileInfo info = from_statx(sx);
  if (knows_mount_root(sx)) {
    info.mount_point = is_mount_root(sx);
  } else if (info.is_directory()) {
    QOR_TRY(info.mount_point, dev_differs_from(dir, "", info.id.dev));
  }
  return info;
}

Result<FileInfo> stat_listed(int dir, const char* name) {
  QOR_TRY(FileInfo info, describe_listed(dir, name));
  if (info.is_regular() && may_be_sparse(info)) {
    // Non-blocking and no-follow: whatever replaced the name meanwhile cannot hang or redirect us.
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
      if (errno != EACCES && errno != EPERM) return fail(last_os_error());
      // Unreadable: the allocated size, which holes make smaller than the length, has to do.
      info.sparse = true;
      return info;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
    if (FileId{st.st_dev, st.st_ino} != info.id) {
      return fail(os_error(EAGAIN, std::string("the entry changed while it was inspected: ") + name));
    }
    info.sparse = has_hole(fd.get(), info.size);
  }
  return info;
}

Result<FileInfo> describe_at(int dir, std::string_view name) {
  if (!is_plain_name(name)) return fail(not_plain_name(name));
  return describe_listed(dir, std::string(name).c_str());
}

Result<FileInfo> stat_at(int dir, std::string_view name) {
  if (!is_plain_name(name)) return fail(not_plain_name(name));
  return stat_listed(dir, std::string(name).c_str());
}

Result<FileInfo> stat_fd(int fd) {
  struct statx sx {};
  if (::statx(fd, "", kStatFlags | AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) return fail(last_os_error());
  FileInfo info = from_statx(sx);
  if (knows_mount_root(sx)) {
    info.mount_point = is_mount_root(sx);
  } else if (info.is_directory()) {
    QOR_TRY(info.mount_point, dev_differs_from(fd, "..", info.id.dev));
  }
  if (info.is_regular() && may_be_sparse(info)) info.sparse = has_hole(fd, info.size);
  return info;
}

Result<FileInfo> stat_path(const std::filesystem::path& path) {
  QOR_TRY(ParentDir parent, open_parent(path));
  return stat_at(parent.fd.get(), parent.name);
}

}  // namespace qor::platform
