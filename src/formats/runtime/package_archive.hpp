#pragma once
// The runtime package archive (".qorruntime"): the checks on the input file, on every entry and
// on the control files, and the opening that authenticates the manifest and hashes every payload
// file against it. The baseline bundle reader shares the input, entry and control-file checks.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/archive/bundle_error.hpp"
#include "formats/archive/entry_stream.hpp"
#include "formats/runtime/armored.hpp"
#include "platform/fd.hpp"
#include "platform/zip/zip_reader.hpp"

namespace qor::formats {

inline constexpr std::uint64_t kMaxContainerBytes = 8858370048ULL;
inline constexpr std::uint64_t kMaxPackageEntries = 100003;
inline constexpr std::uint64_t kMaxEntryExpandedBytes = 8589934592ULL;

inline constexpr std::string_view kManifestEntry = "qorruntime/manifest.json";
inline constexpr std::string_view kSignatureEntry = "qorruntime/manifest.sig";
inline constexpr std::string_view kPublisherKeyEntry = "qorruntime/publisher.pub";

// The opened package file and the zip reader's view of its central directory. The file stays
// open, and is the only file read, until the handle is dropped.
struct ArchiveHandle {
  platform::UniqueFd file;
  platform::ZipArchive zip;
};

struct BundleInputLimits {
  std::uint64_t max_container_bytes = kMaxContainerBytes;
};

// How many entries one kind of archive may hold, and the word that names the kind where an
// archive holding more is refused: "<subject> contains too many entries: N"; and what its names
// may take, which bounds its central directory before it is read.
struct EntryLimit {
  std::uint64_t max_entries;
  std::string_view subject;
  std::uint64_t max_name_bytes;
  std::uint64_t max_average_name_bytes;

  platform::ZipLimits zip() const { return {max_entries, max_name_bytes, max_average_name_bytes}; }
};

// Every payload entry is named by a record of the signed manifest, so the names together are no
// longer than the manifest may be, besides the control files and a stray baseline name or two.
inline constexpr EntryLimit kPackageEntryLimit{kMaxPackageEntries, "archive", kMaxManifestBytes + 4096,
                                               kMaxRuntimePathBytes};

Error too_many_entries(const EntryLimit& limit, std::uint64_t count);

// The checks on the input file, then the zip reader over it, which refuses an archive over the
// entry limit from its end records, before it reads the central directory.
Result<ArchiveHandle> check_bundle_input(const std::filesystem::path& path, const EntryLimit& entries,
                                         BundleInputLimits limits = {});

// The same checks on a file the caller opened already (without following a link), so that what
// it read from the descriptor, a digest say, and what the archive reads are one file whatever
// happens to the name meanwhile. The descriptor's offset does not matter: the archive reads by
// position.
Result<ArchiveHandle> check_bundle_input(platform::UniqueFd file, const EntryLimit& entries,
                                         BundleInputLimits limits = {});

Status check_archive_entry(const platform::ZipEntry& entry, std::string_view name);

// The entry names of an archive seen so far, ASCII letters folded to lower case, for the readers'
// duplicate rule. Only a hash of each is kept with its entry's index (an archive may hold some
// hundred thousand names); where a hash repeats, the earlier entry's name is read again from the
// archive, so only a true repeat counts.
class FoldedNames {
 public:
  explicit FoldedNames(const platform::ZipArchive& zip) : zip_(zip) {}
  // False when the folded name equals that of an earlier entry.
  Result<bool> insert(std::string_view name, std::uint64_t index);

 private:
  const platform::ZipArchive& zip_;
  std::unordered_multimap<std::size_t, std::uint64_t> seen_;
};

// The entry's bytes, at most cap; kind ("manifest", "publisher key", "signature") names it.
Result<std::string> read_control_file(const ArchiveHandle& archive, std::uint64_t index,
                                      std::size_t cap, std::string_view kind);

// A zip reader failure as the package readers report it.
Error zip_failure(const Error& e);

struct OpenedRuntimePackage {
  AuthenticatedManifest authenticated;
  std::map<std::string, std::uint64_t> entries;  // every entry name, as stored, with its index
};

Result<OpenedRuntimePackage> open_runtime_package(const ArchiveHandle& archive,
                                                  const std::vector<TrustedPublisher>& trusted);

// The opening but for its payload: every entry, the control files, the signature and the
// inventory are checked, and no payload byte is read. An extraction reads and hashes each payload
// entry once, as it writes it, with the opening's own checks (open_payload_entry, payload_verdict),
// so a package reports the same first failure whether it is inspected or extracted.
Result<OpenedRuntimePackage> authenticate_runtime_package(const ArchiveHandle& archive,
                                                          const std::vector<TrustedPublisher>& trusted);

// The payload entry at index opened for reading; its declared size must be the record's
// ("payload size mismatch for <path>").
Result<platform::ZipEntryReader> open_payload_entry(const ArchiveHandle& archive, std::uint64_t index,
                                                    const FileRecord& record);

// The opening's verdict on a payload entry read to its end: "payload size mismatch for " when it
// ran on, "truncated payload: " when it ended early, "payload hash mismatch for " for another
// digest, the path following.
EntryStreamer::Verdict payload_verdict(const FileRecord& record);

Result<AuthenticatedManifest> inspect_runtime_package(const std::filesystem::path& path,
                                                      const std::vector<TrustedPublisher>& trusted,
                                                      BundleInputLimits limits = {});

}  // namespace qor::formats
