#pragma once
// Positioned reads and writes for the zip layer: the descriptor's own file offset is never moved,
// interrupted calls are retried and short transfers continued.
#include <cstddef>
#include <cstdint>

namespace qor::platform::zipio {

// Reads up to n bytes at `at`; fewer only where the file ends. -1 (errno set) on failure.
std::int64_t pread_full(int fd, void* buf, std::size_t n, std::uint64_t at);

// Writes all n bytes at `at`; false (errno set) on failure.
bool pwrite_full(int fd, const void* buf, std::size_t n, std::uint64_t at);

}  // namespace qor::platform::zipio
