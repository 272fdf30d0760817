#pragma once
// Writing a whole buffer to a descriptor, retrying short writes and interrupted calls.
#include "core/bytes.hpp"
#include "core/result.hpp"

namespace qor {

// write_fully's answer when a write accepted nothing (which would otherwise loop forever).
inline constexpr int kWriteNoProgress = -1;

// 0 when every byte was written, kWriteNoProgress, or the errno of the failed write.
int write_fully(int fd, ByteView bytes);

// write_fully as a Status: the system's error text, or "failed to write whole buffer".
Status write_all(int fd, ByteView bytes);

}  // namespace qor
