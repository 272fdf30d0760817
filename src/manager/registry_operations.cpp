/*
 * Serves the rollback and uninstall requests against the store's registry. Both rebuild the
 * catalog first and hand it to a store call, whose outcome becomes the result JSON. Rollback also
 * insists on a complete catalog, while uninstall turns the request's capabilities and rollback
 * flag into store options.
 */
#include "manager/allowlist.hpp"
#include "manager/operations.hpp"
#include "manager/request_path.hpp"
#include "manager/result_json.hpp"
#include "store/registry.hpp"

namespace qor::manager {

OperationResult rollback_selection(const ManagerContext& context) {
  QOR_TRY(store::VerifiedCatalog catalog, rebuild_catalog(context));
  // An incomplete catalog may lack the very runtime a rollback would select again, so it is
  // refused before rollback_registry is called.
  if (!catalog.complete) {
    return fail(invalid_request("rollback requires every installed runtime receipt to be known"));
  }
  // The whole catalog is checked, not just the rollback's target, so one refused runtime stops the
  // rollback.
  for (const auto& [sha, entry] : catalog.entries) QOR_CHECK(check_manager_allowlist(entry.manifest));
  auto outcome = store::rollback_registry(context.store_root, catalog);
  if (!outcome) return fail(registry_failed(outcome.error()));
  return activation_result_json(*outcome);
}

OperationResult uninstall_runtime(const ManagerContext& context, const std::string& manifest_sha256,
                                  const std::vector<CapabilityInput>& protected_capabilities,
                                  bool allow_rollback_loss) {
  QOR_CHECK(check_manifest_sha256(manifest_sha256));
  QOR_TRY(store::VerifiedCatalog catalog, rebuild_catalog(context));
  std::vector<formats::Capability> requested;
  requested.reserve(protected_capabilities.size());
  for (const CapabilityInput& c : protected_capabilities) requested.push_back({c.id, c.version});
  auto options = store::parse_protected_capabilities(requested);
  if (!options) return fail(registry_failed(options.error()));
  // The request speaks of permission and the store of protection, hence the negation: with
  // allow_rollback_loss false, the rollback target is protected.
  options->protect_rollback_target = !allow_rollback_loss;
  auto removed = store::check_uninstall_allowed(context.store_root, catalog, manifest_sha256,
                                                context.trusted_publishers, *options);
  if (!removed) return fail(registry_failed(removed.error()));
  json::Object o;
  o.push_back("deploymentPath", display_path(removed->deployment_path));
  o.push_back("manifestSha256", removed->manifest_sha256);
  o.push_back("retainedObjects", json::Value(removed->retained_objects));
  return json::Value(std::move(o));
}

}  // namespace qor::manager
