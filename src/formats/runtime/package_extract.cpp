/*
 * Turns a runtime package archive into a freshly made folder of files below a staging parent. The
 * parent is checked and the package authenticated before that folder is created, so a refused
 * package leaves no extraction folder behind. The manifest's records are then written one after
 * another through one shared streamer and write-behind queue, with folder descriptors kept from
 * file to file. The streamer has to be settled before the flush, and the flush has to succeed
 * before the result is returned.
 */
#include "formats/runtime/package_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/sha256.hpp"
#include "formats/archive/entry_stream.hpp"
#include "formats/runtime/package_archive.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"
#include "platform/files/write_behind.hpp"
#include "platform/step_hook.hpp"

namespace qor::formats {
namespace {

// Keeps only the message of a platform error, so tests on its kind, such as exists(), unsafe() or
// ENOTDIR, must run before this conversion.
Error io(const Error& e) { return bundle_io(e.message); }

}  // namespace

Result<platform::UniqueFd> check_staging_parent(const std::filesystem::path& path) {
  auto info = platform::stat_path(path);
  if (!info) return fail(io(info.error()));
  if (!info->is_directory() || info->redirected())
    return fail("extraction staging parent must be a regular directory");
  // The path can change between the stat and this open, so an unsafe result here gets the same
  // message as the check above.
  auto fd = platform::open_dir_nofollow(path);
  if (!fd) {
    if (platform::unsafe(fd.error())) return fail("extraction staging parent must be a regular directory");
    return fail(io(fd.error()));
  }
  return std::move(fd).value();
}

Result<platform::OwnedDir> create_staging_dir(int parent_fd, const std::filesystem::path& parent_path,
                                              std::string_view prefix) {
  auto dir = platform::OwnedDir::create(parent_fd, parent_path, prefix);
  if (!dir) {
    if (dir.error().exists()) return fail(bundle_io("too many temporary files exist"));
    return fail(io(dir.error()));
  }
  return std::move(dir).value();
}

ExtractionParents::ExtractionParents(int root_fd, std::filesystem::path root_path)
    : root_fd_(root_fd), root_path_(std::move(root_path)) {}

Result<ExtractionTarget> ExtractionParents::create_extraction_parents(std::string_view payload_path) {
  // The folder names of the path; its last component is the file's.
  std::vector<std::string_view> folders;
  std::size_t start = 0;
  // For "a/b/c.bin" this collects a and b and leaves start at 4, where the file name begins; a
  // path without a slash leaves folders empty and start at 0.
  for (std::size_t slash; (slash = payload_path.find('/', start)) != std::string_view::npos; start = slash + 1)
    folders.push_back(payload_path.substr(start, slash - start));

  ExtractionTarget out;
  out.path = root_path_;
  std::size_t kept = 0;
  // Reuses the open folders this path shares with the previous one: after "a/b/x", the path
  // "a/c/y" keeps a, and only c is made and opened.
  while (kept < levels_.size() && kept < folders.size() && levels_[kept].name == folders[kept]) {
    out.path /= folders[kept];
    ++kept;
  }
  // Dropping the other levels closes their descriptors, which is why the dir of an earlier target
  // must not be used after this call.
  levels_.resize(kept);
  for (std::size_t i = kept; i < folders.size(); ++i) {
    const std::string component(folders[i]);
    out.path /= component;
    const int current = levels_.empty() ? root_fd_ : levels_.back().fd.get();
    if (::mkdirat(current, component.c_str(), 0700) != 0) {
      // A folder that exists is normal when the records return to one left earlier, so EEXIST
      // leads to a check of what is there.
      if (errno != EEXIST) return fail(io(platform::last_os_error()));
      auto info = platform::stat_at(current, component);
      if (!info) return fail(io(info.error()));
      if (!info->is_directory() || info->redirected())
        return fail("unsafe extraction directory collision: " + out.path.string());
    }
    auto next = platform::open_dir_at(current, component);
    if (!next) {
      if (platform::unsafe(next.error()) || next.error().code == ENOTDIR)
        return fail("unsafe extraction directory collision: " + out.path.string());
      return fail(io(next.error()));
    }
    levels_.push_back({component, std::move(next).value()});
  }
  out.name = std::string(payload_path.substr(start));
  out.path /= out.name;
  // Borrowed from levels_, or the root itself for a file without folders; the caller must not
  // close it.
  out.dir = levels_.empty() ? root_fd_ : levels_.back().fd.get();
  return out;
}

Status write_entry_to(EntryStreamer& streamer, platform::WriteBehindQueue& behind_queue, platform::ZipEntryReader& reader,
                      const ExtractionTarget& target, mode_t mode, std::uint64_t size,
                      EntryStreamer::Verdict verdict) {
  auto file = platform::create_new_at(target.dir, target.name, mode);
  if (!file) return streamer.fail_after_pending(io(file.error()));
  std::uint64_t written = 0;
  platform::WriteBehind behind(behind_queue, file->get());
  auto sink = [&](ByteView chunk) -> Result<bool> {
    // Tested before writing: with size 10 and 8 bytes written, a chunk of 3 is refused and one of
    // 2 accepted. A stream that ends short is not noticed here and is left to the verdict.
    if (written + chunk.size() > size) return false;  // that chunk is never written
    if (auto s = write_all(file->get(), chunk); !s) return fail(bundle_io(s.error().message));
    written += chunk.size();
    behind.wrote(chunk.size());
    return true;
  };
  QOR_CHECK(streamer.stream(reader, sink, std::move(verdict)));
  behind.finish();
  return {};
}

Status flush_extraction(const platform::OwnedDir& root) {
  if (auto s = platform::sync_filesystem(root.fd()); !s) return fail(io(s.error()));
  return {};
}

namespace {

// The target is used at once, before the next record's call can close the folder its dir refers
// to.
Status extract_one(const ArchiveHandle& archive, std::uint64_t index, const FileRecord& record,
                   ExtractionParents& parents, EntryStreamer& streamer, platform::WriteBehindQueue& behind) {
  auto reader = open_payload_entry(archive, index, record);
  if (!reader) return streamer.fail_after_pending(std::move(reader).error());
  auto target = parents.create_extraction_parents(record.path);
  if (!target) return streamer.fail_after_pending(std::move(target).error());
  return write_entry_to(streamer, behind, *reader, *target, sealed_file_mode(record.executable), record.size,
                        payload_verdict(record));
}

}  // namespace

Result<ExtractedRuntimePackage> extract_package_payload(const std::filesystem::path& package,
                                                        const std::vector<TrustedPublisher>& trusted,
                                                        const std::filesystem::path& staging_parent) {
  QOR_TRY(platform::UniqueFd parent, check_staging_parent(staging_parent));
  QOR_TRY(ArchiveHandle archive, check_bundle_input(package, kPackageEntryLimit));
  // The payload is read once, here: the digest proved while each file is written is the one
  // checked against the signed manifest.
  QOR_TRY(OpenedRuntimePackage opened, authenticate_runtime_package(archive, trusted));
  // Owned from here on, so an early return below drops the folder with whatever was written into
  // it.
  QOR_TRY(platform::OwnedDir root, create_staging_dir(parent.get(), staging_parent, kPackageExtractionPrefix));
  platform::step_reached("extract.created");
  ExtractionParents parents(root.fd(), root.path());
  {
    platform::WriteBehindQueue behind;
    EntryStreamer streamer;
    for (const auto& record : opened.authenticated.manifest.files)
      QOR_CHECK(extract_one(archive, opened.entries.at(record.path), record, parents, streamer, behind));
    // Has to come before the flush: a failure reported only at settling must still end the
    // extraction.
    QOR_CHECK(streamer.settle());
  }
  // Every file is complete; one flush makes them all durable before they are handed over.
  QOR_CHECK(flush_extraction(root));
  platform::step_reached("extract.written");
  ExtractedRuntimePackage out;
  // Counted before the manifest is moved away on the next line.
  out.payload_file_count = opened.authenticated.manifest.files.size();
  out.authenticated = std::move(opened.authenticated);
  out.staging = std::move(root);
  return out;
}

}  // namespace qor::formats
