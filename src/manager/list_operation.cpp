#include <optional>

#include "core/hex.hpp"
#include "manager/operations.hpp"
#include "manager/result_json.hpp"
#include "store/registry.hpp"

namespace qor::manager {

Result<store::VerifiedCatalog> rebuild_catalog(const ManagerContext& context) {
  auto catalog = store::rebuild_verified_catalog(context.host, context.store_root, context.trusted_publishers);
  if (!catalog) return fail(registry_failed(catalog.error()));
  return std::move(*catalog);
}

Status check_manifest_sha256(const std::string& manifest_sha256) {
  if (!is_lower_hex(manifest_sha256, 64)) {
    return fail(invalid_request("manifest SHA-256 must be 64 lowercase hexadecimal characters"));
  }
  return {};
}

Status check_runtime_compatible(const ManagerContext& context, const formats::RuntimeManifest& manifest) {
  auto compatible = store::check_runtime_compatibility(context.host, manifest);
  if (!compatible) return fail(registry_failed(compatible.error()));
  return {};
}

OperationResult list_runtimes(const ManagerContext& context) {
  QOR_TRY(store::VerifiedCatalog catalog, rebuild_catalog(context));
  auto current = store::read_current_registry(context.store_root, catalog);
  // The registry's own text, without the manager's lead: the list still succeeds.
  std::optional<std::string> registry_error;
  if (!current) registry_error = current.error().message;
  return catalog_json(catalog, current ? &*current : nullptr, issue_entries_json(catalog.issues), registry_error);
}

}  // namespace qor::manager
