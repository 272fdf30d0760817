#pragma once
// The errors of every runtime-store operation: an operating-system failure, shown behind a fixed
// lead, or a finished message (no kind) shown as it is.
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "platform/os_error.hpp"

namespace qor::store {

enum class StoreErrorKind { io };

// An operating-system failure behind the store's lead; its errno stays, and it is the cause.
inline Error store_io(const Error& e) {
  return Error(StoreErrorKind::io, "runtime store I/O failed: " + e.message, e.code).caused_by(e);
}

// How a path appears in messages.
inline std::string shown(const std::filesystem::path& path) { return path.native(); }

// An operating-system failure met at path, which stays its cause. The platform's refusals of
// links, mount points and special files become the storage rules' own messages, so they name the
// path.
Error io_error_at(const Error& e, const std::filesystem::path& path);

}  // namespace qor::store
