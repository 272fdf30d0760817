#include "app/models/payload_extract.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <vector>

#include "app/models/install_messages.hpp"
#include "app/models/install_paths.hpp"
#include "app/models/reuse_source.hpp"
#include "core/sha256.hpp"
#include "formats/archive/entry_stream.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"
#include "platform/files/write_behind.hpp"

namespace qor::app::models {
namespace {

namespace fs = std::filesystem;
using formats::model_bundle::FileRecord;
using formats::model_bundle::kModelHashChunk;
using formats::EntryStreamer;
using formats::model_bundle::ModelArchive;

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

std::string verification_failed(std::string_view path) {
  return "Extracted file failed verification: " + std::string(path);
}

// The staging folder from its creation on: removed with everything in it when dropped, unless the
// extraction finished. Folders below it are created one level at a time and opened once.
class Staging {
 public:
  Staging(platform::UniqueFd parent, std::string name, platform::UniqueFd dir)
      : parent_(std::move(parent)), name_(std::move(name)), dir_(std::move(dir)) {}
  Staging(Staging&&) = default;
  ~Staging() {
    if (dir_ && !keep_) (void)platform::remove_tree_at(parent_.get(), name_);
  }

  void keep() { keep_ = true; }

  Result<int> folder(std::string_view rel) {
    if (rel.empty()) return dir_.get();
    auto it = folders_.find(rel);
    if (it == folders_.end()) {
      auto made = platform::make_dirs(dir_.get(), fs::path(rel), kFolderMode);
      if (!made) return fail(made.error());
      it = folders_.emplace(std::string(rel), std::move(made).value()).first;
    }
    return it->second.get();
  }

 private:
  platform::UniqueFd parent_;
  std::string name_;
  platform::UniqueFd dir_;
  std::map<std::string, platform::UniqueFd, std::less<>> folders_;
  bool keep_ = false;
};

// Creates the staging folder, which must not exist, in its parent (made with its own missing parents).
Result<Staging> create_staging(const fs::path& staging) {
  const std::string refused = "refusing to extract over existing path " + staging.string();
  auto parent = platform::open_parent_creating(staging);
  if (!parent) return fail(parent.error());
  const std::string name = parent->name;
  bool created = false;
  auto dir = platform::make_dir_at(parent->fd.get(), name, kFolderMode, &created);
  if (!created) {
    // Something took the name since it was looked at.
    if (dir || dir.error().exists() || platform::unsafe(dir.error()) || dir.error().code == ENOTDIR) return fail(refused);
    return fail(dir.error());
  }
  if (!dir) {
    (void)platform::remove_empty_dir_at(parent->fd.get(), name);
    return fail(dir.error());
  }
  return Staging(std::move(parent->fd), name, std::move(dir).value());
}

struct Counters {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  const InstallProgress& progress;

  Status advance(std::uint64_t bytes) {
    if (__builtin_add_overflow(done, bytes, &done)) return fail("progress byte count overflow");
    return progress(done, total);
  }
};

// The package file, opened without following a link, as an archive.
Result<ModelArchive> open_package(const fs::path& path) {
  auto parent = platform::open_parent(path);
  if (!parent) return fail(parent.error());
  auto file = platform::open_regular_at(parent->fd.get(), parent->name);
  if (!file) return fail(file.error());
  return formats::model_bundle::read_model_archive(std::move(file->fd));
}

// Links the reuse candidate for record into the target folder when it is the declared file; false
// when it is not (the file is then extracted).
Result<bool> link_identical(ReuseSource& source, const FileRecord& record, std::string_view rel, int target_dir,
                            std::string_view target_name, std::vector<std::uint8_t>& buffer) {
  QOR_TRY(auto candidate, source.candidate(rel, record.size));
  if (!candidate) return false;
  if (buffer.empty()) buffer.resize(kModelHashChunk);
  QOR_TRY(FileDigest digest, sha256_fd(candidate->fd.get(), buffer));
  if (digest.byte_count != record.size || digest.hex() != record.sha256) return false;
  auto linked = source.link_candidate(rel, *candidate, target_dir, target_name);
  if (!linked) return fail(could_not_reuse(source.path_of(rel), linked.error().message));
  return *linked;
}

constexpr std::string_view kFailedVerification = "Extracted file failed verification: ";

// A read that failed on the file system is its own text; an entry whose data is not what its
// record declares (damaged, of another CRC-32, behind a foreign local header) fails verification.
Error read_failure(const Error& e, const platform::ZipEntry& entry) {
  if (e.is(platform::ZipErrorKind::io)) return Error(e.message);
  return Error(verification_failed(entry.name));
}

// Streams the entry into a new file at target, never reading more than the signed size and one
// byte. The streamer's helper thread hashes what was written while the next bytes are read, CRC-
// checked and written; the verdict on the digest may come after later files have started.
Status extract_entry(const ModelArchive& archive, const FileRecord& record, std::string_view rel, int target_dir,
                     std::string_view target_name, EntryStreamer& streamer, platform::WriteBehindQueue& behind_queue,
                     Counters& counters) {
  const std::optional<std::uint64_t> index = archive.find(record.path);
  if (!index) return streamer.fail_after_pending(Error(declared_file_absent(record.path)));
  auto reader = archive.zip().open_entry(*index);
  if (!reader) return streamer.fail_after_pending(Error("invalid ZIP64 bundle: " + reader.error().message));
  auto file = platform::create_new_at(target_dir, target_name, kFileMode);
  if (!file) return streamer.fail_after_pending(Error(could_not_write(rel, file.error().message)));
  std::uint64_t written = 0;
  platform::WriteBehind behind(behind_queue, file->get());
  auto sink = [&](ByteView chunk) -> Result<bool> {
    if (chunk.size() > record.size - written) return false;
    if (auto w = platform::write_all(file->get(), as_text(chunk)); !w) return fail(w.error().message);
    written += chunk.size();
    behind.wrote(chunk.size());
    QOR_CHECK(counters.advance(chunk.size()));
    return true;
  };
  QOR_CHECK(streamer.stream(*reader, sink,
                            EntryStreamer::exact_entry(record.size, record.sha256, record.path,
                                                       {kFailedVerification, kFailedVerification, kFailedVerification})));
  behind.finish();
  return {};
}

}  // namespace

Status extract_verified_payload(const fs::path& package_path, const InspectedModelPackage& package,
                                const fs::path& staging, const std::optional<fs::path>& reuse_source,
                                const InstallProgress& progress) {
  const auto& manifest = package.manifest;
  if (!package.publisher_trusted) return fail("publisher " + manifest.publisher_key_id + " is not trusted");
  // Anything at the name counts, a dangling link included.
  if (platform::stat_path(staging)) return fail("refusing to extract over existing path " + staging.string());
  Counters counters{0, 0, progress};
  for (const FileRecord& record : manifest.files) {
    if (__builtin_add_overflow(counters.total, record.size, &counters.total)) {
      return fail("Bundle inventory size overflow");
    }
  }
  QOR_CHECK(progress(0, counters.total));

  QOR_TRY(Staging folder, create_staging(staging));
  QOR_TRY(ModelArchive archive, open_package(package_path));
  ReuseSource source = ReuseSource::open(reuse_source);
  std::vector<std::uint8_t> buffer;  // for hashing reuse candidates
  platform::WriteBehindQueue behind;
  EntryStreamer streamer(read_failure);
  // Every failure waits for the verdicts on the files before it: the first file that fails is
  // the one reported.
  auto failure = [&](Error e) -> Status { return streamer.fail_after_pending(std::move(e)); };
  for (const FileRecord& record : manifest.files) {
    const auto rel = install_relative_path(record.path);
    if (!rel) return failure(Error("installable file is outside payload/licenses: " + record.path));
    const SplitPath split = split_relative_path(*rel);
    auto target_dir = folder.folder(split.folder);
    if (!target_dir) return failure(std::move(target_dir).error());
    auto linked = link_identical(source, record, *rel, *target_dir, split.name, buffer);
    if (!linked) return failure(std::move(linked).error());
    if (*linked) {
      if (auto advanced = counters.advance(record.size); !advanced) return failure(std::move(advanced).error());
      continue;
    }
    QOR_CHECK(extract_entry(archive, record, *rel, *target_dir, split.name, streamer, behind, counters));
  }
  QOR_CHECK(streamer.settle());
  folder.keep();
  return {};
}

}  // namespace qor::app::models
