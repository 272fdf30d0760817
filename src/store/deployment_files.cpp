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

const FileInfo* DeploymentWalk::find(const std::string& rel) const {
  auto it = entries.find(rel);
  return it == entries.end() ? nullptr : &it->second;
}

namespace {

// A folder still to be listed and its path below the deployment ("" for the deployment).
struct PendingFolder {
  StorageDir dir;
  std::string rel;
};

StoreStatus walk_into(const StorageDir& deployment, DeploymentWalk& walk) {
  std::vector<PendingFolder> stack;
  auto top = platform::walk_dir(deployment.get(), fs::path());
  if (!top) return fail(io_error_at(top.error(), deployment.path));
  stack.push_back({{std::move(top).value(), deployment.path}, ""});
  while (!stack.empty()) {
    PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    const StorageDir& dir = folder.dir;
    auto names = platform::list_dir(dir.get());
    if (!names) return fail(io_error_at(names.error(), dir.path));
    for (auto& name : *names) {
      const fs::path path = dir / name;
      auto info = platform::stat_at(dir.get(), name);
      if (!info) return fail(io_error_at(info.error(), path));
      QOR_CHECK(check_storage_attributes(*info, path));
      std::string rel = folder.rel.empty() ? std::move(name) : folder.rel + '/' + name;
      if (info->is_directory()) {
        // The directory rule holds on the look just taken; the folder is opened without following.
        auto child = platform::open_dir_at(dir.get(), last_component(rel));
        if (!child) return fail(io_error_at(child.error(), path));
        stack.push_back({{std::move(child).value(), path}, std::move(rel)});
      } else {
        ++walk.files;
        walk.entries.emplace(std::move(rel), std::move(info).value());
      }
    }
  }
  return {};
}

}  // namespace

DeploymentWalk walk_deployment(const StorageDir& deployment) {
  DeploymentWalk walk;
  walk.outcome = walk_into(deployment, walk);
  return walk;
}

StoreResult<std::uint64_t> count_deployment_files(const StorageDir& deployment) {
  DeploymentWalk walk = walk_deployment(deployment);
  QOR_CHECK(walk.outcome);
  return walk.files;
}

StoreResult<std::uint64_t> count_deployment_files(const fs::path& deployment) {
  QOR_TRY(StorageDir dir, open_storage_directory(deployment, "deployment directory"));
  return count_deployment_files(dir);
}

StoreStatus verify_objects_in_parallel(const std::vector<std::pair<fs::path, FileRecord>>& objects,
                                       std::size_t chunk_size, std::vector<FileInfo>& infos) {
  assert(chunk_size > 0);
  infos.assign(objects.size(), FileInfo{});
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
        } else {
          infos[i] = *info;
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

StoreStatus verify_objects_in_parallel(const std::vector<std::pair<fs::path, FileRecord>>& objects,
                                       std::size_t chunk_size) {
  std::vector<FileInfo> infos;
  return verify_objects_in_parallel(objects, chunk_size, infos);
}

StoreStatus verify_deployment_files(const StorageDir& deployment, const std::vector<LinkedEntry>& entries,
                                    const std::vector<FileInfo>& source_infos, const DeploymentWalk& walk,
                                    LinkCountMap& link_counts, VerificationCache& cache, FolderCache& folders) {
  QOR_CHECK(walk.outcome);
  const std::uint64_t expected = entries.size() + 3;
  if (walk.files != expected) {
    return store_fail("deployment file-count mismatch: expected " + std::to_string(expected) + ", got " +
                      std::to_string(walk.files));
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

  // What the hashing opened is the freshest look at each object.
  std::map<fs::path, FileInfo> opened;
  if (!claims.empty()) {
    std::vector<std::pair<fs::path, FileRecord>> objects;
    objects.reserve(claims.size());
    for (const auto& [path, record] : claims) objects.emplace_back(path, *record);
    WorkerPlan plan = plan_verification_workers(platform::available_parallelism(), objects.size());
    std::vector<FileInfo> infos;
    QOR_CHECK(verify_objects_in_parallel(objects, plan.chunk_size, infos));
    for (std::size_t i = 0; i < objects.size(); ++i) {
      opened.emplace_hint(opened.end(), objects[i].first, infos[i]);
      cache.insert(std::move(objects[i].first));
    }
  }

  // Each rule is judged on the look already taken at each file: the hashing's open, the look that
  // found the link source, or the walk; a file none of them saw is looked at now.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const LinkedEntry& entry = entries[i];
    const FileRecord& record = entry.record;
    FileInfo object;
    if (auto seen = opened.find(entry.source); seen != opened.end()) {
      object = seen->second;
    } else if (i < source_infos.size()) {
      object = source_infos[i];
    } else {
      QOR_TRY(object, check_storage_file(entry.source, "content object", record.size, folders));
    }
    QOR_CHECK(check_storage_file_info(object, entry.source, "content object", record.size));
    QOR_CHECK(require_read_only(object, entry.source, "content object"));
    link_counts.try_emplace(entry.source, object.link_count);

    const fs::path deployed_path = deployment / record.path;
    FileInfo deployed;
    if (const FileInfo* seen = walk.find(record.path)) {
      deployed = *seen;
      QOR_CHECK(check_storage_file_info(deployed, deployed_path, "deployed runtime file", record.size));
    } else {
      QOR_TRY(deployed, check_storage_file_below(deployment, record.path, "deployed runtime file", record.size, folders));
    }
    QOR_CHECK(require_read_only(deployed, deployed_path, "deployed runtime file"));
    if (object.id != deployed.id) return store_fail("runtime file is not hardlinked to its object: " + record.path);
  }
  return {};
}

StoreStatus verify_deployment_files(const StorageDir& deployment, const std::vector<LinkedEntry>& entries,
                                    LinkCountMap& link_counts, VerificationCache& cache, FolderCache& folders) {
  const DeploymentWalk walk = walk_deployment(deployment);
  return verify_deployment_files(deployment, entries, {}, walk, link_counts, cache, folders);
}

StoreStatus verify_deployment_files(const fs::path& deployment, const std::vector<LinkedEntry>& entries,
                                    LinkCountMap& link_counts, VerificationCache& cache) {
  QOR_TRY(StorageDir dir, open_storage_directory(deployment, "deployment directory"));
  FolderCache folders;
  return verify_deployment_files(dir, entries, link_counts, cache, folders);
}

}  // namespace qor::store
