/*
 * Opens a runtime package in stages, each relying on the one before. The input file is checked and
 * its zip directory opened, then the entries are checked for name and size, the control files are
 * read and the signature is verified, and the archive's payload names are compared with the
 * manifest's file list. ArchiveHandle carries the descriptor and the zip reader through these
 * stages, and the entries map leads from a recorded path to its index in the archive.
 * Authentication stops before the payload; the full opening then streams and hashes each recorded
 * file.
 */
#include "formats/runtime/package_archive.hpp"

#include <fcntl.h>

#include <limits>
#include <set>

#include "core/text.hpp"
#include "formats/archive/entry_rule.hpp"
#include "formats/archive/entry_stream.hpp"
#include "formats/baseline/baseline_names.hpp"
#include "platform/files/file_info.hpp"

namespace qor::formats {
namespace {

using platform::FileKind;
using platform::ZipErrorKind;

// Used twice: entries expanding to at most 1 MiB skip the ratio test, and the same amount is added
// to the bound for larger ones.
constexpr std::uint64_t kRatioFreeBytes = 1048576;

// The largest expanded size allowed for a compressed size: 200 times as much plus 1 MiB. For 10000
// compressed bytes that is 2000000 + 1048576 = 3048576.
std::uint64_t saturating_ratio_bound(std::uint64_t compressed) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The limit is solved for the input, so the test itself cannot overflow. Without it a huge
  // compressed size would wrap round to a small bound.
  if (compressed > (max - kRatioFreeBytes) / 200) return max;
  return compressed * 200 + kRatioFreeBytes;
}

// An exact, case-sensitive match; these names lie outside payload/ and would fail
// validate_runtime_path.
bool is_control_name(std::string_view name) {
  return name == kManifestEntry || name == kSignatureEntry || name == kPublisherKeyEntry;
}

}  // namespace

// Keeps a failure to read the file apart from a fault in the archive's contents, so callers can
// tell the two kinds of error apart.
Error zip_failure(const Error& e) {
  return e.is(ZipErrorKind::io) ? bundle_io(e.message) : bundle_zip(e.message);
}

Error too_many_entries(const EntryLimit& limit, std::uint64_t count) {
  return Error(std::string(limit.subject) + " contains too many entries: " + std::to_string(count));
}

namespace {

// The first look at the input, before anything is read from it.
Status check_input_kind(const platform::FileInfo& input) {
  // A mount point is refused in the same words as a symbolic link.
  if (input.kind == FileKind::symlink || input.mount_point) return fail("bundle input cannot be a symbolic link");
  if (input.kind == FileKind::directory) return fail("bundle input must be a regular file");
  if (input.kind == FileKind::special) return fail("bundle input cannot be a Windows reparse point");
  if (input.sparse) return fail("bundle input cannot be a Windows sparse file");
  return {};
}

// The second look, at the file actually opened, then the zip reader over it.
Result<ArchiveHandle> open_checked_input(platform::UniqueFd fd, const platform::FileInfo& opened,
                                         const EntryLimit& entries, BundleInputLimits limits) {
  // Between the first look and the open, the name may have come to mean another file, so the kind
  // is tested again on the descriptor.
  if (opened.kind == FileKind::directory || opened.kind == FileKind::symlink || opened.mount_point)
    return fail("bundle input must be a regular file");
  if (opened.kind == FileKind::special) return fail("opened bundle cannot be a Windows reparse point");
  if (opened.sparse) return fail("opened bundle cannot be a Windows sparse file");
  // Inclusive: a file of exactly the maximum size passes.
  if (opened.size > limits.max_container_bytes)
    return fail("bundle exceeds the " + std::to_string(limits.max_container_bytes) + "-byte container limit");

  platform::ZipRefusal refusal;
  auto zip = platform::ZipArchive::open(fd.get(), entries.zip(), refusal);
  // Must come before the general case below, which would lose the entry count that the refusal
  // carries.
  if (!zip && zip.error().is(ZipErrorKind::too_many_entries)) return fail(too_many_entries(entries, refusal.entries));
  if (!zip) return fail(zip_failure(zip.error()));
  // The reader was opened on this descriptor, so the two move into the handle together and the
  // file stays open as long as the reader is used.
  return ArchiveHandle{std::move(fd), std::move(zip).value()};
}

}  // namespace

Result<ArchiveHandle> check_bundle_input(const std::filesystem::path& path, const EntryLimit& entries,
                                         BundleInputLimits limits) {
  auto before = platform::stat_path(path);
  if (!before) return fail(bundle_io(before.error().message));
  QOR_CHECK(check_input_kind(*before));

  // O_NOFOLLOW makes the open fail if the last part of the path has become a symbolic link.
  // O_NONBLOCK keeps it from waiting on a FIFO that has no writer, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(bundle_io(platform::last_os_error().message));
  // The second look examines the file that was actually opened.
  auto opened = platform::stat_fd(fd.get());
  if (!opened) return fail(bundle_io(opened.error().message));
  return open_checked_input(std::move(fd), *opened, entries, limits);
}

Result<ArchiveHandle> check_bundle_input(platform::UniqueFd file, const EntryLimit& entries,
                                         BundleInputLimits limits) {
  auto opened = platform::stat_fd(file.get());
  if (!opened) return fail(bundle_io(opened.error().message));
  // Both looks see the same file here, so a refusal reads as it would for a named input.
  QOR_CHECK(check_input_kind(*opened));
  return open_checked_input(std::move(file), *opened, entries, limits);
}

// Works from the entry's metadata alone, without decompressing anything. The sizes are therefore
// the declared ones, and the reading code still has to hold the data to them.
Status check_archive_entry(const platform::ZipEntry& entry, std::string_view name) {
  const std::string n(name);
  if (const auto fault = entry_fault(entry, name)) return fail(entry_fault_text(*fault, name));
  // Control files and baseline names are exempt because the path rule accepts nothing outside
  // payload/.
  if (!is_control_name(name) && !is_baseline_entry_name(name)) {
    if (auto valid = validate_runtime_path(name); !valid) return fail(valid.error());
  }
  if (entry.size > kMaxEntryExpandedBytes) return fail("archive entry exceeds expanded-size limit: " + n);
  // An entry of 500000 bytes is not held to any ratio. One with 10000 compressed bytes may expand
  // to 3048576 bytes and no further.
  if (entry.size > kRatioFreeBytes &&
      (entry.compressed_size == 0 || entry.size > saturating_ratio_bound(entry.compressed_size)))
    return fail("archive entry exceeds compression-ratio limit: " + n);
  return {};
}

// The index must belong to the same archive that zip_ refers to, since the earlier name is read
// back through it. True means the name was new and is now recorded, false means a repeat, and an
// error means an earlier entry could not be read.
Result<bool> FoldedNames::insert(std::string_view name, std::uint64_t index) {
  const std::string folded = ascii_lowercase(name);
  const std::size_t hash = std::hash<std::string>{}(folded);
  const auto [first, last] = seen_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    auto earlier = zip_.entry(it->second);
    if (!earlier) return fail(zip_failure(earlier.error()));
    // Different names can share a hash, so the folded names decide. Both are then kept under the
    // same hash, which is why the container is a multimap.
    if (ascii_lowercase(earlier->name) == folded) return false;
  }
  seen_.emplace(hash, index);
  return true;
}

Result<std::string> read_control_file(const ArchiveHandle& archive, std::uint64_t index, std::size_t cap,
                                      std::string_view kind) {
  auto reader = archive.zip.open_entry(index);
  if (!reader) return fail(zip_failure(reader.error()));
  const std::string too_large = std::string(kind) + " control file exceeds " + std::to_string(cap) + " bytes";
  // The declared size is refused before any data is read; read_all then applies the same cap to
  // the data itself.
  if (reader->entry().size > cap) return fail(too_large);
  auto bytes = reader->read_all(cap);
  if (!bytes) {
    // Data going on past the declared size is more than cap bytes only when the declared size
    // is the cap itself; below it, it is a damaged entry like any other read failure.
    if (bytes.error().is(ZipErrorKind::too_large) && reader->entry().size >= cap) return fail(too_large);
    return fail(bundle_io(bytes.error().message));
  }
  return std::move(bytes).value();
}

Result<platform::ZipEntryReader> open_payload_entry(const ArchiveHandle& archive, std::uint64_t index,
                                                    const FileRecord& record) {
  auto reader = archive.zip.open_entry(index);
  if (!reader) return fail(zip_failure(reader.error()));
  // Compared before reading, so a wrong declared size costs no decompression.
  if (reader->entry().size != record.size) return fail("payload size mismatch for " + record.path);
  return std::move(reader).value();
}

// The three texts are told apart by position: data that runs on, data that ends early, and a
// different digest.
EntryStreamer::Verdict payload_verdict(const FileRecord& record) {
  return EntryStreamer::exact_entry(record.size, record.sha256, record.path,
                                    {"payload size mismatch for ", "truncated payload: ", "payload hash mismatch for "});
}

Result<OpenedRuntimePackage> authenticate_runtime_package(const ArchiveHandle& archive,
                                                          const std::vector<TrustedPublisher>& trusted) {
  const std::uint64_t count = archive.zip.entry_count();
  // The handle may have been opened under another EntryLimit, so the package's own limit is
  // applied here again.
  if (count > kPackageEntryLimit.max_entries) return fail(too_many_entries(kPackageEntryLimit, count));

  OpenedRuntimePackage out;
  FoldedNames lowered(archive.zip);
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = archive.zip.entry(i);
    if (!entry) return fail(zip_failure(entry.error()));
    auto reader = archive.zip.open_entry(i);  // refuses encryption, other methods, a foreign local header
    if (!reader) return fail(zip_failure(reader.error()));
    QOR_CHECK(check_archive_entry(*entry, entry->name));
    QOR_TRY(const bool fresh, lowered.insert(entry->name, i));
    if (!fresh) return fail("duplicate case-insensitive archive path: " + entry->name);
    // Stored with its original case, because manifest paths are looked up exactly. The folded
    // check above has already ruled out a repeat.
    out.entries.emplace(entry->name, i);
  }

  auto index_of = [&](std::string_view name) { return out.entries.find(std::string(name)); };
  for (auto name : {kManifestEntry, kSignatureEntry, kPublisherKeyEntry})
    if (index_of(name) == out.entries.end()) return fail("missing required control file: " + std::string(name));

  // The loop above found the three control entries, so these lookups can be dereferenced.
  QOR_TRY(auto manifest, read_control_file(archive, index_of(kManifestEntry)->second, kMaxManifestBytes, "manifest"));
  QOR_TRY(auto key, read_control_file(archive, index_of(kPublisherKeyEntry)->second, kMaxControlFileBytes, "publisher key"));
  QOR_TRY(auto signature, read_control_file(archive, index_of(kSignatureEntry)->second, kMaxControlFileBytes, "signature"));
  // Nothing from the manifest is used before this succeeds; the inventory check below works on the
  // authenticated copy.
  QOR_TRY(out.authenticated, verify_manifest_signature(manifest, signature, key, trusted));

  const auto& files = out.authenticated.manifest.files;
  std::size_t missing = 0, payload_entries = 0;
  for (const auto& f : files)
    if (!out.entries.contains(f.path)) ++missing;
  for (const auto& [name, index] : out.entries)
    if (name.starts_with("payload/")) ++payload_entries;
  // Recorded files that are present are taken off the payload entries. With 5 files of which 1 is
  // missing, and 6 payload entries, extra is 6 - (5 - 1) = 2. The unsigned subtraction relies on
  // recorded paths being distinct and under payload/, as RuntimeManifest::validate requires.
  std::size_t extra = payload_entries - (files.size() - missing);
  if (missing != 0 || extra != 0)
    return fail("payload inventory mismatch: " + std::to_string(missing) + " missing, " +
                std::to_string(extra) + " extra");
  return out;
}

// Reads the payload in manifest order, not archive order, so the order of entries in the zip does
// not affect which file is checked first.
Result<OpenedRuntimePackage> open_runtime_package(const ArchiveHandle& archive,
                                                  const std::vector<TrustedPublisher>& trusted) {
  QOR_TRY(OpenedRuntimePackage out, authenticate_runtime_package(archive, trusted));
  EntryStreamer streamer;
  for (const auto& f : out.authenticated.manifest.files) {
    // The inventory check found each recorded path in the map, so at() does not throw here.
    auto reader = open_payload_entry(archive, out.entries.at(f.path), f);
    // The streamer may still owe a verdict on an earlier entry, so the failure is handed to it
    // instead of being returned directly.
    if (!reader) return streamer.fail_after_pending(std::move(reader).error());
    QOR_CHECK(streamer.stream(*reader, {}, payload_verdict(f)));
  }
  // Must come before the result is returned, so that outstanding verdicts are collected and a late
  // mismatch still fails the opening.
  QOR_CHECK(streamer.settle());
  return out;
}

Result<AuthenticatedManifest> inspect_runtime_package(const std::filesystem::path& path,
                                                      const std::vector<TrustedPublisher>& trusted,
                                                      BundleInputLimits limits) {
  QOR_TRY(ArchiveHandle archive, check_bundle_input(path, kPackageEntryLimit, limits));
  QOR_TRY(OpenedRuntimePackage opened, open_runtime_package(archive, trusted));
  // The entry indexes mean nothing without the archive, which is dropped on return, so the
  // authenticated manifest alone is moved out.
  return std::move(opened.authenticated);
}

}  // namespace qor::formats
