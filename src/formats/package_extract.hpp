#pragma once
// Extraction of a verified runtime package into a private "extract-XXXXXX" folder of a staging
// parent: every payload file written new at its manifest path, its size and digest checked again
// while it is written. Nothing of a failed extraction stays on disk.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "formats/armored.hpp"
#include "formats/bundle_error.hpp"
#include "platform/fd.hpp"
#include "platform/owned_dir.hpp"
#include "formats/entry_stream.hpp"
#include "platform/zip_reader.hpp"

namespace qor::formats {

struct ExtractedRuntimePackage {
  AuthenticatedManifest authenticated;
  std::uint64_t payload_file_count = 0;
  platform::OwnedDir staging;  // removed with its content when dropped
};

BundleResult<ExtractedRuntimePackage> extract_package_payload(const std::filesystem::path& package,
                                                              const std::vector<TrustedPublisher>& trusted,
                                                              const std::filesystem::path& staging_parent);

// The staging parent must be a plain folder; returns it opened.
BundleResult<platform::UniqueFd> check_staging_parent(const std::filesystem::path& path);

// Where one payload file goes below an extraction root: its parent folder (created one level at a
// time, refusing anything but a plain folder in the way) and its last name.
struct ExtractionTarget {
  platform::UniqueFd dir;
  std::string name;
  std::filesystem::path path;
};
BundleResult<ExtractionTarget> create_extraction_parents(int root_fd, const std::filesystem::path& root_path,
                                                         std::string_view payload_path);

// Writes an opened entry into a new file at target, never past size bytes, and flushes it. How
// the stream ended tells the caller which of its own messages applies.
BundleResult<StreamedEntry> write_entry_to(platform::ZipEntryReader& reader, const ExtractionTarget& target,
                                           std::uint64_t size, std::span<std::uint8_t> buffer);

// A new folder prefix + six random characters in the staging parent.
BundleResult<platform::OwnedDir> create_staging_dir(int parent_fd, const std::filesystem::path& parent_path,
                                                    std::string_view prefix);

}  // namespace qor::formats
