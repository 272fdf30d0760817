#pragma once
// Hashing a file of a model package or an installed copy with install progress: one 4 MiB buffer
// per call, and one running byte counter shared by every file of an operation.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/result.hpp"
#include "core/sha256.hpp"

namespace qor::formats::model_bundle {

inline constexpr std::size_t kModelHashChunk = 4194304;

// Told (bytes done, bytes total) as an install step advances; an error ends the step with it
// (for example once the user has cancelled).
using InstallProgress = std::function<Status(std::uint64_t done, std::uint64_t total)>;

// A progress callback that accepts every report.
InstallProgress no_progress();

// Reads the descriptor from its offset to its end, hashing every byte and copying nothing. After
// each read the chunk is added to this call's count ("stream byte count overflow") and to the
// shared counter ("progress byte count overflow"), and progress is told (counter, total). Returns
// the digest and this call's count, or the system's text of a failed read.
Result<FileDigest> copy_model_entry_hashed(int fd, std::uint64_t& counter, std::uint64_t total,
                                           const InstallProgress& progress);

}  // namespace qor::formats::model_bundle
