/*
 * Hashes an open file chunk by chunk and reports progress after each chunk through the caller's
 * callback.
 */
#include "formats/model/model_entry_hash.hpp"

#include <vector>

namespace qor::formats::model_bundle {

InstallProgress no_progress() {
  return [](std::uint64_t, std::uint64_t) -> Status { return {}; };
}

Result<FileDigest> copy_model_entry_hashed(int fd, std::uint64_t& counter, std::uint64_t total,
                                           const InstallProgress& progress) {
  std::vector<std::uint8_t> buffer(kModelHashChunk);
  return sha256_fd(fd, buffer, [&](std::size_t chunk) -> Status {
    // The sum is written back to the caller's counter, so the next file continues from it instead
    // of zero.
    if (__builtin_add_overflow(counter, std::uint64_t{chunk}, &counter)) return fail("progress byte count overflow");
    return progress(counter, total);
  });
}

}  // namespace qor::formats::model_bundle
