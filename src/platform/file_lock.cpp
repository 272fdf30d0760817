/*
 * Opens lock files without following a link, and takes exclusive flock locks on them, either
 * waiting or giving up at once.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <string>

namespace qor::platform {

OsResult<OpenFile> open_lock_file_at(int dir, std::string_view name, mode_t mode) {
  if (!is_plain_name(name)) return fail(OsError(EINVAL, "not a plain file name: " + std::string(name)));
  const std::string n(name);
  // O_NOFOLLOW makes a link at the name fail with ELOOP. The kind is then checked on the open
  // descriptor, so replacing the name meanwhile cannot alter the answer.
  UniqueFd fd(::openat(dir, n.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
  if (!fd) {
    int err = errno;
    if (err == ELOOP) return fail(OsError::refused(Hazard::redirected));
    return fail(OsError::from_errno(err));
  }
  QOR_TRY(FileInfo info, stat_fd(fd.get()));
  if (info.redirected()) return fail(OsError::refused(Hazard::redirected));
  if (info.kind == FileKind::special) return fail(OsError::refused(Hazard::special));
  if (info.is_directory()) return fail(OsError::from_errno(EISDIR));
  return OpenFile{std::move(fd), info};
}

OsResult<FileLock> FileLock::acquire(UniqueFd fd) {
  while (::flock(fd.get(), LOCK_EX) != 0) {
    // A signal may interrupt the wait; only other errors end it.
    if (errno != EINTR) return fail(OsError::last());
  }
  return FileLock(std::move(fd));
}

// Moves from fd only once locked: when another holder has it (empty optional) or on error, the
// caller keeps the descriptor and can retry.
OsResult<std::optional<FileLock>> FileLock::try_acquire(UniqueFd& fd) {
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    if (errno != EINTR) return fail(OsError::last());
  }
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

}  // namespace qor::platform
