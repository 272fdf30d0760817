#include "store/deployment_files.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <optional>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "platform/files/tree_walk.hpp"
#include "platform/threads/cpu_count.hpp"
#include "platform/threads/parallel_chunks.hpp"

namespace qor::store {
namespace fs = std::filesystem;

WorkerPlan plan_verification_workers(unsigned parallelism, std::size_t objects) {
  if (objects == 0) return {};
  std::size_t workers = std::min<std::size_t>({parallelism == 0 ? 1 : parallelism, objects, kMaxVerificationWorkers});
  return {workers, (objects + workers - 1) / workers};
}

std::size_t DeploymentWalk::place_of(std::string_view rel) const {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t at = std::hash<std::string_view>{}(rel) & mask;; at = (at + 1) & mask) {
    if (table_[at] == 0 || path_of(entries_[table_[at] - 1]) == rel) return at;
  }
}

void DeploymentWalk::add(std::string_view rel, const FileInfo& info) {
  if (2 * (entries_.size() + 1) > table_.size()) {
    // Half full at most, so that a probe meets a free place soon.
    std::size_t places = 64;
    while (places < 4 * (entries_.size() + 1)) places *= 2;
    table_.assign(places, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      table_[place_of(path_of(entries_[i]))] = static_cast<std::uint32_t>(i + 1);
    }
  }
  entries_.push_back({paths_.size(), rel.size(), info});
  paths_.append(rel);
  table_[place_of(rel)] = static_cast<std::uint32_t>(entries_.size());
}

const FileInfo* DeploymentWalk::find(std::string_view rel) const {
  if (table_.empty()) return nullptr;
  const std::uint32_t place = table_[place_of(rel)];
  return place == 0 ? nullptr : &entries_[place - 1].info;
}

namespace {

Status walk_into(const StorageDir& deployment, DeploymentWalk& walk, const KnownLooks* known) {
  // Folder by folder: every entry of a folder is judged before any folder below it. A file is
  // looked at only when the operation that made it did not look already.
  auto at = [&](std::string_view rel) { return rel.empty() ? deployment.path : deployment.path / rel; };
  auto tree = platform::TreeWalk::open(deployment.get(), platform::WalkFlags::by_folder | platform::WalkFlags::lazy);
  if (!tree) return fail(io_error_at(tree.error(), deployment.path));
  for (;;) {
    auto more = tree->next();
    if (!more) return fail(io_error_at(more.error(), at(tree->failure().rel)));
    if (!*more) return {};
    const platform::TreeEntry& entry = tree->entry();
    if (entry.looked && entry.info.is_directory()) {
      // Entered by the walk in its turn; the directory rule holds on this look.
      if (!storage_attributes_pass(entry.info)) QOR_CHECK(check_storage_attributes(entry.info, at(entry.rel)));
      continue;
    }
    const std::string_view rel = entry.rel;  // the walk's own text, as long as this entry is current
    const FileInfo* look = nullptr;
    if (known) {
      if (auto found = known->find(std::string(rel)); found != known->end()) look = &found->second;
    }
    if (!look) {
      if (auto looked = tree->look(); !looked) return fail(io_error_at(looked.error(), at(rel)));
      look = &entry.info;
    }
    if (!storage_attributes_pass(*look)) QOR_CHECK(check_storage_attributes(*look, at(rel)));
    if (look->is_directory()) continue;  // a folder since it was listed: the walk enters it in its turn
    ++walk.files;
    walk.add(rel, *look);
  }
}

}  // namespace

DeploymentWalk walk_deployment(const StorageDir& deployment, const KnownLooks* known) {
  DeploymentWalk walk;
  walk.outcome = walk_into(deployment, walk, known);
  return walk;
}

Result<std::uint64_t> count_deployment_files(const StorageDir& deployment) {
  DeploymentWalk walk = walk_deployment(deployment);
  QOR_CHECK(walk.outcome);
  return walk.files;
}

namespace {

// An object to hash (its path's text) and the record it must match, both owned elsewhere.
using ObjectRef = HashesAhead::Object;

using Outcomes = std::vector<std::optional<Result<FileInfo>>>;

// Hashing an object costs its bytes and, beyond them, about as much again as this many bytes for
// opening, looking at and closing it.
constexpr std::uint64_t kObjectOverheadBytes = 16 << 10;
// The claims and the judging of entries are worth a thread each from this many entries on.
constexpr std::size_t kEntriesPerThread = 1024;
// A worker thread is worth starting for this much hashing (a couple of milliseconds of it); less is
// done sooner on the threads at hand.
constexpr std::uint64_t kHashingPerThread = 4 << 20;
// Hashing threads take the objects in runs, about this many per thread: a thread that joins late
// (the caller, once its own checks are done) and objects of uneven sizes then leave no thread
// idle while another still has a long way to go, and taking a run stays cheap.
constexpr std::size_t kRunsPerThread = 16;

std::uint64_t hashing_work(const std::vector<ObjectRef>& objects) {
  std::uint64_t work = 0;
  for (const ObjectRef& object : objects) work += object.record->size + kObjectOverheadBytes;
  return work;
}

// The threads that hashing these objects deserves: the plan's workers (at most 4, at most the
// processors and the objects), fewer for little work.
std::size_t hashing_threads(const std::vector<ObjectRef>& objects) {
  const WorkerPlan plan = plan_verification_workers(platform::available_parallelism(), objects.size());
  return platform::threads_for(hashing_work(objects), kHashingPerThread, plan.workers);
}

// The objects of one run that threads take at a time.
std::size_t hashing_run(std::size_t objects, std::size_t threads) {
  return std::max<std::size_t>(1, objects / (std::max<std::size_t>(1, threads) * kRunsPerThread));
}

// The object rule and the read-only mark for objects [begin, end), in order, up to the first
// failure or until stop is set.
void hash_run(const std::vector<ObjectRef>& objects, std::size_t begin, std::size_t end, Outcomes& outcomes,
              ObjectBuffer& buffer, FolderCache& folders, const std::atomic<bool>& stop) {
  for (std::size_t i = begin; i < end; ++i) {
    if (stop.load(std::memory_order_relaxed)) return;
    const std::string& path = *objects[i].path;
    auto info = verify_object_file(std::string_view(path), "content object", *objects[i].record, buffer, folders);
    if (info && !info->read_only) info = fail(require_read_only(*info, fs::path(path), "content object").error());
    const bool failed = !info;
    outcomes[i] = std::move(info);
    if (failed) return;
  }
}

// The object rule and the read-only mark for each object, in consecutive chunks on at most
// `threads` workers (each with one buffer and its folders for all its chunks); each chunk stops at
// its first failure. An object no chunk reached has no outcome.
Outcomes hash_chunks(const std::vector<ObjectRef>& objects, std::size_t chunk_size, std::size_t threads) {
  Outcomes outcomes(objects.size());
  const std::atomic<bool> never{false};
  const std::size_t workers = std::max<std::size_t>(1, threads);
  std::vector<ObjectBuffer> buffers(workers);
  std::vector<FolderCache> folders(workers);
  platform::run_chunks(
      objects.size(), chunk_size,
      [&](std::size_t begin, std::size_t end, std::size_t worker) {
        hash_run(objects, begin, end, outcomes, buffers[worker], folders[worker], never);
      },
      threads);
  return outcomes;
}

// The objects hashed on the threads that the plan and the work allow, in short runs: the first
// failure in object order is the same whatever the runs.
Outcomes hash_planned(const std::vector<ObjectRef>& objects) {
  const std::size_t threads = hashing_threads(objects);
  return hash_chunks(objects, hashing_run(objects.size(), threads), threads);
}

// The first failure in object order, which is the first in chunk order; an object without an
// outcome before any failure means its worker ended abnormally.
Status first_failure(Outcomes& outcomes, std::vector<FileInfo>& infos) {
  infos.assign(outcomes.size(), FileInfo{});
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i]) return fail("content-object verification worker stopped unexpectedly");
    if (!*outcomes[i]) return fail(std::move(*outcomes[i]).error());
    infos[i] = **outcomes[i];
  }
  return {};
}

Status hash_objects(const std::vector<ObjectRef>& objects, std::size_t chunk_size, std::vector<FileInfo>& infos) {
  assert(chunk_size > 0);
  const std::size_t chunks = (objects.size() + chunk_size - 1) / chunk_size;
  const std::size_t threads = platform::threads_for(hashing_work(objects), kHashingPerThread, chunks);
  Outcomes outcomes = hash_chunks(objects, chunk_size, threads);
  return first_failure(outcomes, infos);
}

}  // namespace

void SharedVerification::claim(const std::vector<std::string_view>& objects, std::vector<Claim>& claims,
                               std::vector<FileInfo>& looks) {
  claims.assign(objects.size(), Claim::mine);
  looks.assign(objects.size(), FileInfo{});
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    auto entry = entries_.find(objects[i]);
    if (entry == entries_.end()) {
      try {
        entries_.emplace(std::string(objects[i]), Entry{});
      } catch (...) {
        // Nothing stays claimed that the caller does not know of.
        for (std::size_t j = 0; j < i; ++j) {
          if (claims[j] == Claim::mine) entries_.erase(entries_.find(objects[j]));
        }
        throw;
      }
      continue;
    }
    if (!entry->second.verified) {
      claims[i] = Claim::elsewhere;
    } else {
      claims[i] = Claim::verified;
      looks[i] = entry->second.look;
    }
  }
}

void SharedVerification::settle(const std::vector<std::pair<std::string_view, const FileInfo*>>& outcomes) {
  if (outcomes.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [object, look] : outcomes) {
      auto entry = entries_.find(object);
      if (entry == entries_.end() || entry->second.verified) continue;
      if (look) {
        entry->second = {true, *look};
      } else {
        entries_.erase(entry);
      }
    }
  }
  settled_.notify_all();
}

bool SharedVerification::await(const std::string& object, FileInfo& look) {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto entry = entries_.find(object);
    if (entry == entries_.end()) return false;
    if (entry->second.verified) {
      look = entry->second.look;
      return true;
    }
    settled_.wait(lock);
  }
}

bool passes_file_rules(const FileInfo& info, std::uint64_t size) {
  return info.is_regular() && !info.redirected() && !info.sparse && info.size == size && info.read_only;
}

Status verify_objects_in_parallel(const std::vector<std::pair<fs::path, FileRecord>>& objects,
                                  std::size_t chunk_size) {
  std::vector<ObjectRef> refs;
  refs.reserve(objects.size());
  for (const auto& [path, record] : objects) refs.push_back({&path.native(), &record});
  std::vector<FileInfo> infos;
  return hash_objects(refs, chunk_size, infos);
}

std::vector<std::optional<Result<FileInfo>>> hash_each_object(const std::vector<HashesAhead::Object>& objects) {
  return hash_planned(objects);
}

HashesAhead::HashesAhead(std::vector<Object> objects) : objects_(std::move(objects)) {
  if (objects_.empty()) return;
  try {
    index();
    const std::size_t threads = hashing_threads(distinct_);
    outcomes_.resize(distinct_.size());
    buffers_.resize(threads);
    folders_.resize(threads);
    // The threads that can be borrowed start now; the wait's thread takes what they leave.
    chunks_.emplace(
        distinct_.size(), hashing_run(distinct_.size(), threads),
        [this](std::size_t begin, std::size_t end, std::size_t worker) {
          hash_run(distinct_, begin, end, outcomes_, buffers_[worker], folders_[worker], stop_);
        },
        threads);
  } catch (...) {
    // Out of memory: nothing is hashed ahead, and the check hashes every object itself.
    slot_.clear();
    table_.clear();
    distinct_.clear();
    outcomes_.clear();
  }
}

void HashesAhead::index() {
  slot_.assign(objects_.size(), kNotHashed);
  distinct_.reserve(objects_.size());
  std::size_t places = 16;
  while (places < 2 * objects_.size()) places *= 2;
  table_.assign(places, 0);
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    const Object& object = objects_[i];
    if (!object.path) continue;
    std::uint32_t& place = table_[place_of(*object.path)];
    const bool fresh = place == 0;
    if (fresh) {
      distinct_.push_back(object);
      place = static_cast<std::uint32_t>(distinct_.size());
    }
    shared_ |= !fresh;
    slot_[i] = place - 1;
  }
}

HashesAhead::~HashesAhead() {
  stop_ = true;
  chunks_.reset();
}

void HashesAhead::wait() {
  if (chunks_) (void)chunks_->finish();
}

const Result<FileInfo>* HashesAhead::outcome_at(std::size_t i) const {
  if (i >= slot_.size() || slot_[i] >= outcomes_.size() || !outcomes_[slot_[i]]) return nullptr;
  return &*outcomes_[slot_[i]];
}

const Result<FileInfo>* HashesAhead::outcome(const fs::path& object) const {
  return outcome(std::string_view(object.native()));
}

std::size_t HashesAhead::place_of(std::string_view path) const {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t at = std::hash<std::string_view>{}(path) & mask;; at = (at + 1) & mask) {
    if (table_[at] == 0 || *distinct_[table_[at] - 1].path == path) return at;
  }
}

const Result<FileInfo>* HashesAhead::outcome(std::string_view object) const {
  if (table_.empty()) return nullptr;
  const std::uint32_t place = table_[place_of(object)];
  if (place == 0 || place - 1 >= outcomes_.size() || !outcomes_[place - 1]) return nullptr;
  return &*outcomes_[place - 1];
}

namespace {

// Entry indices ordered by their sources in path order, entries of one source in entry order. The
// sources of one store share a long lead, which the comparisons skip.
std::vector<std::size_t> entries_in_path_order(const std::vector<LinkedEntry>& entries) {
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (entries.empty()) return order;
  const std::string_view first = entries[0].source.native();
  std::size_t lead = first.size();
  for (const auto& entry : entries) {
    const std::string_view text = entry.source.native();
    const std::size_t n = std::min(lead, text.size());
    const auto differs = std::mismatch(first.begin(), first.begin() + n, text.begin()).first;
    lead = static_cast<std::size_t>(differs - first.begin());
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return path_order(std::string_view(entries[a].source.native()).substr(lead),
                      std::string_view(entries[b].source.native()).substr(lead));
  });
  return order;
}

// The objects a check hashes: the first entry of each source not yet verified claims it.
struct Claims {
  std::unordered_map<std::string_view, std::size_t> by_source;  // source -> the claiming entry
  std::vector<std::size_t> by_path;                              // every entry, by source in path order
  std::vector<std::size_t> claiming;                             // the claiming entries, in path order
};

Result<Claims> claim_objects(const std::vector<LinkedEntry>& entries, const VerificationCache* cache) {
  Claims claims;
  claims.by_source.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const LinkedEntry& entry = entries[i];
    if (cache && !cache->empty() && cache->contains(entry.source)) continue;
    auto [claim, fresh] = claims.by_source.try_emplace(entry.source.native(), i);
    if (fresh) continue;
    // Later entries of an object must carry the same signed content.
    const FileRecord& first = entries[claim->second].record;
    if (first.sha256 != entry.record.sha256 || first.size != entry.record.size ||
        first.executable != entry.record.executable) {
      return fail("one content object has conflicting signed records: " + shown(entry.source));
    }
  }
  // One ordering serves the hashing and the nodes: a source's first entry in it is its claimer.
  claims.by_path = entries_in_path_order(entries);
  for (std::size_t k = 0; k < claims.by_path.size(); ++k) {
    const std::size_t i = claims.by_path[k];
    const std::string& source = entries[i].source.native();
    if (k > 0 && entries[claims.by_path[k - 1]].source.native() == source) continue;
    if (claims.by_source.contains(source)) claims.claiming.push_back(i);
  }
  return claims;
}

// The entries a check judges: linked entries, or records whose sources are their own objects
// (by record, the paths' texts), whose path objects are made only for a message.
struct EntryList {
  const std::vector<LinkedEntry>* linked = nullptr;
  const std::vector<FileRecord>* records = nullptr;
  const std::vector<std::string>* objects = nullptr;

  std::size_t size() const { return linked ? linked->size() : records->size(); }
  const FileRecord& record(std::size_t i) const { return linked ? (*linked)[i].record : (*records)[i]; }
  std::string_view source_text(std::size_t i) const {
    return linked ? std::string_view((*linked)[i].source.native()) : std::string_view((*objects)[i]);
  }
  fs::path source(std::size_t i) const { return linked ? (*linked)[i].source : fs::path((*objects)[i]); }
};

// The looks already taken at each entry's files: the look that found its link source (sources,
// by entry; may be empty), else the hashing's open (opened, by claiming entry, with the claims),
// and the walk (its look at each entry's file found already in deployed, by entry, when given).
// Claims and opened serve only entries without a look of their own.
struct EntryLooks {
  const std::vector<FileInfo>& sources;
  const DeploymentWalk& walk;
  const std::vector<const FileInfo*>* deployed = nullptr;
  const Claims* claims = nullptr;
  const std::vector<FileInfo>* opened = nullptr;
};

// Each entry's rules, judged on the looks already taken; a file none of them saw is looked at now.
// Each entry that gets that far has its source's link count in counts (by entry; when given);
// reached is the number of those entries.
Status judge_entries(const StorageDir& deployment, const EntryList& entries, const EntryLooks& looks,
                     FolderCache& folders, std::size_t& reached, std::vector<std::uint64_t>* counts = nullptr) {
  const std::vector<FileInfo>& source_infos = looks.sources;
  const DeploymentWalk& walk = looks.walk;
  const std::vector<const FileInfo*>* deployed_looks = looks.deployed;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FileRecord& record = entries.record(i);
    FileInfo object;
    if (i < source_infos.size()) {
      object = source_infos[i];
    } else if (auto claim = looks.claims->by_source.find(entries.source_text(i));
               claim != looks.claims->by_source.end()) {
      object = (*looks.opened)[claim->second];
    } else {
      QOR_TRY(object, check_storage_file(entries.source(i), "content object", record.size, folders));
    }
    if (!storage_file_passes(object, record.size) || !object.read_only) {
      const fs::path source = entries.source(i);
      QOR_CHECK(check_storage_file_info(object, source, "content object", record.size));
      QOR_CHECK(require_read_only(object, source, "content object"));
    }
    if (counts) (*counts)[i] = object.link_count;
    reached = i + 1;

    FileInfo deployed;
    const FileInfo* seen = deployed_looks ? (*deployed_looks)[i] : walk.find(record.path);
    if (seen) deployed = *seen;
    // The path for the messages is made only when a rule fails.
    if (!seen || !passes_file_rules(deployed, record.size)) {
      const fs::path deployed_path = deployment / record.path;
      if (seen) {
        QOR_CHECK(check_storage_file_info(deployed, deployed_path, "deployed runtime file", record.size));
      } else {
        QOR_TRY(deployed,
                check_storage_file_below(deployment, record.path, "deployed runtime file", record.size, folders));
      }
      QOR_CHECK(require_read_only(deployed, deployed_path, "deployed runtime file"));
    }
    if (object.id != deployed.id) return fail("runtime file is not hardlinked to its object: " + record.path);
  }
  return {};
}

// The walk passed and saw the entries' files and the three receipts, no more and no fewer.
Status check_walked_count(const DeploymentWalk& walk, std::size_t entries) {
  QOR_CHECK(walk.outcome);
  const std::uint64_t expected = entries + 3;
  if (walk.files != expected) {
    return fail("deployment file-count mismatch: expected " + std::to_string(expected) + ", got " +
                std::to_string(walk.files));
  }
  return {};
}

// Where a verification leaves what it learnt; either may be absent.
struct Sinks {
  LinkCountMap* link_counts = nullptr;
  VerificationCache* cache = nullptr;
};

// The entries to add to the verification cache and the link counts, made ready while the objects
// are still being hashed (each path copied into its own node then), and added once they pass.
struct PreparedNodes {
  VerificationCache verified;
  LinkCountMap counts;
};

// The claimed objects (in path order, each with the look it was found or hashed with) and the link
// counts of the entries reached, each only when the caller keeps it; the first entry of a source
// sets its count, as a try_emplace per entry in entry order would.
PreparedNodes prepare_nodes(const std::vector<LinkedEntry>& entries, const Claims& claims,
                            const std::vector<std::uint64_t>& counts, std::size_t reached, const Sinks& sinks,
                            const std::vector<FileInfo>& looks) {
  PreparedNodes out;
  if (sinks.cache) {
    for (std::size_t i : claims.claiming) {
      out.verified.emplace_hint(out.verified.end(), entries[i].source.native(), looks[i]);
    }
  }
  if (!sinks.link_counts) return out;
  for (std::size_t i : claims.by_path) {
    if (i >= reached) continue;
    const fs::path& source = entries[i].source;
    if (!out.counts.empty() && std::prev(out.counts.end())->first == source.native()) continue;
    out.counts.emplace_hint(out.counts.end(), source.native(), counts[i]);
  }
  return out;
}

// Moves the nodes of an ordered container into another, keeping what the target has: in
// ascending order each finds its place next to the last one at once.
template <class Container>
void splice_in_order(Container& from, Container& into) {
  if (into.empty()) {
    into.swap(from);
    return;
  }
  auto key_of = [](const auto& value) -> const std::string& {
    if constexpr (requires { value.first; }) {
      return value.first;
    } else {
      return value;
    }
  };
  auto last = into.end();
  while (!from.empty()) {
    auto hint = last == into.end() ? into.lower_bound(key_of(*from.begin())) : std::next(last);
    last = into.insert(hint, from.extract(from.begin()));
  }
}

// The object rule and read-only mark for each object (in path order), taking the outcomes hashed
// ahead and hashing the rest on the workers; the first failure in object order is returned.
Status hash_claimed(const std::vector<ObjectRef>& objects, HashesAhead* ahead, std::vector<FileInfo>& infos) {
  Outcomes outcomes(objects.size());
  std::vector<ObjectRef> rest;
  std::vector<std::size_t> rest_at;
  if (ahead) ahead->wait();
  for (std::size_t k = 0; k < objects.size(); ++k) {
    if (ahead) {
      if (const Result<FileInfo>* known = ahead->outcome(std::string_view(*objects[k].path))) {
        outcomes[k] = *known;
        continue;
      }
    }
    rest.push_back(objects[k]);
    rest_at.push_back(k);
  }
  if (!rest.empty()) {
    Outcomes hashed = hash_planned(rest);
    for (std::size_t j = 0; j < rest.size(); ++j) outcomes[rest_at[j]] = std::move(hashed[j]);
  }
  return first_failure(outcomes, infos);
}

}  // namespace

Status verify_deployment_files(const StorageDir& deployment, const std::vector<LinkedEntry>& entries,
                               const DeploymentFilesOptions& options) {
  LinkCountMap* const link_counts = options.link_counts;
  VerificationCache* const cache = options.cache;
  const Sinks sinks{link_counts, cache};
  // Without what earlier steps saw, the deployment is walked here and nothing else is known.
  const std::vector<FileInfo> no_looks;
  std::optional<DeploymentWalk> own_walk;
  std::optional<SeenBefore> own_seen;
  if (!options.seen) {
    own_walk = walk_deployment(deployment);
    own_seen.emplace(SeenBefore{*own_walk, no_looks});
  }
  const SeenBefore& seen = options.seen ? *options.seen : *own_seen;
  std::optional<FolderCache> own_folders;
  FolderCache& folders = options.folders ? *options.folders : own_folders.emplace();
  const DeploymentWalk& walk = seen.walk;
  QOR_CHECK(check_walked_count(walk, entries.size()));
  const EntryList list{.linked = &entries};
  std::size_t reached = 0;
  const bool looked = !seen.sources.empty() && seen.sources.size() == entries.size();
  const std::vector<const FileInfo*>* deployed =
      seen.deployed && seen.deployed->size() == entries.size() ? seen.deployed : nullptr;
  if (looked && seen.sources_hashed && !link_counts && !cache) {
    // Every source passed its hashing and no two entries share one: no claim can conflict and
    // nothing is left to hash, so only the entries' own rules remain to be judged.
    return judge_entries(deployment, list, {.sources = seen.sources, .walk = walk, .deployed = deployed}, folders,
                         reached);
  }
  std::vector<FileInfo> opened(entries.size());
  std::vector<std::uint64_t> counts(entries.size());
  std::optional<Result<Claims>> claimed;
  std::optional<Status> judged;
  std::optional<PreparedNodes> prepared;
  if (looked) {
    // With the looks that found the link sources, the entries are judged while the objects hashed
    // ahead are still being hashed, and the claims and the nodes to add are made beside that on
    // a second thread; every verdict still waits for its turn.
    for (std::size_t i = 0; i < entries.size(); ++i) counts[i] = seen.sources[i].link_count;
    (void)platform::run_chunks(
        2, 1,
        [&](std::size_t part, std::size_t, std::size_t) {
          if (part == 0) {
            claimed = claim_objects(entries, cache);
            if (*claimed) prepared = prepare_nodes(entries, **claimed, counts, entries.size(), sinks, seen.sources);
          } else {
            judged = judge_entries(deployment, list, {.sources = seen.sources, .walk = walk, .deployed = deployed},
                                   folders, reached);
          }
        },
        platform::threads_for(entries.size(), kEntriesPerThread, 2));
    if (!claimed || !judged) return fail("content-object verification worker stopped unexpectedly");
  } else {
    claimed = claim_objects(entries, cache);
  }
  QOR_TRY(Claims claims, std::move(*claimed));
  std::vector<ObjectRef> objects;
  objects.reserve(claims.claiming.size());
  for (std::size_t i : claims.claiming) objects.push_back({&entries[i].source.native(), &entries[i].record});

  // The objects are hashed in path order; what the hashing opened is the freshest look at each.
  // Sources that all passed their hashing ahead have nothing left to hash.
  if (!objects.empty() && !(looked && seen.sources_hashed)) {
    std::vector<FileInfo> infos;
    QOR_CHECK(hash_claimed(objects, seen.ahead, infos));
    for (std::size_t k = 0; k < objects.size(); ++k) opened[claims.claiming[k]] = infos[k];
  }
  if (!looked) {
    judged = judge_entries(deployment, list,
                           {.sources = seen.sources, .walk = walk, .deployed = deployed, .claims = &claims,
                            .opened = &opened},
                           folders, reached, &counts);
  }
  // Nodes made for every entry serve unless the judging stopped early.
  if (!prepared || reached != entries.size()) {
    prepared = prepare_nodes(entries, claims, counts, reached, sinks, looked ? seen.sources : opened);
  }
  if (cache) splice_in_order(prepared->verified, *cache);
  if (link_counts) splice_in_order(prepared->counts, *link_counts);
  return *judged;
}

Status verify_deployment_records(const StorageDir& deployment, const std::vector<FileRecord>& records,
                                 const std::vector<std::string>& objects, const SeenBefore& seen,
                                 FolderCache& folders) {
  const bool own_objects_passed = seen.sources_hashed && seen.sources.size() == records.size() &&
                                  objects.size() == records.size() && seen.deployed &&
                                  seen.deployed->size() == records.size();
  if (!own_objects_passed) {
    std::vector<LinkedEntry> entries;
    entries.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) entries.push_back({records[i], fs::path(objects[i])});
    return verify_deployment_files(deployment, entries, {.seen = &seen, .folders = &folders});
  }
  QOR_CHECK(check_walked_count(seen.walk, records.size()));
  std::size_t reached = 0;
  return judge_entries(deployment, EntryList{.records = &records, .objects = &objects},
                       {.sources = seen.sources, .walk = seen.walk, .deployed = seen.deployed}, folders, reached);
}

}  // namespace qor::store
