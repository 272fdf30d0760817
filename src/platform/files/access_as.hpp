#pragma once
// Judging a path by another user's rights: whether that user could open it for reading, decided by
// the kernel exactly as for them, so a privileged service never reads a file on behalf of a
// client that could not read it itself.
#include <filesystem>

#include "platform/os_error.hpp"
#include "platform/socket/peer_credentials.hpp"

namespace qor::platform {

// Opens path for reading (following links, as the user's own open would; without blocking on a
// FIFO) under the user's file-system identity and closes it again: succeeds when the user could
// read it, else the open's error (EACCES, ENOENT, ...). A root service switches the file-system
// user and groups of a short-lived thread of its own, whose identity ends with it; an
// unprivileged one can judge only for its own user (another user is EPERM). Root may read
// anything: a root user passes unchecked.
Status check_readable_as(const std::filesystem::path& path, const PeerCredentials& user);

}  // namespace qor::platform
