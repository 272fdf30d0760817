/*
 * Takes one signed runtime package through to a published store entry, and takes a published entry
 * through to the active selection. Both functions check the digest text first, announce their long
 * steps through the writer before starting them, and return at the first failure, so a progress
 * line that cannot be written also ends the work. Activation looks its runtime up in a freshly
 * rebuilt catalog, so the runtime has to be installed beforehand.
 */
#include "manager/allowlist.hpp"
#include "manager/health_closures.hpp"
#include "manager/install_steps.hpp"
#include "manager/operations.hpp"
#include "manager/request_path.hpp"
#include "manager/result_json.hpp"
#include "store/registry.hpp"

namespace qor::manager {

OperationResult install_package(const ManagerContext& context, const std::string& package_path,
                                const std::string& expected_manifest_sha256, std::string_view operation,
                                ProgressWriter& writer) {
  // A malformed digest is refused before the staging folder is prepared, so such a request leaves
  // the store as it was.
  QOR_CHECK(check_manifest_sha256(expected_manifest_sha256));
  QOR_TRY(std::filesystem::path package, validate_request_path(package_path, "runtime package path"));
  QOR_TRY(std::filesystem::path staging, prepare_extraction_staging(context));
  QOR_CHECK(emit_progress(writer, operation, "extract", "Verifying And Extracting Runtime To Private Staging"));
  QOR_TRY(formats::ExtractedRuntimePackage extracted,
          extract_reviewed_package(context, package, expected_manifest_sha256, staging));
  // Has to come before publication: a runtime that fails here has been extracted to staging but
  // has not entered the store.
  QOR_CHECK(check_installable(context, extracted.authenticated.manifest));

  QOR_CHECK(emit_progress(writer, operation, "publish", "Publishing Content Objects And Hardlinked Runtime"));
  // The payload is handed over as a path into staging, so `extracted`, which holds that folder,
  // must stay alive until this call returns.
  auto published = store::publish_runtime(
      context.store_root,
      {extracted.authenticated, extracted.payload_file_count, extracted.staging.path(), store::SourceUse::take});
  if (!published) return fail(store_failed(published.error()));

  QOR_CHECK(emit_progress(writer, operation, "catalog", "Rebuilding Verified Runtime Catalog"));
  QOR_TRY(store::VerifiedCatalog catalog, rebuild_catalog(context));
  const store::CatalogEntry* entry = store::catalog_entry_for_manifest(catalog, published->manifest_sha256);
  if (!entry) return fail(invalid_request("installed runtime is absent from catalog"));
  // Install never activates: the runtime is shown inactive even when it is selected already.
  json::Object o;
  o.push_back("catalogIssues", issue_entries_json(catalog.issues));
  o.push_back("disposition", std::string(published->disposition()));
  o.push_back("objectsCreated", json::Value(published->objects_created));
  o.push_back("objectsReused", json::Value(published->objects_reused));
  o.push_back("runtime", runtime_entry_json(*entry, false, 0));
  return json::Value(std::move(o));
}

OperationResult activate_runtime(const ManagerContext& context, const std::string& manifest_sha256,
                                 std::string_view operation, ProgressWriter& writer) {
  QOR_CHECK(check_manifest_sha256(manifest_sha256));
  QOR_TRY(store::VerifiedCatalog catalog, rebuild_catalog(context));
  // Install merely lists catalog issues in its result, while activation stops on an incomplete
  // catalog before the registry is touched.
  if (!catalog.complete) {
    return fail(invalid_request("activation requires every installed runtime receipt to be known"));
  }
  const store::CatalogEntry* entry = store::catalog_entry_for_manifest(catalog, manifest_sha256);
  if (!entry) return fail(invalid_request("activation runtime is not installed"));
  // The entry may have been published by an earlier run, so passing the allowlist at install time
  // is not relied on here.
  QOR_CHECK(check_manager_allowlist(entry->manifest));
  QOR_CHECK(emit_progress(writer, operation, "health", "Importing Runtime Dependencies In Isolated Mode"));
  // The registry calls the gate only when the plan changes the selection, and commits only when
  // every planned runtime passed.
  auto activated = store::activate_with_registry_lock(
      context.store_root, catalog, manifest_sha256,
      [&](const std::vector<store::PlannedRuntime>& plan, const store::VerifiedCatalog& planned_catalog) {
        return health_check_activation(context.health, plan, planned_catalog);
      });
  // A rejection by the gate keeps its own code: when the cause's kind is activation_rejected, the
  // error line says "healthGateFailed" instead of "registryFailed".
  if (!activated) return fail(registry_failed(activated.error()));
  return activation_result_json(*activated);
}

}  // namespace qor::manager
