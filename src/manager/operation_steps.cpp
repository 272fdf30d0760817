// The steps several operations share, each failing with the manager error the operations report.
#include "core/hex.hpp"
#include "manager/operations.hpp"
#include "store/catalog.hpp"

namespace qor::manager {

// Success does not mean that every receipt was understood; callers that need that must also test
// the catalog's `complete`.
Result<store::VerifiedCatalog> rebuild_catalog(const ManagerContext& context) {
  auto catalog = store::rebuild_verified_catalog(context.host, context.store_root, context.trusted_publishers);
  if (!catalog) return fail(registry_failed(catalog.error()));
  return std::move(*catalog);
}

Status check_manifest_sha256(const std::string& manifest_sha256) {
  // A SHA-256 digest is 32 bytes, hence 64 digits. Uppercase is refused because digests are
  // compared as text.
  if (!is_lower_hex(manifest_sha256, 64)) {
    return fail(invalid_request("manifest SHA-256 must be 64 lowercase hexadecimal characters"));
  }
  return {};
}

Status check_runtime_compatible(const ManagerContext& context, const formats::RuntimeManifest& manifest) {
  auto compatible = store::check_runtime_compatibility(context.host, manifest);
  // Keeping the cause lets an incompatible_target failure reach the caller as
  // "incompatibleRuntime".
  if (!compatible) return fail(registry_failed(compatible.error()));
  return {};
}

}  // namespace qor::manager
