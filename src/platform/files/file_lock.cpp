/*
 * Opens lock files and takes flock locks on them. open_lock_file_at yields a checked regular file,
 * whose descriptor can then go to FileLock; both ways of acquiring run through lock_descriptor and
 * differ in whether they wait. The lock lives as long as the descriptor that FileLock owns.
 */
#include "platform/files/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <string>

namespace qor::platform {

Result<OpenFile> open_lock_file_at(int dir, std::string_view name, mode_t mode) {
  if (!is_plain_name(name)) return fail(os_error(EINVAL, "not a plain file name: " + std::string(name)));
  const std::string n(name);
  UniqueFd fd(::openat(dir, n.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
  if (!fd) {
    int err = errno;
    if (err == ELOOP) return fail(refusal(Hazard::redirected));
    return fail(os_error(err));
  }
  QOR_TRY(FileInfo info, stat_fd(fd.get()));
  if (info.redirected()) return fail(refusal(Hazard::redirected));
  if (info.kind == FileKind::special) return fail(refusal(Hazard::special));
  if (info.is_directory()) return fail(os_error(EISDIR));
  return OpenFile{std::move(fd), info};
}

Result<bool> lock_descriptor(int fd, LockMode mode, bool wait) {
  const int operation = (mode == LockMode::shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  while (::flock(fd, operation) != 0) {
    if (!wait && errno == EWOULDBLOCK) return false;
    // A signal can interrupt the wait, which then starts again.
    if (errno != EINTR) return fail(last_os_error());
  }
  return true;
}

Result<FileLock> FileLock::acquire(UniqueFd fd) {
  // The boolean needs no look: false comes back only when not waiting.
  QOR_CHECK(lock_descriptor(fd.get(), LockMode::exclusive, true));
  return FileLock(std::move(fd));
}

Result<std::optional<FileLock>> FileLock::try_acquire(UniqueFd& fd) {
  QOR_TRY(bool locked, lock_descriptor(fd.get(), LockMode::exclusive, false));
  if (!locked) return std::optional<FileLock>();
  // fd is moved from only here, so a held lock or an error leaves it with the caller.
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

}  // namespace qor::platform
