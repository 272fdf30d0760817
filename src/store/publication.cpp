#include "store/publication.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "core/sha256.hpp"
#include "platform/threads/cpu_count.hpp"
#include "platform/files/dir_cache.hpp"
#include "platform/threads/parallel_chunks.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_mode.hpp"
#include "platform/files/files.hpp"
#include "store/deployment_files.hpp"
#include "store/deployment_verify.hpp"
#include "store/install_lock.hpp"
#include "store/layout.hpp"
#include "store/lifecycle.hpp"
#include "store/objects.hpp"
#include "store/receipts.hpp"
#include "platform/step_hook.hpp"
#include "store/tree_links.hpp"
#include "store/tree_ops.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

using formats::AuthenticatedManifest;

constexpr mode_t kTreeMode = 0755;
// Objects are copied and hashed on at most this many threads.
constexpr std::size_t kMaxObjectWriters = 4;

// Object and link-count state of one publication, or of a whole batch.
struct PublicationState {
  std::set<std::pair<bool, std::string>> seen_objects;
  LinkCountMap link_counts;
  // The objects this publication (or batch) proved, each with its look: every object of the store
  // as the scan before the first write found it, and each written since. After that scan, under
  // the install lock, an object missing here does not exist.
  VerificationCache proved;
  bool scanned = false;
};

// A resolved source file: the folder that holds it (open while its resolver lives), its name
// there, and its path.
struct ResolvedSource {
  int dir = -1;
  std::string name;
  fs::path path;
};

// A verified source file opened for its copy, with the folder that holds it (open while its
// resolver lives), its name there, and its path.
struct OpenSource {
  platform::OpenFile file;
  int dir = -1;
  std::string name;
  fs::path path;
};

// Resolves many payload paths below one source root, opening and judging a folder once while it
// is kept: the first record below a folder proves it for the next ones.
class SourceResolver {
 public:
  explicit SourceResolver(fs::path root, std::size_t kept = platform::kDirCacheCapacity)
      : root_(std::move(root)), folders_(kept) {}

  Result<ResolvedSource> resolve(std::string_view record_path) {
    fs::path current;
    std::string_view name;
    QOR_TRY(int at, folder_of(record_path, current, name));
    QOR_TRY(FileInfo info, look(at, name, current));
    if (info.is_directory()) return fail("verified source is not a regular file: " + shown(current));
    return ResolvedSource{at, std::string(name), std::move(current)};
  }

  // The source resolved and opened at once: judged on the open's own look, so that a file that
  // is copied needs no look of its name first. When the open fails, the name's look gives the
  // verdict the resolution would have given.
  Result<OpenSource> open(std::string_view record_path) {
    fs::path current;
    std::string_view name;
    QOR_TRY(int at, folder_of(record_path, current, name));
    auto opened = platform::open_at(at, name, platform::Access::read);
    if (!opened) {
      QOR_TRY(FileInfo info, look(at, name, current));
      if (info.is_directory()) return fail("verified source is not a regular file: " + shown(current));
      return fail(io_error_at(opened.error(), current));
    }
    QOR_CHECK(check_storage_attributes(opened->info, current));
    if (opened->info.is_directory()) return fail("verified source is not a regular file: " + shown(current));
    return OpenSource{std::move(opened).value(), at, std::string(name), std::move(current)};
  }

 private:
  // The open folder that holds record_path's file, its path so far, and the file's name there.
  Result<int> folder_of(std::string_view record_path, fs::path& current, std::string_view& leaf) {
    if (!root_fd_) {
      auto opened = platform::open_dir(root_);
      if (!opened) return missing(root_, opened.error());
      root_fd_ = std::move(opened).value();
    }
    int at = root_fd_.get();
    current = root_;
    std::string prefix;
    for (;;) {
      const std::size_t slash = record_path.find('/');
      const std::string_view name = record_path.substr(0, slash);
      current /= name;
      if (slash == std::string_view::npos) {
        leaf = name;
        return at;
      }
      record_path.remove_prefix(slash + 1);
      prefix.append(name).push_back('/');
      int known = folders_.find(prefix);
      if (known < 0) {
        QOR_CHECK(look(at, name, current));
        auto opened = platform::open_dir_at(at, name);
        if (!opened) return fail(io_error_at(opened.error(), current));
        // The folder just used stays kept: only a less recent one makes room.
        known = folders_.keep(prefix, std::move(opened).value());
      }
      at = known;
    }
  }

  // A component's own attributes, held to the link, reparse and sparse rules.
  static Result<FileInfo> look(int at, std::string_view name, const fs::path& path) {
    auto info = platform::stat_at(at, name);
    if (!info) return missing(path, info.error());
    QOR_CHECK(check_storage_attributes(*info, path));
    return std::move(info).value();
  }

  static Unexpected missing(const fs::path& path, const Error& error) {
    if (platform::unsafe(error)) return fail(io_error_at(error, path));
    return fail("verified source is missing " + shown(path) + ": " + error.message);
  }

  fs::path root_;
  platform::UniqueFd root_fd_;
  platform::DirCache folders_;
};

struct PlanEntry {
  fs::path object;
  const FileRecord* record;
  bool reused;
  bool in_tree = false;  // this record's file in the tree is the object, written there
};

// What writing (or finding) one object gave: whether it was there already, whether the record's
// file in the tree is the new object, and the object's look when this publication took one.
struct WrittenObject {
  bool reused = true;
  bool in_tree = false;
  std::optional<FileInfo> look;
};

// Folders kept by each writer: its records come in runs of neighbours, which share few folders.
constexpr std::size_t kWriterFolders = 8;
// Records a writer takes at a time, so that the neighbours of one folder go to one writer; fewer
// when the records are too few for every writer to take several runs (a few large files).
constexpr std::size_t kWriterRun = 64;
constexpr std::size_t kRunsPerWriter = 4;
// Writing an object costs its bytes and, beyond them, about as much again as this many bytes for
// opening, looking at and closing its files; a writer thread is worth starting for this much.
constexpr std::uint64_t kObjectCallBytes = 16 << 10;
constexpr std::uint64_t kWritingPerThread = 4 << 20;

// What one writer keeps from one object to the next.
struct Writer {
  Writer(const fs::path& source_root, const StorageDir& tree)
      : sources(source_root, kWriterFolders), tree_folders(tree, kWriterFolders) {}

  SourceResolver sources;
  TreeFolders tree_folders;
  ObjectBuffer buffer;
  FolderCache folders;
};

// The size and digest a source read gave, held to its record.
Status check_source_digest(const Result<FileDigest>& digest, const FileRecord& record, const fs::path& source) {
  if (!digest) {
    if (digest.error().is(StreamErrorKind::overflow)) return fail("source size overflow");
    return fail(store_io(digest.error()));
  }
  if (digest->byte_count != record.size) {
    return fail("verified source size changed for " + shown(source) + ": expected " + std::to_string(record.size) +
                ", got " + std::to_string(digest->byte_count));
  }
  if (digest->hex() != record.sha256) return fail("verified source hash changed for " + shown(source));
  return {};
}

// Gives the file its class's mode where a process mask (or its maker) left another, and says so in
// its look.
Status seal_object_mode(int fd, mode_t mode, FileInfo& look, const fs::path& shown_as) {
  if ((look.mode & 07777) == mode) return {};
  auto sealed = platform::set_mode_fd(fd, mode);
  if (!sealed) return fail(io_error_at(sealed.error(), shown_as));
  look.mode = (look.mode & ~mode_t{07777}) | mode;
  look.read_only = true;
  return {};
}

// Gives the record's file in the tree, whose look is given with its names counted, its object name
// as well (a link that never replaces). When another writer made the object first, the record's
// file is taken back and that object is proved.
Result<WrittenObject> name_object(const StoreDirs& dirs, const PlanEntry& entry, Writer& writer, int folder,
                                  std::string_view leaf, FileInfo look) {
  const FileRecord& record = *entry.record;
  const int class_dir = dirs.object_class(record.executable).get();
  auto published = platform::link_at(folder, leaf, class_dir, leaf_name(entry.object));
  if (published) return WrittenObject{false, true, std::move(look)};
  (void)platform::remove_file_at(folder, leaf);
  if (!published.error().exists()) return fail(io_error_at(published.error(), entry.object));
  // Another writer finished first: its file must be the same valid object.
  QOR_TRY(FileInfo theirs, verify_object_file(entry.object, "concurrent content object", record, writer.buffer,
                                              writer.folders));
  QOR_CHECK(require_read_only(theirs, entry.object, "concurrent content object"));
  return WrittenObject{true, false, theirs};
}

// A new object written where the record's file goes in the tree, then given its object name as
// well (a link that never replaces): the object appears whole under its name, and the record's
// file is that object from the start. The copy is hashed as it is made; the file is made with the
// class's mode, so only a process mask that took bits away needs a change of mode. When another
// writer made the object first, the record's file is taken back and that object is proved.
Result<WrittenObject> write_through_tree(const StoreDirs& dirs, const PlanEntry& entry, Writer& writer) {
  const FileRecord& record = *entry.record;
  QOR_TRY(OpenSource source, writer.sources.open(record.path));
  QOR_TRY(int folder, writer.tree_folders.folder_for(record.path));
  const std::string_view leaf = last_component(record.path);
  const mode_t mode = object_mode(record.executable);
  auto file = platform::create_new_at(folder, leaf, mode, platform::Access::write);
  if (!file) return fail(io_error_at(file.error(), entry.object));
  const std::uint64_t length = source.file.info.size;
  auto copied = copy_fd_hashed_of_length(source.file.fd.get(), file->get(), writer.buffer.for_size(length), length);
  QOR_CHECK(check_source_digest(copied, record, source.path));
  auto look = platform::stat_fd(file->get());
  if (!look) return fail(io_error_at(look.error(), entry.object));
  QOR_CHECK(seal_object_mode(file->get(), mode, *look, entry.object));
  look->link_count = 2;  // its object name and the record's file
  return name_object(dirs, entry, writer, folder, leaf, std::move(look).value());
}

// A source the store owns (its own extraction, dropped once the publication ends) becomes the new
// object itself instead of being copied: hashed where it lies, given its class's mode, moved to
// where the record's file goes in the tree and given its object name as well. Its bytes are read
// once and never written again. A source on another file system is copied.
Result<WrittenObject> take_through_tree(const StoreDirs& dirs, const PlanEntry& entry, Writer& writer) {
  const FileRecord& record = *entry.record;
  QOR_TRY(OpenSource source, writer.sources.open(record.path));
  FileInfo look = source.file.info;
  QOR_CHECK(check_source_digest(sha256_fd_of_length(source.file.fd.get(), writer.buffer.for_size(look.size), look.size),
                                record, source.path));
  QOR_CHECK(seal_object_mode(source.file.fd.get(), object_mode(record.executable), look, source.path));
  QOR_TRY(int folder, writer.tree_folders.folder_for(record.path));
  const std::string_view leaf = last_component(record.path);
  if (auto moved = platform::rename_noreplace_at(source.dir, source.name, folder, leaf); !moved) {
    if (moved.error().code == EXDEV) return write_through_tree(dirs, entry, writer);
    return fail(io_error_at(moved.error(), source.path));
  }
  // The name moved must still have been the file just hashed.
  auto arrived = platform::describe_at(folder, leaf);
  if (!arrived || arrived->id != look.id) {
    if (arrived && !arrived->is_directory()) (void)platform::remove_file_at(folder, leaf);
    return fail("verified source hash changed for " + shown(source.path));
  }
  ++look.link_count;  // its object name besides the names it had
  return name_object(dirs, entry, writer, folder, leaf, look);
}

// The object of one plan entry: one the scan proved is reused as it is (its source still
// resolved), one that does not exist is written through the tree (a source the store owns is
// taken there), and without a scan the object is written or proved by its own look.
Result<WrittenObject> write_object(const StoreDirs& dirs, const PlanEntry& entry, const PublicationState& state,
                                   SourceUse use, Writer& writer) {
  const FileRecord& record = *entry.record;
  if (state.scanned) {
    if (auto proved = state.proved.find(entry.object.native()); proved != state.proved.end()) {
      QOR_CHECK(writer.sources.resolve(record.path));
      return WrittenObject{true, false, proved->second};
    }
    if (use == SourceUse::take) return take_through_tree(dirs, entry, writer);
    return write_through_tree(dirs, entry, writer);
  }
  QOR_TRY(ResolvedSource source, writer.sources.resolve(record.path));
  const FileAt target{dirs.object_class(record.executable).get(), leaf_name(entry.object), entry.object};
  QOR_TRY(bool reused, write_content_object_at({source.dir, source.name, source.path}, record, target, writer.buffer,
                                               platform::Durability::deferred));
  return WrittenObject{reused, false, std::nullopt};
}

// Objects first: each distinct content once per publication (or batch), written on as many
// threads as their bytes deserve (at most kMaxObjectWriters), each taking runs of neighbouring
// records. The results are taken in manifest order, so the first failure in that order is the one
// reported. They reach the disk with the tree, before the rename that publishes it; the objects
// written, with their looks, join the proved ones.
// How the source's files may be used: taken only when the caller gives them up and they lie in
// the store's own runtime-staging; anything else stays the caller's and is copied.
SourceUse source_use_of(const fs::path& store_root, const RuntimeToPublish& input) {
  if (input.source_use != SourceUse::take) return SourceUse::copy;
  const fs::path staging = (store_root / kStagingDir).lexically_normal();
  const fs::path source = input.source_root.lexically_normal();
  const auto [in_staging, below] = std::mismatch(staging.begin(), staging.end(), source.begin(), source.end());
  const bool inside = in_staging == staging.end() && below != source.end() && !below->empty();
  return inside ? SourceUse::take : SourceUse::copy;
}

Result<std::vector<PlanEntry>> write_objects(const fs::path& store_root, const StoreDirs& dirs,
                                             const RuntimeToPublish& input, const StorageDir& tree,
                                             PublicationState& state) {
  const std::vector<FileRecord>& records = input.authenticated.manifest.files;
  const SourceUse source_use = source_use_of(store_root, input);
  std::vector<PlanEntry> plan;
  plan.reserve(records.size());
  std::vector<std::size_t> jobs;  // the plan entries whose object this publication writes
  std::uint64_t work = 0;
  for (const auto& record : records) {
    plan.push_back({content_object_path(store_root, record), &record, true});
    if (state.seen_objects.emplace(record.executable, record.sha256).second) {
      jobs.push_back(plan.size() - 1);
      work += record.size + kObjectCallBytes;
    }
  }

  std::vector<std::optional<Result<WrittenObject>>> written(jobs.size());
  const std::size_t most = std::min<std::size_t>(std::max(1u, platform::available_parallelism()), kMaxObjectWriters);
  const std::size_t threads = platform::threads_for(work, kWritingPerThread, most);
  std::vector<std::unique_ptr<Writer>> writers(threads);
  const std::size_t run = std::clamp<std::size_t>(jobs.size() / (threads * kRunsPerWriter), 1, kWriterRun);
  (void)platform::run_chunks(
      jobs.size(), run,
      [&](std::size_t begin, std::size_t end, std::size_t worker) {
        if (!writers[worker]) writers[worker] = std::make_unique<Writer>(input.source_root, tree);
        for (std::size_t i = begin; i < end; ++i) {
          written[i] = write_object(dirs, plan[jobs[i]], state, source_use, *writers[worker]);
        }
      },
      threads);

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!written[i]) return fail("content object writer stopped unexpectedly");
    QOR_TRY(WrittenObject object, std::move(*written[i]));
    PlanEntry& entry = plan[jobs[i]];
    entry.reused = object.reused;
    entry.in_tree = object.in_tree;
    if (object.look) state.proved.insert_or_assign(entry.object.native(), *object.look);
  }
  return plan;
}

// The install staging folder, removed with whatever is left in it when the publication ends; a
// failure to remove it is left to the next operation's recovery.
class StagingFolder {
 public:
  StagingFolder(const StorageDir& staging, platform::NewDir made)
      : parent_(staging.get()), dir_{std::move(made.fd), staging / made.name}, name_(std::move(made.name)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() { (void)platform::remove_tree_at(parent_, name_); }

  const StorageDir& dir() const { return dir_; }

 private:
  int parent_;
  StorageDir dir_;
  std::string name_;
};

Result<StorageDir> open_deployment(const StorageDir& version, std::string_view segment) {
  return open_storage_directory_at(version, segment, "runtime deployment");
}

Status check_against_runtime(const fs::path& store_root, const StorageDir& deployment,
                             const AuthenticatedManifest& runtime, LinkCountMap& link_counts) {
  return check_deployment_receipts(store_root, deployment, runtime, {.link_counts = &link_counts});
}

// A deployment already at the identity path: verified as it is, never replaced.
Result<PublicationOutcome> existing_deployment(const fs::path& store_root, const fs::path& target,
                                               const AuthenticatedManifest& runtime, LinkCountMap& link_counts,
                                               std::uint64_t created, std::uint64_t reused) {
  QOR_TRY(StorageDir deployment, open_identity_directory(store_root, runtime.manifest));
  QOR_CHECK(check_against_runtime(store_root, deployment, runtime, link_counts));
  return PublicationOutcome{target, runtime.manifest_sha256, created, reused, true};
}

Result<PublicationOutcome> stage_and_publish_runtime(const fs::path& store_root, const StoreDirs& dirs,
                                                     const RuntimeToPublish& input, PublicationState& state) {
  const AuthenticatedManifest& runtime = input.authenticated;
  const std::vector<FileRecord>& records = runtime.manifest.files;
  QOR_TRY(fs::path target, deployment_identity_path(store_root, runtime.manifest));
  QOR_TRY(bool present, path_exists(target));
  if (present) {
    return existing_deployment(store_root, target, runtime, state.link_counts, 0, input.payload_file_count);
  }

  // The staging tree comes first: new objects are written where their records' files go.
  auto made = platform::make_temp_dir_at(dirs.staging.get(), "install-");
  if (!made) return fail(io_error_at(made.error(), dirs.staging / "install-"));
  StagingFolder staging(dirs.staging, std::move(made).value());
  bool tree_created = false;
  auto tree_fd = platform::make_dir_at(staging.dir().get(), "tree", kTreeMode, &tree_created);
  if (!tree_fd) return fail(io_error_at(tree_fd.error(), staging.dir() / "tree"));
  if (!tree_created) return fail(io_error_at(platform::os_error(EEXIST), staging.dir() / "tree"));
  StorageDir tree{std::move(tree_fd).value(), staging.dir() / "tree"};
  platform::step_reached("publish.staging");

  QOR_TRY(std::vector<PlanEntry> plan, write_objects(store_root, dirs, input, tree, state));
  platform::step_reached("publish.objects");

  std::uint64_t created = 0;
  std::uint64_t reused = 0;
  std::vector<LinkedEntry> linked;
  linked.reserve(records.size());
  // What linking saw, for the check of the whole tree: each file's look, and its source's.
  KnownLooks files;
  files.reserve(records.size());
  std::vector<FileInfo> sources;
  sources.reserve(records.size());
  bool sources_proved = true;
  TreeLinker linker(store_root, dirs, tree, kPublicationLinkMessages);
  for (const auto& entry : plan) {
    const FileRecord& record = *entry.record;
    auto proved = state.proved.find(entry.object.native());
    TreeLink link;
    if (entry.in_tree) {
      // The record's file is the object, with its object name and this one as its two links.
      link = {LinkSource{entry.object, false}, proved->second, proved->second};
      state.link_counts.insert_or_assign(entry.object.native(), proved->second.link_count);
    } else if (proved != state.proved.end()) {
      QOR_TRY(link, linker.link_known(record, entry.object, proved->second, state.link_counts));
    } else {
      QOR_TRY(link, linker.link(record, entry.object, state.link_counts));
    }
    const bool from_object = link.source.path == entry.object;
    const bool counts_reused = from_object ? entry.reused : !link.source.shard_created;
    ++(counts_reused ? reused : created);
    sources_proved &= from_object && proved != state.proved.end();
    files.insert_or_assign(record.path, link.file);
    sources.push_back(link.source_look);
    linked.push_back({record, std::move(link.source.path)});
  }
  platform::step_reached("publish.links");

  QOR_CHECK(write_receipt_files(tree, runtime, platform::Durability::deferred));
  platform::step_reached("publish.receipts");
  {
    // The whole tree, judged on the looks linking took at its files and their sources; objects
    // this publication proved (by its scan, or as it wrote them) are not read again. The counts
    // go on to the next runtime of a batch.
    const DeploymentWalk walk = walk_deployment(tree, &files);
    FolderCache folders;
    const SeenBefore seen{.walk = walk, .sources = sources, .sources_hashed = sources_proved};
    QOR_CHECK(verify_deployment_files(tree, linked,
                                      {.seen = &seen, .link_counts = &state.link_counts, .folders = &folders}));
  }

  QOR_TRY(StorageDir id_dir, ensure_store_directory_at(dirs.runtimes, runtime.manifest.runtime_id,
                                                       "runtime ID directory"));
  QOR_TRY(StorageDir version, ensure_store_directory_at(id_dir, runtime.manifest.runtime_version,
                                                        "runtime version directory"));
  platform::step_reached("publish.folders");

  // Everything the deployment consists of reaches the disk before the rename makes it visible.
  QOR_CHECK(flush_filesystem(dirs.staging));
  const std::string segment = target.filename().native();
  auto renamed = platform::rename_noreplace_at(staging.dir().get(), "tree", version.get(), segment);
  if (!renamed) {
    // Another publication may have got there first.
    if (platform::stat_path(target)) {
      return existing_deployment(store_root, target, runtime, state.link_counts, created, reused);
    }
    return fail(io_error_at(renamed.error(), target));
  }
  QOR_CHECK(flush_dir(version));
  QOR_CHECK(flush_dir(staging.dir()));
  platform::step_reached("publish.rename");

  auto checked = [&]() -> Status {
    QOR_TRY(StorageDir deployment, open_deployment(version, segment));
    // Every file looked at in place; the objects this publication proved stand as proved.
    return check_deployment_receipts(store_root, deployment, runtime,
                                     {.link_counts = &state.link_counts, .cache = &state.proved});
  }();
  if (!checked) {
    // Only a deployment that verified in place stays published.
    const Error error = std::move(checked).error();
    if (auto removed = remove_tree_checked(target); !removed) {
      return fail("runtime publication failed (" + error.message + ") and rollback of " + shown(target) +
                  " failed: " + removed.error().message);
    }
    QOR_CHECK(scan_content_objects(store_root));
    return fail(error);
  }
  platform::step_reached("publish.checked");
  return PublicationOutcome{std::move(target), runtime.manifest_sha256, created, reused, false};
}

Result<bool> identity_path_free(const fs::path& store_root, const RuntimeToPublish& runtime) {
  QOR_TRY(fs::path target, deployment_identity_path(store_root, runtime.authenticated.manifest));
  QOR_TRY(bool present, path_exists(target));
  return !present;
}

}  // namespace

Result<PublicationOutcome> publish_runtime(const fs::path& store_root, const RuntimeToPublish& runtime) {
  QOR_CHECK(check_storage_directory(runtime.source_root, "verified source root"));
  QOR_TRY(LockedStore store, lock_store(store_root, StoreCreation::create));
  QOR_CHECK(recover_lifecycle_transactions(store_root));
  QOR_TRY(bool free, identity_path_free(store_root, runtime));
  // Every object already stored is proved before new ones join it.
  PublicationState state;
  if (free) {
    QOR_CHECK(scan_content_objects(store_root, {.proved = &state.proved}));
    state.scanned = true;
  }
  return stage_and_publish_runtime(store_root, store.dirs, runtime, state);
}

Result<std::vector<PublicationOutcome>> publish_runtime_batch(const fs::path& store_root,
                                                              const std::vector<RuntimeToPublish>& runtimes) {
  if (runtimes.empty()) return fail("runtime publication batch cannot be empty");
  for (const auto& runtime : runtimes) QOR_CHECK(check_storage_directory(runtime.source_root, "verified source root"));
  QOR_TRY(LockedStore store, lock_store(store_root, StoreCreation::create));
  QOR_CHECK(recover_lifecycle_transactions(store_root));
  PublicationState state;
  for (const auto& runtime : runtimes) {
    QOR_TRY(bool free, identity_path_free(store_root, runtime));
    if (free) {
      QOR_CHECK(scan_content_objects(store_root, {.proved = &state.proved}));
      state.scanned = true;
      break;
    }
  }
  std::vector<PublicationOutcome> outcomes;
  outcomes.reserve(runtimes.size());
  for (const auto& runtime : runtimes) {
    QOR_TRY(PublicationOutcome outcome, stage_and_publish_runtime(store_root, store.dirs, runtime, state));
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

}  // namespace qor::store
