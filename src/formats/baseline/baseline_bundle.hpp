#pragma once
// The baseline bundle (".qorbaseline"): 1 to 16 signed runtimes as receipts plus their payload
// stored once per distinct content object. Opening verifies all of it; extraction checks it the
// same way but reads each object once, hashing it as it writes it; staging builds one tree of hard
// links per runtime.
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/archive/bundle_error.hpp"
#include "formats/archive/entry_stream.hpp"
#include "formats/runtime/armored.hpp"
#include "formats/runtime/package_archive.hpp"
#include "platform/files/owned_dir.hpp"

namespace qor::formats {

inline constexpr std::uint64_t kMaxBaselineEntries = 100049;
// Its entry names are fixed forms of at most 87 bytes ("receipts/<sha256>/publisher.pub").
inline constexpr EntryLimit kBaselineEntryLimit{kMaxBaselineEntries, "baseline",
                                                std::numeric_limits<std::uint64_t>::max(), 96};

struct BaselineObject {
  std::string sha256;
  bool executable = false;
  std::uint64_t size = 0;
  std::uint64_t entry_index = 0;
};

struct OpenedBaseline {
  std::vector<AuthenticatedManifest> authenticated_receipts;  // index order
  std::vector<BaselineObject> unique_objects;                 // object order
};

struct ExtractedBaseline {
  std::vector<AuthenticatedManifest> authenticated_receipts;
  platform::OwnedDir extraction_directory;
};

struct StagedBaselineRuntime {
  AuthenticatedManifest authenticated;
  std::uint64_t payload_file_count = 0;
  platform::OwnedDir runtime_directory;
};

std::array<std::string, 3> baseline_receipt_paths(std::string_view manifest_sha256);
std::string baseline_object_path(std::string_view sha256, bool executable);

Result<OpenedBaseline> open_baseline_bundle(const ArchiveHandle& archive,
                                            const std::vector<TrustedPublisher>& trusted);
Status verify_baseline_object(const ArchiveHandle& archive, const BaselineObject& object);
// The same through a streamer shared by a run of objects: the verdict may wait for the next
// object or the streamer's settle().
Status verify_baseline_object(const ArchiveHandle& archive, const BaselineObject& object,
                              EntryStreamer& streamer);

// From a bundle the caller opened already, read through that descriptor only, never opened again
// by name: a caller that checked the file's digest extracts the bytes it hashed.
Result<ExtractedBaseline> extract_baseline_objects(platform::UniqueFd bundle,
                                                   const std::vector<TrustedPublisher>& trusted,
                                                   const std::filesystem::path& staging_parent);
Result<std::vector<StagedBaselineRuntime>> stage_baseline_runtimes(ExtractedBaseline extracted);

}  // namespace qor::formats
