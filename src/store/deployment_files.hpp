#pragma once
// The whole-deployment check: nothing but the manifest's files and the three receipts, every
// content object hashed once (on up to 4 worker threads), every file a hard link of its object.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "store/objects.hpp"
#include "store/storage.hpp"
#include "store/store_error.hpp"

namespace qor::store {

// Objects already hashed successfully during one verification pass; discovery shares one across
// every deployment it verifies, so a shared object is hashed once.
using VerificationCache = std::set<std::filesystem::path>;

inline constexpr std::size_t kMaxVerificationWorkers = 4;

struct WorkerPlan {
  std::size_t workers = 0;
  std::size_t chunk_size = 0;
  bool operator==(const WorkerPlan&) const = default;
};

// workers = the smallest of the available parallelism (1 when unknown, i.e. 0), the number of
// objects and 4; chunk size = objects / workers rounded up. No objects, no workers.
WorkerPlan plan_verification_workers(unsigned parallelism, std::size_t objects);

// The regular files below a deployment, walked depth-first; every folder is held to the
// directory rule ("deployment directory") and every entry to the link, reparse and sparse rules.
StoreResult<std::uint64_t> count_deployment_files(const std::filesystem::path& deployment);
StoreResult<std::uint64_t> count_deployment_files(const StorageDir& deployment);

// Hashes each (object, record) pair against its record and requires the read-only mark, one
// scoped worker per consecutive chunk; the first failure in chunk order is returned once every
// worker has ended.
StoreStatus verify_objects_in_parallel(const std::vector<std::pair<std::filesystem::path, FileRecord>>& objects,
                                       std::size_t chunk_size);

// The file count (records + 3), one signed record per object, the objects hashed (those not yet in
// the cache), then per entry: the object and the deployed file read-only, of the record's size,
// and one file. The link sources' counts are recorded in the map.
StoreStatus verify_deployment_files(const std::filesystem::path& deployment, const std::vector<LinkedEntry>& entries,
                                    LinkCountMap& link_counts, VerificationCache& cache);
StoreStatus verify_deployment_files(const StorageDir& deployment, const std::vector<LinkedEntry>& entries,
                                    LinkCountMap& link_counts, VerificationCache& cache, FolderCache& folders);

}  // namespace qor::store
