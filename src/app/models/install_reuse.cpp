/*
 * Walks the manifest twice against an older installation. The first pass adds up the candidates'
 * sizes, so that progress has a total before any hashing starts. The second hashes the candidates
 * and adds up the files that have no identical copy. An error from the progress callback ends the
 * planning.
 */
#include "app/models/install_reuse.hpp"

#include "app/models/install_paths.hpp"
#include "app/models/reuse_source.hpp"
#include "formats/archive/portable_path.hpp"

namespace qor::app::models {

Result<std::uint64_t> plan_install_reuse(const InspectedModelPackage& package,
                                         const std::optional<std::filesystem::path>& reuse_source,
                                         const InstallProgress& progress) {
  const auto& files = package.manifest.files;
  ReuseSource source = ReuseSource::open(reuse_source);

  // Sizing pass: a candidate that cannot be looked at simply does not count.
  std::uint64_t candidate_bytes = 0;
  for (const auto& record : files) {
    const auto rel = install_relative_path(record.path);
    if (!rel) continue;
    auto candidate = source.candidate(*rel, record.size);
    if (!candidate || !*candidate) continue;
    if (__builtin_add_overflow(candidate_bytes, record.size, &candidate_bytes)) {
      return fail("Install reuse inventory size overflow");
    }
  }
  QOR_CHECK(progress(0, candidate_bytes));

  std::uint64_t hashed = 0;
  std::uint64_t needed = 0;
  for (const auto& record : files) {
    QOR_CHECK(formats::check_portable_payload_path(record.path));
    const auto rel = install_relative_path(record.path);
    if (!rel) return fail("Invalid install inventory path " + record.path);
    // Unlike in the sizing pass, a lookup error here fails the whole plan.
    QOR_TRY(auto candidate, source.candidate(*rel, record.size));
    if (candidate) {
      QOR_TRY(FileDigest digest,
              formats::model_bundle::copy_model_entry_hashed(candidate->fd.get(), hashed, candidate_bytes, progress));
      // The size is compared again because the digest covers the bytes actually read. A mismatch
      // is no error: the file counts as needed. With files of 100 and 50 bytes and only the first
      // identical, needed is 50.
      if (digest.byte_count == record.size && digest.hex() == record.sha256) continue;
    }
    if (__builtin_add_overflow(needed, record.size, &needed)) return fail("Install size exceeds the supported range.");
  }
  // Reports the full total even if a candidate from the first pass was gone in the second.
  QOR_CHECK(progress(candidate_bytes, candidate_bytes));
  return needed;
}

}  // namespace qor::app::models
