/*
 * Carries a package from staging to the point of publication, and a published baseline from the
 * catalog to the registry. Extraction yields an object that holds its staging folder, so the
 * caller decides how long the files live. Baseline activation rebuilds the catalog once, checks
 * every requested runtime against it, and then hands the registry a callback that probes the
 * planned runtimes. The result is built from that same catalog and from the registry state the
 * activation returned.
 */
#include "manager/install_steps.hpp"

#include <set>

#include "manager/allowlist.hpp"
#include "manager/health_closures.hpp"
#include "manager/result_json.hpp"
#include "store/extraction_staging.hpp"
#include "store/registry.hpp"

namespace qor::manager {

Result<std::filesystem::path> prepare_extraction_staging(const ManagerContext& context) {
  auto staging = store::prepare_extraction_staging(context.store_root);
  if (!staging) return fail(store_failed(staging.error()));
  return std::move(*staging);
}

Result<formats::ExtractedRuntimePackage> extract_reviewed_package(const ManagerContext& context,
                                                                        const std::filesystem::path& package,
                                                                        const std::string& expected_manifest_sha256,
                                                                        const std::filesystem::path& staging) {
  auto extracted = formats::extract_package_payload(package, context.trusted_publishers, staging);
  if (!extracted) return fail(verification_failed(extracted.error()));
  // The signature check accepts any package from a trusted publisher, so this comparison ties the
  // file to the one manifest that was reviewed. It is an exact text match, which is why the
  // expected digest must already be lowercase hexadecimal. On a mismatch the extracted files go
  // away with `extracted`.
  if (extracted->authenticated.manifest_sha256 != expected_manifest_sha256) {
    return fail(verification_failed(Error("runtime package identity changed after operator review")));
  }
  // Moving passes ownership of the staging folder to the caller along with the manifest.
  return std::move(*extracted);
}

Status check_installable(const ManagerContext& context, const formats::RuntimeManifest& manifest) {
  // The order decides which error is seen: a runtime that fails both checks is reported as refused
  // by the allowlist, not as incompatible.
  QOR_CHECK(check_manager_allowlist(manifest));
  return check_runtime_compatible(context, manifest);
}

OperationResult activate_baseline(const ManagerContext& context, const std::vector<store::PublicationOutcome>& published,
                                  const std::vector<std::string>& activation_order, std::string_view operation,
                                  ProgressWriter& writer) {
  // Tells the health callback which runtimes are new to the store. If three packages were
  // published and one was already installed, the set holds the digests of the other two.
  std::set<std::string> newly_installed;
  for (const store::PublicationOutcome& outcome : published) {
    if (!outcome.already_installed) newly_installed.insert(outcome.manifest_sha256);
  }
  QOR_CHECK(emit_progress(writer, operation, "catalog",
                          "Rebuilding The Verified Runtime Catalog Once For The Complete Baseline"));
  QOR_TRY(store::VerifiedCatalog catalog, rebuild_catalog(context));
  if (!catalog.complete) {
    return fail(invalid_request("baseline activation requires every installed runtime receipt to be known"));
  }
  // The whole set is checked before activation starts, so one missing or refused runtime leaves
  // the earlier selection in place.
  for (const std::string& sha : activation_order) {
    const store::CatalogEntry* entry = store::catalog_entry_for_manifest(catalog, sha);
    if (!entry) return fail(invalid_request("baseline activation runtime is not installed"));
    QOR_CHECK(check_manager_allowlist(entry->manifest));
  }
  // The baseline replaces every earlier selection except those of allowlisted runtimes that share
  // no capability with it.
  const store::SetActivationOptions options{.start_empty = true, .retain_unaffected = true};
  auto activated = store::activate_baseline_set(
      context.store_root, catalog, activation_order, options, is_allowlisted,
      [&](const std::vector<store::PlannedRuntime>& plan, const store::VerifiedCatalog& planned_catalog) {
        return health_check_baseline_runtime(context.health, newly_installed, operation, writer, plan, planned_catalog);
      });
  if (!activated) return fail(registry_failed(activated.error()));

  json::Array installations;
  installations.reserve(published.size());
  // The entries follow publication order, which may differ from the activation order.
  for (const store::PublicationOutcome& outcome : published) {
    QOR_TRY(json::Value installation, installation_entry_json(outcome, catalog));
    installations.push_back(std::move(installation));
  }
  json::Object o;
  o.push_back("activationDisposition", activated->unchanged ? "alreadyActive" : "activated");
  // Written empty without consulting the catalog, since an incomplete catalog has already ended
  // the operation above.
  o.push_back("catalogIssues", json::Array{});
  o.push_back("generation", json::Value(activated->generation()));
  o.push_back("installations", std::move(installations));
  // The selection shown is the one activation just resolved, so the registry is not read again and
  // there is no registry error to pass on.
  o.push_back("inventory", catalog_json(catalog, &activated->resolved, json::Array{}, std::nullopt));
  o.push_back("selectionCount", json::Value(activated->selection_count()));
  return json::Value(std::move(o));
}

}  // namespace qor::manager
