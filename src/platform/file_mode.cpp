/*
 * Adjusts the permission bits of an open file, calling fchmod only when they would change.
 */
#include "platform/file_mode.hpp"

#include <sys/stat.h>

namespace qor::platform {
namespace {

OsStatus change_mode(int fd, mode_t add, mode_t remove) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(OsError::last());
  mode_t mode = ((st.st_mode & 07777) | add) & ~remove;
  if (mode == (st.st_mode & 07777)) return {};
  if (::fchmod(fd, mode) != 0) return fail(OsError::last());
  return {};
}

}  // namespace

OsStatus set_read_only_fd(int fd) { return change_mode(fd, 0, 0222); }

// Restores the owner's write bit alone: 0664 made read-only is 0444, then 0644 here.
OsStatus clear_read_only_fd(int fd) { return change_mode(fd, S_IWUSR, 0); }

// Clearing the complement makes the result exact: 0640 removes 07137.
OsStatus set_mode_fd(int fd, mode_t mode) { return change_mode(fd, mode & 07777, ~mode & 07777); }

}  // namespace qor::platform
