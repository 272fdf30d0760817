#include "store/publication.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "platform/cpu_count.hpp"
#include "platform/dir_cache.hpp"
#include "platform/dirs.hpp"
#include "platform/files.hpp"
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
};

// A resolved source file: the folder that holds it (open while its resolver lives), its name
// there, and its path.
struct ResolvedSource {
  int dir = -1;
  std::string name;
  fs::path path;
};

// Resolves many payload paths below one source root, opening and judging a folder once while it
// is kept: the first record below a folder proves it for the next ones.
class SourceResolver {
 public:
  explicit SourceResolver(fs::path root) : root_(std::move(root)) {}

  StoreResult<ResolvedSource> resolve(std::string_view record_path) {
    if (!root_fd_) {
      auto opened = platform::open_dir(root_);
      if (!opened) return missing(root_, opened.error());
      root_fd_ = std::move(opened).value();
    }
    int at = root_fd_.get();
    fs::path current = root_;
    std::string prefix;
    for (;;) {
      const std::size_t slash = record_path.find('/');
      const std::string_view name = record_path.substr(0, slash);
      current /= name;
      if (slash == std::string_view::npos) {
        QOR_TRY(FileInfo info, look(at, name, current));
        if (info.is_directory()) return store_fail("verified source is not a regular file: " + shown(current));
        return ResolvedSource{at, std::string(name), std::move(current)};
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

 private:
  // A component's own attributes, held to the link, reparse and sparse rules.
  static StoreResult<FileInfo> look(int at, std::string_view name, const fs::path& path) {
    auto info = platform::stat_at(at, name);
    if (!info) return missing(path, info.error());
    QOR_CHECK(check_storage_attributes(*info, path));
    return std::move(info).value();
  }

  static Unexpected<StoreError> missing(const fs::path& path, const platform::OsError& error) {
    if (error.unsafe()) return fail(io_error_at(error, path));
    return store_fail("verified source is missing " + shown(path) + ": " + error.message());
  }

  fs::path root_;
  platform::UniqueFd root_fd_;
  platform::DirCache folders_;
};

struct PlanEntry {
  fs::path object;
  const FileRecord* record;
  bool reused;
};

// Objects first: each distinct content once per publication (or batch), its source resolved and
// the object written on one of up to kMaxObjectWriters threads (each with its own folders and copy
// buffer) into the class folders held open for the store. The results are taken in manifest
// order, so the first failure in that order is the one reported. They reach the disk with the
// tree, before the rename that publishes it.
StoreResult<std::vector<PlanEntry>> write_objects(const fs::path& store_root, const StoreDirs& dirs,
                                                  const RuntimeToPublish& input, PublicationState& state) {
  const std::vector<FileRecord>& records = input.authenticated.manifest.files;
  std::vector<PlanEntry> plan;
  plan.reserve(records.size());
  std::vector<std::size_t> jobs;  // the plan entries whose object this publication writes
  for (const auto& record : records) {
    plan.push_back({content_object_path(store_root, record), &record, true});
    if (state.seen_objects.emplace(record.executable, record.sha256).second) jobs.push_back(plan.size() - 1);
  }

  std::vector<std::optional<StoreResult<bool>>> written(jobs.size());
  std::atomic<std::size_t> next{0};
  auto work = [&]() noexcept {
    try {
      SourceResolver sources(input.source_root);
      ObjectBuffer buffer;
      for (std::size_t i = next++; i < jobs.size(); i = next++) {
        const PlanEntry& entry = plan[jobs[i]];
        auto source = sources.resolve(entry.record->path);
        if (!source) {
          written[i] = fail(std::move(source).error());
          continue;
        }
        const FileAt target{dirs.object_class(entry.record->executable).get(), leaf_name(entry.object), entry.object};
        written[i] = write_content_object_at({source->dir, source->name, source->path}, *entry.record, target,
                                             buffer, platform::Durability::deferred);
      }
    } catch (...) {
    }
  };
  const std::size_t workers = std::min<std::size_t>(
      {std::max(1u, platform::available_parallelism()), jobs.size(), kMaxObjectWriters});
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (...) {
      break;  // fewer helpers; this thread still works through every job
    }
  }
  work();
  for (auto& thread : threads) thread.join();

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!written[i]) return store_fail("content object writer stopped unexpectedly");
    QOR_TRY(plan[jobs[i]].reused, std::move(*written[i]));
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

StoreResult<StorageDir> open_deployment(const StorageDir& version, std::string_view segment) {
  return open_storage_directory_at(version, segment, "runtime deployment");
}

StoreStatus check_against_runtime(const fs::path& store_root, const StorageDir& deployment,
                                  const AuthenticatedManifest& runtime, LinkCountMap& link_counts) {
  return check_deployment_receipts(store_root, deployment, runtime, link_counts);
}

// A deployment already at the identity path: verified as it is, never replaced.
StoreResult<PublicationOutcome> existing_deployment(const fs::path& store_root, const fs::path& target,
                                                    const AuthenticatedManifest& runtime, LinkCountMap& link_counts,
                                                    std::uint64_t created, std::uint64_t reused) {
  QOR_TRY(StorageDir deployment, open_identity_directory(store_root, runtime.manifest));
  QOR_CHECK(check_against_runtime(store_root, deployment, runtime, link_counts));
  return PublicationOutcome{target, runtime.manifest_sha256, created, reused, true};
}

StoreResult<PublicationOutcome> stage_and_publish_runtime(const fs::path& store_root, const StoreDirs& dirs,
                                                          const RuntimeToPublish& input, PublicationState& state) {
  const AuthenticatedManifest& runtime = input.authenticated;
  const std::vector<FileRecord>& records = runtime.manifest.files;
  QOR_TRY(fs::path target, deployment_identity_path(store_root, runtime.manifest));
  QOR_TRY(bool present, path_exists(target));
  if (present) {
    return existing_deployment(store_root, target, runtime, state.link_counts, 0, input.payload_file_count);
  }

  QOR_TRY(std::vector<PlanEntry> plan, write_objects(store_root, dirs, input, state));
  platform::step_reached("publish.objects");

  auto made = platform::make_temp_dir_at(dirs.staging.get(), "install-");
  if (!made) return fail(io_error_at(made.error(), dirs.staging / "install-"));
  StagingFolder staging(dirs.staging, std::move(made).value());
  bool tree_created = false;
  auto tree_fd = platform::make_dir_at(staging.dir().get(), "tree", kTreeMode, &tree_created);
  if (!tree_fd) return fail(io_error_at(tree_fd.error(), staging.dir() / "tree"));
  if (!tree_created) return fail(io_error_at(platform::OsError::from_errno(EEXIST), staging.dir() / "tree"));
  StorageDir tree{std::move(tree_fd).value(), staging.dir() / "tree"};
  platform::step_reached("publish.staging");

  std::uint64_t created = 0;
  std::uint64_t reused = 0;
  std::vector<LinkedEntry> linked;
  linked.reserve(records.size());
  TreeLinker linker(store_root, dirs, tree, kPublicationLinkMessages);
  for (const auto& entry : plan) {
    QOR_TRY(LinkSource source, linker.link(*entry.record, entry.object, state.link_counts));
    const bool from_object = source.path == entry.object;
    const bool counts_reused = from_object ? entry.reused : !source.shard_created;
    ++(counts_reused ? reused : created);
    linked.push_back({*entry.record, std::move(source.path)});
  }
  platform::step_reached("publish.links");

  QOR_CHECK(write_receipt_files(tree, runtime, platform::Durability::deferred));
  platform::step_reached("publish.receipts");
  {
    // The counts go on to the next runtime of a batch; the hashed objects are kept by no one.
    const DeploymentWalk walk = walk_deployment(tree);
    FolderCache folders;
    QOR_CHECK(
        verify_deployment_files(tree, linked, SeenBefore{walk, {}, nullptr}, &state.link_counts, nullptr, folders));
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

  auto checked = [&]() -> StoreStatus {
    QOR_TRY(StorageDir deployment, open_deployment(version, segment));
    return check_against_runtime(store_root, deployment, runtime, state.link_counts);
  }();
  if (!checked) {
    // Only a deployment that verified in place stays published.
    const StoreError error = std::move(checked).error();
    if (auto removed = remove_tree_checked(target); !removed) {
      return store_fail("runtime publication failed (" + error.message() + ") and rollback of " + shown(target) +
                        " failed: " + removed.error().message());
    }
    QOR_CHECK(scan_content_objects(store_root));
    return fail(error);
  }
  platform::step_reached("publish.checked");
  return PublicationOutcome{std::move(target), runtime.manifest_sha256, created, reused, false};
}

StoreResult<bool> identity_path_free(const fs::path& store_root, const RuntimeToPublish& runtime) {
  QOR_TRY(fs::path target, deployment_identity_path(store_root, runtime.authenticated.manifest));
  QOR_TRY(bool present, path_exists(target));
  return !present;
}

}  // namespace

StoreResult<fs::path> resolve_verified_source(const fs::path& source_root, std::string_view record_path) {
  SourceResolver resolver(source_root);
  QOR_TRY(ResolvedSource source, resolver.resolve(record_path));
  return std::move(source.path);
}

StoreResult<PublicationOutcome> publish_runtime(const fs::path& store_root, const RuntimeToPublish& runtime) {
  QOR_CHECK(check_storage_directory(runtime.source_root, "verified source root"));
  QOR_TRY(LockedStore store, lock_store(store_root, StoreCreation::create));
  QOR_CHECK(recover_lifecycle_transactions(store_root));
  QOR_TRY(bool free, identity_path_free(store_root, runtime));
  // Every object already stored is proved before new ones join it.
  if (free) QOR_CHECK(scan_content_objects(store_root));
  PublicationState state;
  return stage_and_publish_runtime(store_root, store.dirs, runtime, state);
}

StoreResult<std::vector<PublicationOutcome>> publish_runtime_batch(const fs::path& store_root,
                                                                   const std::vector<RuntimeToPublish>& runtimes) {
  if (runtimes.empty()) return store_fail("runtime publication batch cannot be empty");
  for (const auto& runtime : runtimes) QOR_CHECK(check_storage_directory(runtime.source_root, "verified source root"));
  QOR_TRY(LockedStore store, lock_store(store_root, StoreCreation::create));
  QOR_CHECK(recover_lifecycle_transactions(store_root));
  for (const auto& runtime : runtimes) {
    QOR_TRY(bool free, identity_path_free(store_root, runtime));
    if (free) {
      QOR_CHECK(scan_content_objects(store_root));
      break;
    }
  }
  PublicationState state;
  std::vector<PublicationOutcome> outcomes;
  outcomes.reserve(runtimes.size());
  for (const auto& runtime : runtimes) {
    QOR_TRY(PublicationOutcome outcome, stage_and_publish_runtime(store_root, store.dirs, runtime, state));
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

}  // namespace qor::store
