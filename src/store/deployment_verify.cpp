#include "store/deployment_verify.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/hex.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/threads/cpu_count.hpp"
#include "platform/threads/parallel_chunks.hpp"
#include "store/layout.hpp"
#include "store/receipts.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

// Searching a record's link source takes a few looks at files: a worker thread is worth starting
// for this many searches.
constexpr std::size_t kSearchesPerThread = 256;

Result<AuthenticatedManifest> verify_receipts_in(const StorageDir& deployment,
                                                 const std::vector<TrustedPublisher>& trusted,
                                                 bool require_read_only) {
  QOR_TRY(ReceiptBytes bytes, read_installed_receipts(deployment, require_read_only));
  auto verified = formats::verify_manifest_signature(bytes.manifest, bytes.signature, bytes.publisher_key, trusted);
  if (!verified) return fail("installed receipt verification failed: " + verified.error().message);
  return std::move(verified).value();
}

std::string outside_identity(const fs::path& identity, const fs::path& deployment) {
  return "installed runtime is outside its signed identity path: expected " + shown(identity) + ", got " +
         shown(deployment);
}

// Each record with the object or shard its deployed file is a hard link of (none made when every
// source is the record's own object, settled by the hashing ahead, and the caller keeps nothing),
// and the attributes that source was found with; the walk's look at each record's deployed file
// (null: not seen); whether every source was settled by the hashing ahead.
struct FoundSources {
  std::vector<LinkedEntry> entries;
  std::vector<FileInfo> infos;
  std::vector<const FileInfo*> deployed;
  bool all_hashed = false;
};

// The link source of every record, looked for on the verification workers once the objects are
// hashed: an object that passed its hashing and is the very file the walk saw at the record's path
// is its source, as the search would have found it first; any other record is searched. A search
// only looks, so the first failure in record order is the one a search record by record meets.
// What does not need the hashing's outcomes is made while the workers still hash; the linked
// entries then only when the caller keeps counts or a cache (want_entries).
Result<FoundSources> find_linked_objects(const fs::path& store_root, const StorageDir& deployment,
                                         const std::vector<FileRecord>& records,
                                         const std::vector<std::string>& objects, const DeploymentWalk& walk,
                                         HashesAhead& ahead,
                                         const std::vector<const VerificationCache::value_type*>& cached,
                                         bool want_entries) {
  const std::size_t n = records.size();
  FoundSources found{{}, std::vector<FileInfo>(n), std::vector<const FileInfo*>(n), true};
  for (std::size_t i = 0; i < n; ++i) found.deployed[i] = walk.find(records[i].path);
  // A record's own object is its source unless the search finds another.
  auto make_entries = [&] {
    if (!found.entries.empty() || n == 0) return;
    found.entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) found.entries.push_back({records[i], fs::path(objects[i])});
  };
  if (want_entries) make_entries();
  // Per record: not reached, found, or failed (with the failure kept by its chunk, which stops there).
  enum : unsigned char { kUnreached, kFound, kFailed };
  std::vector<unsigned char> state(n, kUnreached);
  ahead.wait();
  // The records settled by the hashing take a lookup each; the others are searched, in record
  // order, in chunks on as many workers as their searches deserve.
  std::vector<std::size_t> searched;
  for (std::size_t i = 0; i < n; ++i) {
    const FileInfo* deployed = found.deployed[i];
    const Result<FileInfo>* hashed = ahead.outcome_at(i);
    if (deployed && hashed && *hashed && (*hashed)->id == deployed->id) {
      found.infos[i] = **hashed;
      state[i] = kFound;
      continue;
    }
    // An object this pass hashed earlier is known by that look, as long as it holds for this
    // record too; anything else is looked at again.
    const VerificationCache::value_type* known = cached[i];
    if (deployed && known && known->second.id == deployed->id && passes_file_rules(known->second, records[i].size)) {
      found.infos[i] = known->second;
      found.all_hashed = false;
      state[i] = kFound;
      continue;
    }
    searched.push_back(i);
  }
  if (!found.all_hashed || !searched.empty() || ahead.shared()) make_entries();
  if (searched.empty()) return found;
  found.all_hashed = false;
  const WorkerPlan plan = plan_verification_workers(platform::available_parallelism(), searched.size());
  // A chunk's failure and the record it stopped at.
  std::vector<std::optional<std::pair<std::size_t, Error>>> chunk_failure(plan.workers);
  platform::run_chunks(
      searched.size(), plan.chunk_size,
      [&](std::size_t begin, std::size_t end, std::size_t) {
        FolderCache folders;
        for (std::size_t k = begin; k < end; ++k) {
          const std::size_t i = searched[k];
          auto linked = find_linked_object(store_root, deployment, records[i],
                                           {.folders = &folders, .deployed_seen = found.deployed[i]});
          if (!linked) {
            chunk_failure[begin / plan.chunk_size].emplace(i, std::move(linked).error());
            state[i] = kFailed;
            break;  // later records of the chunk cannot come first
          }
          found.entries[i].source = std::move(linked->path);
          found.infos[i] = linked->info;
          state[i] = kFound;
        }
      },
      platform::threads_for(searched.size(), kSearchesPerThread, plan.workers));
  for (std::size_t i : searched) {
    if (state[i] == kFound) continue;
    // Unreached before a failure of its chunk: the chunk's worker ended abnormally.
    if (state[i] == kUnreached) return fail("content-object verification worker stopped unexpectedly");
    for (auto& failure : chunk_failure) {
      if (failure && failure->first == i) return fail(std::move(failure->second));
    }
    return fail("content-object verification worker stopped unexpectedly");
  }
  return found;
}

Result<platform::FileId> id_of(const StorageDir& dir) {
  auto info = platform::stat_fd(dir.get());
  if (!info) return fail(io_error_at(info.error(), dir.path));
  return info->id;
}

}  // namespace

Result<AuthenticatedManifest> verify_installed_receipt(const fs::path& deployment,
                                                       const std::vector<TrustedPublisher>& trusted,
                                                       bool require_read_only) {
  QOR_TRY(StorageDir dir, open_storage_directory(deployment, "runtime deployment"));
  return verify_receipts_in(dir, trusted, require_read_only);
}

Status check_deployment_record(const VerifiedDeployment& record, const AuthenticatedManifest& verified,
                               const fs::path& identity_path) {
  if (record.manifest_sha256 != verified.manifest_sha256) {
    return fail("installed runtime manifest identity does not match verification");
  }
  if (!same_path_components(record.path, identity_path)) {
    return fail("installed runtime path does not match its signed identity: expected " + shown(identity_path) +
                ", got " + shown(record.path));
  }
  return {};
}

namespace {

// Objects claimed at a time from a shared pass: the proofs running together take turns at the
// objects they share, so that each hashes its share while the others hash theirs.
constexpr std::size_t kClaimRun = 32;

// The objects of a shared pass that one proof needs, each proved once for the whole pass: claimed
// a run at a time, the claimed ones hashed and settled at once (verified, or released for whoever
// needs them) before the next run is claimed. What the pass proved is learnt with its look;
// objects another proof was hashing are waited for only once every claim of this one is settled.
class SharedSources {
 public:
  SharedSources(SharedVerification& shared, const std::vector<std::string>& objects,
                const std::vector<FileRecord>& records)
      : shared_(shared), objects_(objects), records_(records), claim_of_(records.size()) {
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      auto [at, fresh] = first.try_emplace(objects[i], unique_.size());
      if (fresh) unique_.push_back(i);
      claim_of_[i] = at->second;
    }
    claims_.assign(unique_.size(), SharedVerification::Claim::elsewhere);
    looks_.resize(unique_.size());
  }
  ~SharedSources() { settle_run({}); }
  SharedSources(const SharedSources&) = delete;
  SharedSources& operator=(const SharedSources&) = delete;

  // Claims and hashes this proof's share of the objects.
  void hash_share() {
    for (begin_ = 0; begin_ < unique_.size(); begin_ = end_) {
      end_ = std::min(unique_.size(), begin_ + kClaimRun);
      std::vector<std::string_view> run;
      for (std::size_t k = begin_; k < end_; ++k) run.push_back(objects_[unique_[k]]);
      std::vector<SharedVerification::Claim> claimed;
      std::vector<FileInfo> looks;
      shared_.claim(run, claimed, looks);
      std::vector<HashesAhead::Object> mine;
      for (std::size_t k = begin_; k < end_; ++k) {
        claims_[k] = claimed[k - begin_];
        looks_[k] = looks[k - begin_];
        if (claims_[k] == SharedVerification::Claim::mine) {
          mine.push_back({&objects_[unique_[k]], &records_[unique_[k]]});
        }
      }
      const std::vector<std::optional<Result<FileInfo>>> outcomes = hash_each_object(mine);
      settle_run(outcomes);
    }
  }

  // Waits for the objects other proofs were hashing; then the look of every object the pass
  // proved, by record (null for one it did not), kept in learnt.
  std::vector<const VerificationCache::value_type*> proved(VerificationCache& learnt) {
    std::vector<const VerificationCache::value_type*> by_record(records_.size(), nullptr);
    for (std::size_t k = 0; k < unique_.size(); ++k) {
      if (claims_[k] == SharedVerification::Claim::elsewhere &&
          shared_.await(objects_[unique_[k]], looks_[k])) {
        claims_[k] = SharedVerification::Claim::verified;
      }
    }
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const std::size_t k = claim_of_[i];
      if (claims_[k] == SharedVerification::Claim::verified) {
        by_record[i] = &*learnt.emplace(objects_[i], looks_[k]).first;
      }
    }
    return by_record;
  }

 private:
  // Settles the claims of the current run, each by its own outcome (in the order of the run's
  // claimed objects); one without an outcome (all of them, when there are none) is released.
  void settle_run(const std::vector<std::optional<Result<FileInfo>>>& outcomes) {
    std::vector<std::pair<std::string_view, const FileInfo*>> settled;
    std::size_t j = 0;
    for (std::size_t k = begin_; k < end_; ++k) {
      if (claims_[k] != SharedVerification::Claim::mine) continue;
      const FileInfo* look = nullptr;
      if (j < outcomes.size() && outcomes[j] && *outcomes[j]) {
        looks_[k] = **outcomes[j];
        look = &looks_[k];
      }
      ++j;
      // An object that did not pass stays this proof's own: its checks hash it again and report it.
      if (look) claims_[k] = SharedVerification::Claim::verified;
      settled.emplace_back(objects_[unique_[k]], look);
    }
    shared_.settle(settled);
    begin_ = end_;
  }

  SharedVerification& shared_;
  const std::vector<std::string>& objects_;
  const std::vector<FileRecord>& records_;
  std::vector<std::size_t> claim_of_;  // record -> its object's position among the unique ones
  std::vector<std::size_t> unique_;    // the first record of each object
  std::vector<SharedVerification::Claim> claims_;
  std::vector<FileInfo> looks_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;  // the run claimed and not yet settled
};

// A deployment walked on a thread of its own while its receipts are proved; walked on the taking
// thread when no thread can be had.
class WalkAhead {
 public:
  explicit WalkAhead(StorageDir dir) : dir_(std::move(dir)) {
    worker_.emplace([this] { walk_ = walk_deployment(dir_); });
  }

  const fs::path& path() const { return dir_.path; }
  const DeploymentWalk& take() {
    worker_->join();
    if (!walk_) walk_ = walk_deployment(dir_);
    return *walk_;
  }

 private:
  StorageDir dir_;
  std::optional<DeploymentWalk> walk_;
  std::optional<platform::LoanedThread> worker_;  // last: joined before the rest goes
};

// The content objects a deployment's records name, and the hashing of those the cache does not
// know begun on the workers; the deployment's walk, when it was begun with them.
struct NamedObjects {
  const FileRecord* records = nullptr;  // named from these (their first); null: nothing named
  std::vector<std::string> objects;     // by record, the paths' texts
  std::vector<const VerificationCache::value_type*> cached;
  std::optional<HashesAhead> ahead;
  std::optional<WalkAhead> walk;
};

// Names every record's object and starts hashing the ones the cache does not know, unless a
// shared pass hashes them (then nothing is hashed ahead). Records not proved yet name objects
// only when every digest has the form of one, so that no text read from a receipt can reach
// outside the objects folders; otherwise nothing is named and the proof's own steps refuse them.
void name_objects(NamedObjects& named, const fs::path& store_root, const std::vector<FileRecord>& records,
                  const VerificationCache* cache, bool shared, bool proved) {
  if (!proved) {
    for (const FileRecord& record : records) {
      if (!is_lower_hex(record.sha256, 64)) return;
    }
  }
  named.records = records.data();
  named.objects.reserve(records.size());
  for (const FileRecord& record : records) named.objects.push_back(content_object_path_text(store_root, record));
  named.cached.assign(records.size(), nullptr);
  std::vector<HashesAhead::Object> hashed(records.size());
  if (!shared) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (cache && !cache->empty()) {
        if (auto hit = cache->find(named.objects[i]); hit != cache->end()) {
          named.cached[i] = &*hit;
          continue;
        }
      }
      hashed[i] = {&named.objects[i], &records[i]};
    }
  }
  named.ahead.emplace(std::move(hashed));
}

// What one check of receipts and files is handed: where the counts and the hashed objects go
// (nowhere when null), the shared pass it is part of, and the objects named (and hashed ahead)
// from these very records before they were proved, which are taken as they are.
struct ReceiptsAndFiles {
  LinkCountMap* link_counts = nullptr;
  VerificationCache* cache = nullptr;
  // With a shared pass, objects another verification hashes are waited for.
  SharedVerification* shared = nullptr;
  NamedObjects* early = nullptr;
};

// The receipts and the whole deployment.
Status check_receipts_and_files(const fs::path& store_root, const StorageDir& deployment,
                                const AuthenticatedManifest& runtime, const ReceiptsAndFiles& given) {
  LinkCountMap* const link_counts = given.link_counts;
  VerificationCache* cache = given.cache;
  SharedVerification* const shared = given.shared;
  NamedObjects* const early = given.early;
  QOR_TRY(StorageDir receipts, open_storage_directory_at(deployment, kReceiptDir, "runtime receipt directory"));
  auto compare = [&](std::string_view name, std::string_view expected, std::string_view label, std::size_t limit) {
    return compare_receipt_file_at(receipts.get(), name, receipts / name, expected, label, limit);
  };
  QOR_CHECK(compare(kManifestReceiptName, runtime.manifest_bytes, "manifest receipt", kManifestReceiptLimit));
  QOR_CHECK(compare(kSignatureReceiptName, runtime.signature_bytes, "signature receipt", kControlReceiptLimit));
  QOR_CHECK(compare(kPublisherKeyReceiptName, runtime.publisher_key_bytes, "publisher-key receipt",
                    kControlReceiptLimit));

  // The objects the records name are hashed while the deployment is walked once, and the links
  // are found with the hashing's and the walk's looks at each file; every check still reports in
  // its own turn.
  const std::vector<FileRecord>& records = runtime.manifest.files;
  NamedObjects own;
  NamedObjects& named = early && early->records && early->records == records.data() ? *early : own;
  if (!named.records) name_objects(named, store_root, records, cache, shared != nullptr, true);
  // With a shared pass, this proof hashes its share of the objects as it claims them and learns
  // the rest from the pass; what it learns is kept here.
  VerificationCache learnt;
  std::optional<SharedSources> sources;
  if (shared) {
    cache = &learnt;
    sources.emplace(*shared, named.objects, records);
    sources->hash_share();
  }
  // A walk begun early served when it walks this very folder under this very name (the caller
  // proved the folder it walked is this one).
  std::optional<DeploymentWalk> own_walk;
  if (!named.walk || named.walk->path().native() != deployment.path.native()) own_walk = walk_deployment(deployment);
  const DeploymentWalk& walk = own_walk ? *own_walk : named.walk->take();
  if (sources) named.cached = sources->proved(learnt);
  QOR_TRY(FoundSources found, find_linked_objects(store_root, deployment, records, named.objects, walk, *named.ahead,
                                                  named.cached, link_counts || cache));
  FolderCache folders;
  const SeenBefore seen{walk, found.infos, &*named.ahead, found.all_hashed && !named.ahead->shared(), &found.deployed};
  if (found.entries.size() != records.size()) {
    return verify_deployment_records(deployment, records, named.objects, seen, folders);
  }
  return verify_deployment_files(deployment, found.entries,
                                 {.seen = &seen, .link_counts = link_counts, .cache = cache, .folders = &folders});
}

Result<VerifiedDeployment> verify_installed(const fs::path& store_root, const fs::path& deployment,
                                            const std::vector<TrustedPublisher>& trusted,
                                            const InstalledVerificationOptions& options) {
  SharedVerification* const shared = options.shared;
  VerificationCache* const cache = shared ? nullptr : options.cache;
  QOR_TRY(StorageDir given, open_storage_directory(deployment, "runtime deployment"));
  QOR_TRY(ReceiptBytes bytes, read_installed_receipts(given, true));
  // The objects are hashed from the records as soon as they are read, while the signature, the
  // identity and the receipts are proved; the hashing's outcomes count only once all of that has
  // passed. The records stay in parsed, then in verified, both declared before the hashing and
  // so outliving it.
  VerifiedDeployment verified;
  formats::ParsedManifest parsed{std::move(bytes.manifest), {}};
  NamedObjects early;
  Result<formats::RuntimeManifest> read = formats::parse_runtime_manifest(parsed.bytes);
  if (read) {
    parsed.manifest = std::move(read).value();
    if (!shared) {
      name_objects(early, store_root, parsed.manifest.files, cache, false, false);
      // The folder given is walked meanwhile under the name its records imply; the walk counts only
      // once that name is proved to be the folder's (below).
      auto identity = deployment_identity_path(store_root, parsed.manifest);
      if (early.records && identity && same_path_components(*identity, deployment)) {
        if (auto same = platform::reopen_dir(given.get()); same) {
          early.walk.emplace(StorageDir{std::move(same).value(), std::move(identity).value()});
        }
      }
    }
  }
  {
    auto authenticated =
        read ? formats::verify_manifest_signature(parsed, bytes.signature, bytes.publisher_key, trusted)
             : formats::verify_manifest_signature(parsed.bytes, bytes.signature, bytes.publisher_key, trusted);
    if (!authenticated) return fail("installed receipt verification failed: " + authenticated.error().message);
    verified.runtime = std::move(authenticated).value();
  }
  const AuthenticatedManifest& runtime = verified.runtime;
  QOR_TRY(fs::path identity, deployment_identity_path(store_root, runtime.manifest));
  if (!same_path_components(identity, deployment)) return fail(outside_identity(identity, deployment));

  verified.path = identity;
  verified.manifest_sha256 = runtime.manifest_sha256;
  QOR_CHECK(check_deployment_record(verified, runtime, identity));

  // The folder proved so far must be the one reached from the store root without following any
  // link: a linked runtime or version folder would put a deployment somewhere else.
  QOR_TRY(StorageDir bound, open_identity_directory(store_root, runtime.manifest));
  QOR_TRY(platform::FileId given_id, id_of(given));
  QOR_TRY(platform::FileId bound_id, id_of(bound));
  if (given_id != bound_id) return fail(outside_identity(identity, deployment));

  QOR_CHECK(check_receipts_and_files(
      store_root, bound, runtime,
      {.link_counts = options.link_counts, .cache = cache, .shared = shared, .early = &early}));
  return verified;
}

}  // namespace

Status check_deployment_receipts(const fs::path& store_root, const StorageDir& deployment,
                                 const AuthenticatedManifest& runtime, const ReceiptCheckOptions& options) {
  return check_receipts_and_files(store_root, deployment, runtime, {.link_counts = options.link_counts,
                                                                    .cache = options.cache});
}

Result<VerifiedDeployment> verify_installed_deployment(const fs::path& store_root, const fs::path& deployment,
                                                       const std::vector<TrustedPublisher>& trusted,
                                                       const InstalledVerificationOptions& options) {
  return verify_installed(store_root, deployment, trusted, options);
}

Result<VerifiedDeployment> verify_deployment(const fs::path& store_root, const fs::path& deployment,
                                             const std::vector<TrustedPublisher>& trusted) {
  return verify_installed(store_root, deployment, trusted, {});
}

}  // namespace qor::store
