#pragma once
// Whole-file locks between processes (flock, never fcntl record locks, which a close of any other
// descriptor of the file would drop). Closing the descriptor releases the lock.
#include <sys/types.h>

#include <optional>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/files/files.hpp"
#include "platform/os_error.hpp"

namespace qor::platform {

// Opens name in dir for reading and writing, creating it when missing and never truncating it.
// No-follow: a link at the name (dangling or not) is refused and creates nothing elsewhere. Only a
// regular file is accepted; the caller checks info for further rules (sparse, links).
Result<OpenFile> open_lock_file_at(int dir, std::string_view name, mode_t mode = 0600);

enum class LockMode { shared, exclusive };

// Locks the file or folder open at fd in mode, waiting while a conflicting lock is held when wait
// is set; false when it does not wait and one is held. On a descriptor that holds the other mode
// the lock is converted, and not atomically: a conversion that fails without waiting leaves none.
Result<bool> lock_descriptor(int fd, LockMode mode, bool wait);

// An exclusive lock held on an open descriptor, released when dropped.
class FileLock {
 public:
  // Waits as long as another process holds the lock.
  static Result<FileLock> acquire(UniqueFd fd);
  // Takes the lock only when it is free: nullopt (and fd left with the caller) when it is held.
  static Result<std::optional<FileLock>> try_acquire(UniqueFd& fd);

  int fd() const { return fd_.get(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace qor::platform
