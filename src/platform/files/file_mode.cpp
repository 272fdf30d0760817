/*
 * Changes permission bits through an open descriptor, skipping the call when nothing would change.
 */
#include "platform/files/file_mode.hpp"

#include <sys/stat.h>

namespace qor::platform {
namespace {

Status change_mode(int fd, mode_t add, mode_t remove) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  mode_t mode = ((st.st_mode & 07777) | add) & ~remove;
  if (mode == (st.st_mode & 07777)) return {};
  if (::fchmod(fd, mode) != 0) return fail(last_os_error());
  return {};
}

}  // namespace

Status set_read_only_fd(int fd) { return change_mode(fd, 0, 0222); }

// For 0640 this adds 0640 and removes 07137, so no earlier bit survives.
Status set_mode_fd(int fd, mode_t mode) { return change_mode(fd, mode & 07777, ~mode & 07777); }

}  // namespace qor::platform
