#pragma once
// The whole-deployment check: nothing but the manifest's files and the three receipts, every
// content object hashed once (on up to 4 worker threads), every file a hard link of its object.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/threads/parallel_chunks.hpp"
#include "store/objects.hpp"
#include "store/storage.hpp"
#include "store/store_error.hpp"

namespace qor::store {


// The objects of one pass verified by several verifications at once (a discovery): each object is
// hashed by the first verification that claims it, and one that needs it meanwhile waits for that
// outcome instead of hashing it again. A verification waits only once it holds no unsettled claim,
// so none waits for another that waits for it.
class SharedVerification {
 public:
  enum class Claim {
    verified,  // hashed already: its look is given
    mine,      // claimed now: the caller must settle it (verified or released)
    elsewhere  // being hashed by another verification
  };

  // Claims every object at once (one lock for a whole deployment): claims[i] for objects[i], and
  // the look of each one already verified in looks[i].
  void claim(const std::vector<std::string_view>& objects, std::vector<Claim>& claims, std::vector<FileInfo>& looks);
  // Settles claims at once: an object with a look passed its hashing; one without is released, to
  // be hashed by whoever needs it.
  void settle(const std::vector<std::pair<std::string_view, const FileInfo*>>& outcomes);
  // Waits while another verification hashes the object; true, with its look, when it passed.
  bool await(const std::string& object, FileInfo& look);

 private:
  struct Entry {
    bool verified = false;  // else being hashed
    FileInfo look;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::mutex mutex_;
  std::condition_variable settled_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
};

inline constexpr std::size_t kMaxVerificationWorkers = 4;

struct WorkerPlan {
  std::size_t workers = 0;
  std::size_t chunk_size = 0;
  bool operator==(const WorkerPlan&) const = default;
};

// workers = the smallest of the available parallelism (1 when unknown, i.e. 0), the number of
// objects and 4; chunk size = objects / workers rounded up. No objects, no workers.
WorkerPlan plan_verification_workers(unsigned parallelism, std::size_t objects);

// Whether the regular-file rule with this size and the read-only mark hold.
bool passes_file_rules(const FileInfo& info, std::uint64_t size);

// What one walk of a deployment saw: the number of regular files and the attributes of every
// entry that is not a folder, by its "/"-separated path below the deployment. A failure ends the
// walk and waits in outcome for the caller to report it in its turn.
struct DeploymentWalk {
  std::uint64_t files = 0;
  Status outcome;

  // The look at the entry at rel (one path once).
  void add(std::string_view rel, const FileInfo& info);
  const FileInfo* find(std::string_view rel) const;

 private:
  struct Entry {
    std::size_t at = 0;  // its path's place in paths_
    std::size_t length = 0;
    FileInfo info;
  };

  std::string_view path_of(const Entry& entry) const { return {paths_.data() + entry.at, entry.length}; }
  // The table position holding rel, or the free one where it would go.
  std::size_t place_of(std::string_view rel) const;

  // The paths one after another in one text and the looks in one list, found through an
  // open-addressing table of entry + 1 (0: free): a node and a text of its own per entry cost
  // about as much to make and to let go as looking at the file, for a runtime of small files.
  std::string paths_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> table_;
};

// Looks at entries of a tree taken by the operation that just made them, by "/"-separated path
// below the tree.
using KnownLooks = std::unordered_map<std::string, FileInfo>;

// The entries below a deployment, walked depth-first and each looked at once (an entry with a
// look in known is judged on that look); every folder is held to the directory rule ("deployment
// directory") and every entry to the link, reparse and sparse rules.
DeploymentWalk walk_deployment(const StorageDir& deployment, const KnownLooks* known = nullptr);

// The regular files of a walk of the deployment.
Result<std::uint64_t> count_deployment_files(const StorageDir& deployment);

// Hashes each (object, record) pair against its record and requires the read-only mark, one
// scoped worker per consecutive chunk; the first failure in chunk order is returned once every
// worker has ended.
Status verify_objects_in_parallel(const std::vector<std::pair<std::filesystem::path, FileRecord>>& objects,
                                  std::size_t chunk_size);

// Objects hashed ahead: while a deployment's receipts are proved and the deployment is walked,
// the workers already hash the objects its records name, and the thread that waits for them
// hashes what they have not yet taken. The later steps take from here the outcome of each object
// it hashed and hash the others themselves, and report in their own turn, so what is reported
// stays what the checks in their order meet.
class HashesAhead {
 public:
  // An object to hash and the record it must match (both the caller's, alive as long as this is).
  // An object without a path is not hashed.
  struct Object {
    const std::string* path = nullptr;
    const FileRecord* record = nullptr;
  };

  // Starts hashing the objects (in any order; a path's first record counts) on the threads that
  // can be borrowed, as many as the work deserves; what they leave is hashed by the wait.
  explicit HashesAhead(std::vector<Object> objects);
  // Stops the workers after their current object and waits for them.
  ~HashesAhead();
  HashesAhead(const HashesAhead&) = delete;
  HashesAhead& operator=(const HashesAhead&) = delete;

  // Hashes on this thread what the workers have not taken, then waits for them (from one thread
  // at a time).
  void wait();
  // Once waited for: the outcome of the object rule and read-only mark for the object given at
  // position i, or for the object at a path; null when it was not hashed here.
  const Result<FileInfo>* outcome_at(std::size_t i) const;
  const Result<FileInfo>* outcome(const std::filesystem::path& object) const;
  const Result<FileInfo>* outcome(std::string_view object) const;
  // Whether two positions named one object.
  bool shared() const { return shared_; }

 private:
  static constexpr std::size_t kNotHashed = static_cast<std::size_t>(-1);

  // Each distinct path once, in the order given.
  void index();
  // The table position holding path, or the free one where it would go.
  std::size_t place_of(std::string_view path) const;

  std::vector<Object> objects_;                              // as given
  std::vector<Object> distinct_;                             // by outcome: its path and first record
  std::vector<std::size_t> slot_;                            // position -> its path's outcome
  // Each hashed path's outcome, found through an open-addressing table of outcome + 1 (0: free):
  // a node per path cost about as much as hashing a small object, before any hashing began.
  std::vector<std::uint32_t> table_;
  std::vector<std::optional<Result<FileInfo>>> outcomes_;
  bool shared_ = false;
  std::atomic<bool> stop_{false};
  // One hashing buffer and folder cache per worker.
  std::vector<ObjectBuffer> buffers_;
  std::vector<FolderCache> folders_;
  std::optional<platform::BegunChunks> chunks_;  // last: finished before the rest goes
};

// Each object's outcome of the object rule and the read-only mark, by position, hashed on as many
// workers as the objects' bytes deserve; each chunk stops at its first failure, so an object after
// one may have no outcome.
std::vector<std::optional<Result<FileInfo>>> hash_each_object(const std::vector<HashesAhead::Object>& objects);

// What earlier steps of one verification saw, so that no file is looked at twice: the walk of the
// deployment, the attributes each entry's link source was found with (by entry; may be empty),
// the objects hashed ahead (may be null), whether every entry's source is an object hashed ahead
// that passed there, no two entries sharing one, and the walk's look at each entry's deployed
// file found already (by entry, null where the walk saw none; when given with the sources).
struct SeenBefore {
  const DeploymentWalk& walk;
  const std::vector<FileInfo>& sources;
  HashesAhead* ahead = nullptr;
  bool sources_hashed = false;
  const std::vector<const FileInfo*>* deployed = nullptr;
};

// What a whole-deployment check is handed beside the deployment and its entries; every member may
// be left out.
struct DeploymentFilesOptions {
  // What earlier steps of the same verification saw; without it the deployment is walked here.
  const SeenBefore* seen = nullptr;
  // Where the link sources' counts are recorded.
  LinkCountMap* link_counts = nullptr;
  // Objects found here are not hashed again, and the objects hashed join it.
  VerificationCache* cache = nullptr;
  // The folders the looks at files go through; the check keeps its own when none is given.
  FolderCache* folders = nullptr;
};

// The file count (records + 3), one signed record per object, the objects hashed (those not yet in
// the cache), then per entry: the object and the deployed file read-only, of the record's size,
// and one file.
Status verify_deployment_files(const StorageDir& deployment, const std::vector<LinkedEntry>& entries,
                               const DeploymentFilesOptions& options = {});
// The same for a caller that keeps neither counts nor cache, where each record's source is its own
// object (its path's text in objects, by record), every one hashed ahead and passed there, none
// shared (seen.sources_hashed, with the sources and the deployed files' looks by record): no
// linked entries are made for it.
Status verify_deployment_records(const StorageDir& deployment, const std::vector<FileRecord>& records,
                                 const std::vector<std::string>& objects, const SeenBefore& seen,
                                 FolderCache& folders);

}  // namespace qor::store
