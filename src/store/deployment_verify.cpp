#include "store/deployment_verify.hpp"

#include <optional>

#include "platform/cpu_count.hpp"
#include "platform/file_info.hpp"
#include "platform/parallel_chunks.hpp"
#include "store/layout.hpp"
#include "store/receipts.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

StoreResult<AuthenticatedManifest> verify_receipts_in(const StorageDir& deployment,
                                                      const std::vector<TrustedPublisher>& trusted,
                                                      bool require_read_only) {
  QOR_TRY(ReceiptBytes bytes, read_installed_receipts(deployment, require_read_only));
  auto verified = formats::verify_manifest_signature(bytes.manifest, bytes.signature, bytes.publisher_key, trusted);
  if (!verified) return store_fail("installed receipt verification failed: " + verified.error().message());
  return std::move(verified).value();
}

std::string outside_identity(const fs::path& identity, const fs::path& deployment) {
  return "installed runtime is outside its signed identity path: expected " + shown(identity) + ", got " +
         shown(deployment);
}

// The link source of every record, looked for on the verification workers: a record's search
// only looks, so the first failure in record order is the one a search record by record meets.
StoreResult<std::vector<LinkedObject>> find_linked_objects(const fs::path& store_root, const StorageDir& deployment,
                                                           const std::vector<FileRecord>& records,
                                                           const DeploymentWalk& walk) {
  std::vector<std::optional<StoreResult<LinkedObject>>> found(records.size());
  const WorkerPlan plan = plan_verification_workers(platform::available_parallelism(), records.size());
  platform::run_chunks(records.size(), plan.chunk_size, [&](std::size_t begin, std::size_t end) {
    FolderCache folders;
    for (std::size_t i = begin; i < end; ++i) {
      found[i] = find_linked_object(store_root, deployment, records[i], folders, walk.find(records[i].path));
      if (!*found[i]) break;  // later records of the chunk cannot come first
    }
  });
  std::vector<LinkedObject> out;
  out.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Unsearched before a failure of its chunk: the chunk's worker ended abnormally.
    if (!found[i]) return store_fail("content-object verification worker stopped unexpectedly");
    if (!*found[i]) return fail(std::move(*found[i]).error());
    out.push_back(std::move(*found[i]).value());
  }
  return out;
}

StoreResult<platform::FileId> id_of(const StorageDir& dir) {
  auto info = platform::stat_fd(dir.get());
  if (!info) return fail(io_error_at(info.error(), dir.path));
  return info->id;
}

}  // namespace

StoreResult<AuthenticatedManifest> verify_installed_receipt(const fs::path& deployment,
                                                            const std::vector<TrustedPublisher>& trusted,
                                                            bool require_read_only) {
  QOR_TRY(StorageDir dir, open_storage_directory(deployment, "runtime deployment"));
  return verify_receipts_in(dir, trusted, require_read_only);
}

StoreStatus check_deployment_record(const VerifiedDeployment& record, const AuthenticatedManifest& verified,
                                    const fs::path& identity_path) {
  if (record.manifest_sha256 != verified.manifest_sha256) {
    return store_fail("installed runtime manifest identity does not match verification");
  }
  if (!same_path_components(record.path, identity_path)) {
    return store_fail("installed runtime path does not match its signed identity: expected " + shown(identity_path) +
                      ", got " + shown(record.path));
  }
  return {};
}

namespace {

// The receipts and the whole deployment; the counts and the hashed objects go only where the
// caller keeps them.
StoreStatus check_receipts_and_files(const fs::path& store_root, const StorageDir& deployment,
                                     const AuthenticatedManifest& runtime, LinkCountMap* link_counts,
                                     VerificationCache* cache) {
  QOR_TRY(StorageDir receipts, open_storage_directory_at(deployment, kReceiptDir, "runtime receipt directory"));
  auto compare = [&](std::string_view name, std::string_view expected, std::string_view label, std::size_t limit) {
    return compare_receipt_file_at(receipts.get(), name, receipts / name, expected, label, limit);
  };
  QOR_CHECK(compare(kManifestReceiptName, runtime.manifest_bytes, "manifest receipt", kManifestReceiptLimit));
  QOR_CHECK(compare(kSignatureReceiptName, runtime.signature_bytes, "signature receipt", kControlReceiptLimit));
  QOR_CHECK(compare(kPublisherKeyReceiptName, runtime.publisher_key_bytes, "publisher-key receipt",
                    kControlReceiptLimit));

  // The objects the records name are hashed while the deployment is walked once and the links
  // are found with the walk's look at each file; every check still reports in its own turn.
  const std::vector<FileRecord>& records = runtime.manifest.files;
  std::vector<std::pair<fs::path, FileRecord>> named;
  named.reserve(records.size());
  for (const auto& record : records) {
    fs::path object = content_object_path(store_root, record);
    if (!cache || cache->empty() || !cache->contains(object)) named.emplace_back(std::move(object), record);
  }
  HashesAhead ahead(std::move(named));
  const DeploymentWalk walk = walk_deployment(deployment);
  QOR_TRY(std::vector<LinkedObject> found, find_linked_objects(store_root, deployment, records, walk));
  std::vector<LinkedEntry> entries;
  std::vector<FileInfo> sources;
  entries.reserve(records.size());
  sources.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    entries.push_back({records[i], std::move(found[i].path)});
    sources.push_back(found[i].info);
  }
  FolderCache folders;
  return verify_deployment_files(deployment, entries, SeenBefore{walk, sources, &ahead}, link_counts, cache, folders);
}

StoreResult<VerifiedDeployment> verify_installed(const fs::path& store_root, const fs::path& deployment,
                                                 const std::vector<TrustedPublisher>& trusted,
                                                 LinkCountMap* link_counts, VerificationCache* cache) {
  QOR_TRY(StorageDir given, open_storage_directory(deployment, "runtime deployment"));
  QOR_TRY(AuthenticatedManifest runtime, verify_receipts_in(given, trusted, true));
  QOR_TRY(fs::path identity, deployment_identity_path(store_root, runtime.manifest));
  if (!same_path_components(identity, deployment)) return store_fail(outside_identity(identity, deployment));

  VerifiedDeployment verified{identity, runtime.manifest_sha256, runtime};
  QOR_CHECK(check_deployment_record(verified, runtime, identity));

  // The folder proved so far must be the one reached from the store root without following any
  // link: a linked runtime or version folder would put a deployment somewhere else.
  QOR_TRY(StorageDir bound, open_identity_directory(store_root, runtime.manifest));
  QOR_TRY(platform::FileId given_id, id_of(given));
  QOR_TRY(platform::FileId bound_id, id_of(bound));
  if (given_id != bound_id) return store_fail(outside_identity(identity, deployment));

  QOR_CHECK(check_receipts_and_files(store_root, bound, runtime, link_counts, cache));
  return verified;
}

}  // namespace

StoreStatus check_deployment_receipts(const fs::path& store_root, const StorageDir& deployment,
                                      const AuthenticatedManifest& runtime, LinkCountMap& link_counts,
                                      VerificationCache& cache) {
  return check_receipts_and_files(store_root, deployment, runtime, &link_counts, &cache);
}

StoreStatus check_deployment_receipts(const fs::path& store_root, const StorageDir& deployment,
                                      const AuthenticatedManifest& runtime, LinkCountMap& link_counts) {
  return check_receipts_and_files(store_root, deployment, runtime, &link_counts, nullptr);
}

StoreStatus check_deployment_receipts(const fs::path& store_root, const StorageDir& deployment,
                                      const AuthenticatedManifest& runtime) {
  return check_receipts_and_files(store_root, deployment, runtime, nullptr, nullptr);
}

StoreStatus check_deployment_receipts(const fs::path& store_root, const fs::path& deployment,
                                      const AuthenticatedManifest& runtime, LinkCountMap& link_counts,
                                      VerificationCache& cache) {
  QOR_TRY(StorageDir dir, open_storage_directory(deployment, "runtime deployment"));
  return check_deployment_receipts(store_root, dir, runtime, link_counts, cache);
}

StoreStatus check_deployment_receipts(const fs::path& store_root, const fs::path& deployment,
                                      const AuthenticatedManifest& runtime) {
  QOR_TRY(StorageDir dir, open_storage_directory(deployment, "runtime deployment"));
  return check_deployment_receipts(store_root, dir, runtime);
}

StoreResult<VerifiedDeployment> verify_installed_deployment(const fs::path& store_root, const fs::path& deployment,
                                                            const std::vector<TrustedPublisher>& trusted,
                                                            LinkCountMap& link_counts, VerificationCache& cache) {
  return verify_installed(store_root, deployment, trusted, &link_counts, &cache);
}

StoreResult<VerifiedDeployment> verify_deployment(const fs::path& store_root, const fs::path& deployment,
                                                  const std::vector<TrustedPublisher>& trusted) {
  return verify_installed(store_root, deployment, trusted, nullptr, nullptr);
}

}  // namespace qor::store
