#pragma once
// Extraction of a runtime package into a private "extract-XXXXXX" folder of a staging parent:
// the package is checked as its opening checks it, then every payload file is written new at its
// manifest path, read once and its size and digest checked while it is written (the opening's
// messages, as the same package gets them when inspected). Nothing of a failed extraction stays
// on disk; what succeeded holds exactly the signed files, each proved to have its manifest
// record's digest, ready to be linked or moved into place.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/runtime/armored.hpp"
#include "formats/archive/bundle_error.hpp"
#include "platform/fd.hpp"
#include "platform/files/owned_dir.hpp"
#include "platform/files/write_behind.hpp"
#include "formats/archive/entry_stream.hpp"
#include "platform/zip/zip_reader.hpp"

namespace qor::formats {

// The folders extraction makes in a staging parent, each named by its prefix and six random
// characters: a package's payload, a baseline bundle's objects, one baseline runtime's tree.
inline constexpr std::string_view kPackageExtractionPrefix = "extract-";
inline constexpr std::string_view kBaselineExtractionPrefix = "baseline-extract-";
inline constexpr std::string_view kBaselineRuntimePrefix = "baseline-runtime-";
inline constexpr std::array<std::string_view, 3> kExtractionPrefixes = {kPackageExtractionPrefix,
                                                                        kBaselineExtractionPrefix, kBaselineRuntimePrefix};

struct ExtractedRuntimePackage {
  AuthenticatedManifest authenticated;
  std::uint64_t payload_file_count = 0;
  platform::OwnedDir staging;  // removed with its content when dropped
};

Result<ExtractedRuntimePackage> extract_package_payload(const std::filesystem::path& package,
                                                        const std::vector<TrustedPublisher>& trusted,
                                                        const std::filesystem::path& staging_parent);

// The staging parent must be a plain folder; returns it opened.
Result<platform::UniqueFd> check_staging_parent(const std::filesystem::path& path);

// Where one payload file goes: the folder that receives it, its last name, its full path.
struct ExtractionTarget {
  int dir = -1;  // open while the ExtractionParents that gave it lives, until its next call
  std::string name;
  std::filesystem::path path;
};

// The parent folders of payload files below one extraction root, created one level at a time,
// refusing anything but a plain folder in the way. The folders of the last file stay open, so the
// next file in the same folder (manifest order keeps them together) costs no folder work.
class ExtractionParents {
 public:
  ExtractionParents(int root_fd, std::filesystem::path root_path);

  // Creates the parent folders of one payload file and names the file; the file itself is not
  // created here.
  Result<ExtractionTarget> create_extraction_parents(std::string_view payload_path);

 private:
  struct Level {
    std::string name;
    platform::UniqueFd fd;
  };
  int root_fd_;
  std::filesystem::path root_path_;
  std::vector<Level> levels_;  // the folders of the last file, from the root down
};

// Writes an opened entry into a new file at target, never past size bytes, through the streamer;
// verdict judges how the stream ended with the caller's messages. The file is made with the mode
// it ends with (sealed_file_mode; the descriptor writing it stays writable), so that a publication
// taking it needs no change of mode. The file is not flushed here: its disk writes are started
// through behind, and the extraction flushes everything it wrote at once before it hands it over.
Status write_entry_to(EntryStreamer& streamer, platform::WriteBehindQueue& behind, platform::ZipEntryReader& reader,
                      const ExtractionTarget& target, mode_t mode, std::uint64_t size,
                      EntryStreamer::Verdict verdict);

// Flushes what an extraction wrote below root (one syncfs of its file system) before it is
// handed over.
Status flush_extraction(const platform::OwnedDir& root);

// A new folder prefix + six random characters in the staging parent, held by this process while
// the value lives (platform::OwnedDir), so a sweep of abandoned extractions leaves it alone.
Result<platform::OwnedDir> create_staging_dir(int parent_fd, const std::filesystem::path& parent_path,
                                              std::string_view prefix);

}  // namespace qor::formats
