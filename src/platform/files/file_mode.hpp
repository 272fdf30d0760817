#pragma once
// The read-only mark of stored files: no write bit for anyone. Changed through an open
// descriptor, so the file that was checked is the file that changes.
#include <sys/types.h>

#include "platform/os_error.hpp"

namespace qor::platform {

// Takes every write bit away.
Status set_read_only_fd(int fd);

// Sets the permission bits to exactly mode (no umask involved).
Status set_mode_fd(int fd, mode_t mode);

}  // namespace qor::platform
