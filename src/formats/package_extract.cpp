/*
 * Unpacks the payload of a signed package into a new staging folder and checks each file against
 * its manifest record. extract_package_payload opens the staging parent, then the archive and its
 * manifest, and creates the folder only after those succeed. For each record, extract_one makes
 * the parent folders, streams the entry to disk and compares size and digest. Folders and files
 * are made relative to open directory descriptors, and the result is filled in only after the last
 * file has passed.
 */
#include "formats/package_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/sha256.hpp"
#include "formats/entry_stream.hpp"
#include "formats/package_archive.hpp"
#include "platform/dirs.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"

namespace qor::formats {
namespace {

BundleError io(const platform::OsError& e) { return BundleError::io(e.message()); }

}  // namespace

BundleResult<platform::UniqueFd> check_staging_parent(const std::filesystem::path& path) {
  auto info = platform::stat_path(path);
  if (!info) return fail(io(info.error()));
  if (!info->is_directory() || info->redirected())
    return bundle_fail("extraction staging parent must be a regular directory");
  // The path may have changed since the stat, so the open refuses a link by itself. Later steps
  // use the descriptor returned here.
  auto fd = platform::open_dir_nofollow(path);
  if (!fd) {
    if (fd.error().unsafe()) return bundle_fail("extraction staging parent must be a regular directory");
    return fail(io(fd.error()));
  }
  return std::move(fd).value();
}

BundleResult<platform::OwnedDir> create_staging_dir(int parent_fd, const std::filesystem::path& parent_path,
                                                    std::string_view prefix) {
  auto dir = platform::OwnedDir::create(parent_fd, parent_path, prefix);
  if (!dir) {
    if (dir.error().exists()) return fail(BundleError::io("too many temporary files exist"));
    return fail(io(dir.error()));
  }
  return std::move(dir).value();
}

BundleResult<ExtractionTarget> create_extraction_parents(int root_fd, const std::filesystem::path& root_path,
                                                         std::string_view payload_path) {
  ExtractionTarget out;
  out.path = root_path;
  // Works on a duplicate, so that closing it while walking down leaves the caller's root_fd open.
  // The CLOEXEC form keeps it from leaking into a program started by exec.
  platform::UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return fail(io(platform::OsError::last()));
  std::size_t start = 0;
  // For "payload/model/a.bin" the loop enters "payload", then "model", and at the last part
  // returns the descriptor of "model" with the name "a.bin". The file itself is not created here.
  // A path without a slash returns the root folder.
  while (true) {
    std::size_t slash = payload_path.find('/', start);
    std::string component(payload_path.substr(start, slash == std::string_view::npos ? payload_path.npos : slash - start));
    out.path /= component;
    if (slash == std::string_view::npos) {
      out.dir = std::move(current);
      out.name = std::move(component);
      return out;
    }
    if (::mkdirat(current.get(), component.c_str(), 0700) != 0) {
      // EEXIST is the normal case for the second file of a folder, so it is an error only if the
      // existing entry is not a plain directory.
      if (errno != EEXIST) return fail(io(platform::OsError::last()));
      auto info = platform::stat_at(current.get(), component);
      if (!info) return fail(io(info.error()));
      if (!info->is_directory() || info->redirected())
        return bundle_fail("unsafe extraction directory collision: " + out.path.string());
    }
    // Opened through the parent's descriptor even when mkdirat has just made it, since the entry
    // could have been replaced in between.
    auto next = platform::open_dir_at(current.get(), component);
    if (!next) {
      if (next.error().unsafe() || next.error().code == ENOTDIR)
        return bundle_fail("unsafe extraction directory collision: " + out.path.string());
      return fail(io(next.error()));
    }
    current = std::move(next).value();
    start = slash + 1;
  }
}

BundleResult<StreamedEntry> write_entry_to(platform::ZipEntryReader& reader, const ExtractionTarget& target,
                                           std::uint64_t size, std::span<std::uint8_t> buffer) {
  auto file = platform::create_new_at(target.dir.get(), target.name, 0600);
  if (!file) return fail(io(file.error()));
  std::uint64_t written = 0;
  // The sink can only stop the stream by failing, so this flag tells an oversized entry apart from
  // a real error.
  bool expanded = false;
  auto sink = [&](ByteView chunk) -> BundleResult<void> {
    // With a size of 10 and 8 bytes written, a chunk of 4 would reach 12 and stops the stream at
    // 8. Reaching exactly 10 is accepted.
    if (written + chunk.size() > size) {
      expanded = true;  // that chunk is never written
      return fail(BundleError{});
    }
    if (auto s = write_all(file->get(), chunk); !s) return fail(BundleError::io(s.error().message));
    written += chunk.size();
    return {};
  };
  auto streamed = stream_entry(reader, buffer, sink);
  // Must stand before the test of streamed, or the sink's blank error would reach the caller.
  if (expanded) return StreamedEntry{StreamEnd::expanded, written, {}};
  if (!streamed) return streamed;
  // A stream that ended as truncated may also get this far; extract_one judges it by its end,
  // total and digest.
  if (auto s = platform::sync_fd(file->get()); !s) return fail(io(s.error()));
  return streamed;
}

namespace {

BundleResult<void> extract_one(const ArchiveHandle& archive, std::uint64_t index, const FileRecord& record,
                               const platform::OwnedDir& root, std::vector<std::uint8_t>& buffer) {
  auto reader = archive.zip.open_entry(index);
  if (!reader) return fail(zip_failure(reader.error()));
  QOR_TRY(ExtractionTarget target, create_extraction_parents(root.fd(), root.path(), record.path));
  QOR_TRY(StreamedEntry streamed, write_entry_to(*reader, target, record.size, buffer));
  // Tested first because such a result carries a total no larger than the record's size and no
  // digest, so the checks below would report it wrongly.
  if (streamed.end == StreamEnd::expanded)
    return bundle_fail("payload expanded beyond its signed size: " + record.path);
  if (streamed.end == StreamEnd::truncated || streamed.total != record.size)
    return bundle_fail("extracted payload is truncated: " + record.path);
  if (streamed.sha256 != record.sha256) return bundle_fail("extracted payload hash mismatch: " + record.path);
  return {};
}

}  // namespace

BundleResult<ExtractedRuntimePackage> extract_package_payload(const std::filesystem::path& package,
                                                              const std::vector<TrustedPublisher>& trusted,
                                                              const std::filesystem::path& staging_parent) {
  QOR_TRY(platform::UniqueFd parent, check_staging_parent(staging_parent));
  QOR_TRY(ArchiveHandle archive, check_bundle_input(package, kPackageEntryLimit));
  QOR_TRY(OpenedRuntimePackage opened, open_runtime_package(archive, trusted));
  QOR_TRY(platform::OwnedDir root, create_staging_dir(parent.get(), staging_parent, "extract-"));
  // One buffer serves all entries in turn, which keeps memory use independent of the number and
  // size of files.
  std::vector<std::uint8_t> buffer(kEntryChunk);
  for (const auto& record : opened.authenticated.manifest.files)
    QOR_CHECK(extract_one(archive, opened.entries.at(record.path), record, root, buffer));
  ExtractedRuntimePackage out;
  // The count has to be taken before the next line moves the manifest away.
  out.payload_file_count = opened.authenticated.manifest.files.size();
  out.authenticated = std::move(opened.authenticated);
  out.staging = std::move(root);
  return out;
}

}  // namespace qor::formats
