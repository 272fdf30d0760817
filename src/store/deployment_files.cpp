#include "store/deployment_files.hpp"

#include <algorithm>
#include <cassert>
#include <map>
#include <optional>
#include <thread>

#include "platform/cpu_count.hpp"
#include "platform/dirs.hpp"

namespace qor::store {
namespace fs = std::filesystem;

WorkerPlan plan_verification_workers(unsigned parallelism, std::size_t objects) {
  if (objects == 0) return {};
  std::size_t workers = std::min<std::size_t>({parallelism == 0 ? 1 : parallelism, objects, kMaxVerificationWorkers});
  return {workers, (objects + workers - 1) / workers};
}

StoreResult<std::uint64_t> count_deployment_files(const StorageDir& deployment) {
  std::vector<StorageDir> stack;
  auto top = platform::walk_dir(deployment.get(), fs::path());
  if (!top) return fail(io_error_at(top.error(), deployment.path));
  stack.push_back({std::move(top).value(), deployment.path});
  std::uint64_t count = 0;
  while (!stack.empty()) {
    StorageDir dir = std::move(stack.back());
    stack.pop_back();
    auto names = platform::list_dir(dir.get());
    if (!names) return fail(io_error_at(names.error(), dir.path));
    for (const auto& name : *names) {
      const fs::path path = dir / name;
      auto info = platform::stat_at(dir.get(), name);
      if (!info) return fail(io_error_at(info.error(), path));
      QOR_CHECK(check_storage_attributes(*info, path));
      if (info->is_directory()) {
        QOR_TRY(StorageDir child, open_storage_directory_at(dir, name, "deployment directory"));
        stack.push_back(std::move(child));
      } else {
        ++count;
      }
    }
  }
  return count;
}

StoreResult<std::uint64_t> count_deployment_files(const fs::path& deployment) {
  QOR_TRY(StorageDir dir, open_storage_directory(deployment, "deployment directory"));
  return count_deployment_files(dir);
}

StoreStatus verify_objects_in_parallel(const std::vector<std::pair<fs::path, FileRecord>>& objects,
                                       std::size_t chunk_size) {
  assert(chunk_size > 0);
  if (objects.empty()) return {};
  if (chunk_size == 0) chunk_size = objects.size();
  const std::size_t chunks = (objects.size() + chunk_size - 1) / chunk_size;
  // A chunk without a result ended abnormally.
  std::vector<std::optional<StoreStatus>> results(chunks);

  auto work = [&](std::size_t chunk) noexcept {
    try {
      std::vector<std::uint8_t> buffer(kObjectChunk);
      FolderCache folders;
      const std::size_t end = std::min(objects.size(), (chunk + 1) * chunk_size);
      StoreStatus status;
      for (std::size_t i = chunk * chunk_size; i < end && status; ++i) {
        const auto& [path, record] = objects[i];
        auto info = verify_object_file(path, "content object", record, buffer, folders);
        if (!info) {
          status = fail(std::move(info).error());
        } else if (auto sealed = require_read_only(*info, path, "content object"); !sealed) {
          status = fail(std::move(sealed).error());
        }
      }
      results[chunk] = std::move(status);
    } catch (...) {
    }
  };

  std::vector<std::thread> workers;
  workers.reserve(chunks);
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    try {
      workers.emplace_back(work, chunk);
    } catch (...) {
      // No thread to be had: the chunk is still checked, on this one.
      work(chunk);
    }
  }
  for (auto& worker : workers) worker.join();

  for (auto& result : results) {
    if (!result) return store_fail("content-object verification worker stopped unexpectedly");
    if (!*result) return fail(std::move(*result).error());
  }
  return {};
}

StoreStatus verify_deployment_files(const StorageDir& deployment, const std::vector<LinkedEntry>& entries,
                                    LinkCountMap& link_counts, VerificationCache& cache, FolderCache& folders) {
  QOR_TRY(std::uint64_t count, count_deployment_files(deployment));
  const std::uint64_t expected = entries.size() + 3;
  if (count != expected) {
    return store_fail("deployment file-count mismatch: expected " + std::to_string(expected) + ", got " +
                      std::to_string(count));
  }

  // The first entry of an object claims it; later ones must carry the same signed content.
  std::map<fs::path, const FileRecord*> claims;
  for (const auto& entry : entries) {
    if (cache.contains(entry.source)) continue;
    auto [claim, fresh] = claims.emplace(entry.source, &entry.record);
    if (fresh) continue;
    const FileRecord& first = *claim->second;
    if (first.sha256 != entry.record.sha256 || first.size != entry.record.size ||
        first.executable != entry.record.executable) {
      return store_fail("one content object has conflicting signed records: " + shown(entry.source));
    }
  }

  if (!claims.empty()) {
    std::vector<std::pair<fs::path, FileRecord>> objects;
    objects.reserve(claims.size());
    for (const auto& [path, record] : claims) objects.emplace_back(path, *record);
    WorkerPlan plan = plan_verification_workers(platform::available_parallelism(), objects.size());
    QOR_CHECK(verify_objects_in_parallel(objects, plan.chunk_size));
    for (auto& object : objects) cache.insert(std::move(object.first));
  }

  for (const auto& entry : entries) {
    const FileRecord& record = entry.record;
    QOR_TRY(FileInfo object, check_storage_file(entry.source, "content object", record.size, folders));
    QOR_CHECK(require_read_only(object, entry.source, "content object"));
    link_counts.try_emplace(entry.source, object.link_count);
    QOR_TRY(FileInfo deployed,
            check_storage_file_below(deployment, record.path, "deployed runtime file", record.size, folders));
    QOR_CHECK(require_read_only(deployed, deployment / record.path, "deployed runtime file"));
    if (object.id != deployed.id) return store_fail("runtime file is not hardlinked to its object: " + record.path);
  }
  return {};
}

StoreStatus verify_deployment_files(const fs::path& deployment, const std::vector<LinkedEntry>& entries,
                                    LinkCountMap& link_counts, VerificationCache& cache) {
  QOR_TRY(StorageDir dir, open_storage_directory(deployment, "deployment directory"));
  FolderCache folders;
  return verify_deployment_files(dir, entries, link_counts, cache, folders);
}

}  // namespace qor::store
