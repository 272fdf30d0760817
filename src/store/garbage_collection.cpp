#include "store/garbage_collection.hpp"

#include <set>
#include <string>
#include <utility>

#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"
#include "store/discovery.hpp"
#include "store/extraction_staging.hpp"
#include "store/install_lock.hpp"
#include "store/layout.hpp"
#include "store/lifecycle.hpp"
#include "store/objects.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

using Referenced = std::set<std::pair<bool, std::string>, std::less<>>;

struct Candidate {
  const StorageDir* class_dir;
  std::string name;
  std::uint64_t size;
};

// Adds the class directory's unreferenced files to candidates; the first finding fails.
Status examine(const StorageDir& class_dir, bool executable, const Referenced& referenced,
               std::vector<Candidate>& candidates) {
  auto names = platform::list_dir(class_dir.get());
  if (!names) return fail(io_error_at(names.error(), class_dir.path));
  for (auto& name : *names) {
    const fs::path path = class_dir / name;
    auto info = platform::stat_at(class_dir.get(), name);
    if (!info) return fail(io_error_at(info.error(), path));
    QOR_CHECK(check_storage_attributes(*info, path));
    if (info->is_directory()) return fail("garbage-collection candidate is not a regular file: " + shown(path));
    auto hash = object_name_hash(name);
    if (!hash) return fail("garbage-collection candidate has an invalid name: " + shown(path));
    if (referenced.contains(std::pair(executable, std::string(*hash)))) continue;
    auto file = platform::open_regular_at(class_dir.get(), name, platform::Access::read);
    if (!file) return fail(io_error_at(file.error(), path));
    if (file->info.link_count != 1) {
      return fail("unreferenced content object has " + std::to_string(file->info.link_count) +
                  " links instead of 1: " + shown(path));
    }
    candidates.push_back({&class_dir, std::move(name), file->info.size});
  }
  return {};
}

}  // namespace

Result<CollectionOutcome> garbage_collect_store(const fs::path& store_root,
                                                const std::vector<formats::TrustedPublisher>& trusted) {
  // Extractions of runs that were killed are of no use to anyone: they go with the garbage, and
  // their files count as removed like the objects' do. Each is taken by its own lock, so this
  // needs no install lock, and goes first: a killed run may have left no more of the store.
  platform::RemovedFiles swept;
  QOR_CHECK(remove_abandoned_extractions(store_root, &swept));
  QOR_TRY(LockedStore store, lock_store(store_root, StoreCreation::require));
  QOR_CHECK(recover_lifecycle_transactions(store_root));
  QOR_CHECK(scan_content_objects(store_root));
  QOR_TRY(DiscoveryResult discovered, discover_installed_runtimes(store_root, trusted));
  if (!discovered.issues.empty()) {
    const DiscoveryIssue& first = discovered.issues.front();
    return fail("garbage collection requires every installed receipt to verify; " + shown(first.path) +
                " failed: " + first.message);
  }
  Referenced referenced;
  for (const auto& deployment : discovered.deployments) {
    for (const auto& record : deployment.runtime.manifest.files) referenced.emplace(record.executable, record.sha256);
  }

  std::vector<Candidate> candidates;
  QOR_CHECK(examine(store.dirs.data, false, referenced, candidates));
  QOR_CHECK(examine(store.dirs.executable, true, referenced, candidates));

  // Unlinking needs no write bit on the file, so a candidate's mode is left as it is.
  CollectionOutcome outcome{swept.files, swept.bytes};
  for (const auto& candidate : candidates) {
    auto removed = platform::remove_file_at(candidate.class_dir->get(), candidate.name);
    if (!removed) return fail(io_error_at(removed.error(), *candidate.class_dir / candidate.name));
    ++outcome.objects_removed;
    if (outcome.bytes_reclaimed + candidate.size < outcome.bytes_reclaimed) {
      return fail("reclaimed-byte total overflow");
    }
    outcome.bytes_reclaimed += candidate.size;
  }
  return outcome;
}

}  // namespace qor::store
