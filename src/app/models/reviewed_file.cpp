/*
 * Takes a package file's identity from a single statx call and compares it later with the identity
 * seen at review. Any differing field, or a failed lookup, counts as a changed file.
 */
#include "app/models/reviewed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace qor::app::models {

Result<ReviewedFileIdentity> open_reviewed_package_file(const std::filesystem::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &st) !=
      0) {
    return fail("The reviewed package file is no longer available.");
  }
  // The attribute bit means something only when the mask says the file system reports it.
  const bool mount_root = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  if (!(st.stx_mask & STATX_TYPE) || !S_ISREG(st.stx_mode) || mount_root) {
    return fail("The reviewed package file is redirected or unsafe.");
  }
  ReviewedFileIdentity id;
  id.size = st.stx_size;
  // With the change time as fallback, a mere permission change also alters the identity.
  const statx_timestamp& created = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime;
  id.creation_sec = created.tv_sec;
  id.creation_nsec = created.tv_nsec;
  id.last_write_sec = st.stx_mtime.tv_sec;
  id.last_write_nsec = st.stx_mtime.tv_nsec;
  id.file_index = st.stx_ino;
  // Major and minor fill separate halves: 8 and 1 give 34359738369.
  id.volume = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  return id;
}

// Both outcomes leave the file in place; the second look only selects the warning.
PackageRecycle recycle_original_package(const std::filesystem::path& path, const ReviewedFileIdentity& reviewed) {
  auto now = open_reviewed_package_file(path);
  if (!now || *now != reviewed) return {false, "The original package changed after review and was left in place."};
  return {false,
          "The original package was installed but left in place because Recycle Bin cleanup could not be bound to the "
          "reviewed file identity."};
}

}  // namespace qor::app::models
