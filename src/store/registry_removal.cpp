/*
 * Rolls the registry back to its previous selection, and uninstalls a runtime that nothing blocks.
 * Rollback deletes no commit: it checks that the older selection still resolves in the catalog and
 * hands it on to be committed as a new generation. Uninstall checks the catalog and the candidate
 * first, then takes the registry lock, loads the journal and applies check_not_needed before the
 * store removes anything.
 */
#include "store/registry_removal.hpp"

#include <utility>

#include "store/registry_journal.hpp"
#include "store/selection_resolution.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

bool selects(const Snapshot& snapshot, const std::string& manifest_sha256) {
  for (const auto& selection : snapshot.selections) {
    if (selection.runtime_manifest_sha256 == manifest_sha256) return true;
  }
  return false;
}

Unexpected in_use(std::string text) { return fail(registry_error(RegistryErrorKind::in_use, std::move(text))); }

// The rules that keep a runtime something still needs; the first one that holds is the refusal.
Status check_not_needed(const RegistryJournal& journal, const VerifiedCatalog& catalog,
                        const CatalogEntry& candidate, const ProtectedCapabilities& options) {
  const std::string& sha = candidate.manifest_sha256;
  if (selects(latest_journal_entry(journal), sha)) {
    return in_use(candidate.shown() + " is selected by the current registry generation");
  }
  if (const Snapshot* previous = previous_journal_entry(journal);
      options.protect_rollback_target && previous && selects(*previous, sha)) {
    return in_use(candidate.shown() + " is the immediate rollback target");
  }
  // With two providers, removing one leaves the other, so only a provider count of exactly 1
  // blocks the uninstall.
  auto sole_provider = [&](const CapabilityKey& capability) {
    return provides_capability(candidate, capability) && providers_of_capability(catalog, capability).size() == 1;
  };
  for (const auto& [other_sha, other] : catalog.entries) {
    // A runtime's own dependencies do not keep it installed, even when it provides them itself.
    if (other_sha == sha) continue;
    for (const auto& dependency : other.manifest.dependencies) {
      CapabilityKey capability{dependency.id, dependency.version};
      if (sole_provider(capability)) {
        return in_use(candidate.shown() + " is the sole provider of " + capability.shown() + " required by " +
                      other.shown());
      }
    }
  }
  // A protected capability that the candidate does not provide never blocks, even if no installed
  // runtime provides it.
  for (const CapabilityKey& capability : options.capabilities) {
    if (sole_provider(capability)) {
      return in_use(candidate.shown() + " is the sole provider of protected model capability " + capability.shown());
    }
  }
  return {};
}

}  // namespace

Result<ActivationOutcome> commit_immediate_rollback(const RegistryScope& scope, const VerifiedCatalog& catalog) {
  QOR_TRY(RegistryJournal journal, load_registry_journal(scope.dirs.commits, catalog.host.record()));
  const Snapshot& current = latest_journal_entry(journal);
  // Two rollbacks in a row cancel out: if generation 4 selects A and 5 selects B, the first
  // commits A as 6, and the second finds 5 before 6 and commits B as 7.
  const Snapshot* previous = previous_journal_entry(journal);
  const Snapshot target = previous ? *previous : synthetic_empty_snapshot(catalog.host.record());
  QOR_TRY(SelectionMap target_selections, validate_registry_snapshot(target));
  // Runs before anything is written, because a runtime the older selection names may have been
  // uninstalled since; the rollback then fails and the registry stays as it is.
  QOR_CHECK(resolve_selection_dependencies(catalog, target_selections));
  QOR_TRY(SelectionMap current_selections, validate_registry_snapshot(current));
  // Compares the maps, not the snapshots, which differ in generation anyway. Equal selections need
  // no new commit.
  if (target_selections == current_selections) return keep_current_selections(current, catalog);
  return commit_new_selections(scope, catalog, current, std::move(target_selections));
}

Result<ActivationOutcome> rollback_registry(const fs::path& store_root, const VerifiedCatalog& catalog) {
  QOR_TRY(RegistryScope scope, open_registry_scope(store_root, catalog));
  return commit_immediate_rollback(scope, catalog);
}

Result<ProtectedCapabilities> parse_protected_capabilities(const std::vector<formats::Capability>& requested) {
  ProtectedCapabilities parsed;
  for (const auto& capability : requested) {
    QOR_CHECK(check_registry_identifier(capability.id, "protected capability ID"));
    QOR_CHECK(check_registry_identifier(capability.version, "protected capability version"));
    CapabilityKey key{capability.id, capability.version};
    // The key is the pair, so the same id with two different versions is accepted.
    if (!parsed.capabilities.insert(key).second) {
      return fail("duplicate protected capability " + key.shown());
    }
  }
  return parsed;
}

Result<UninstallOutcome> check_uninstall_allowed(const fs::path& store_root, const VerifiedCatalog& catalog,
                                                 const std::string& manifest_sha256,
                                                 const std::vector<formats::TrustedPublisher>& trusted,
                                                 const ProtectedCapabilities& options) {
  QOR_CHECK(check_catalog_root(store_root, catalog));
  // A catalog with gaps could hide a runtime that depends on the candidate, and the checks below
  // would then find no reason to keep it.
  if (!catalog.complete) return fail("runtime uninstall requires a complete receipt-rebuilt catalog");
  const CatalogEntry* candidate = catalog_entry_for_manifest(catalog, manifest_sha256);
  if (!candidate) return fail("uninstall candidate is not in the verified catalog: " + manifest_sha256);
  QOR_TRY(RegistryScope scope, lock_registry(store_root));
  QOR_TRY(RegistryJournal journal, load_registry_journal(scope.dirs.commits, catalog.host.record()));
  // Only success matters here: if the current selections do not resolve against this catalog, the
  // uninstall stops before its rules are tried.
  QOR_CHECK(resolve_registry_selections(latest_journal_entry(journal), catalog));
  QOR_CHECK(check_not_needed(journal, catalog, *candidate, options));
  // The registry stays locked while the store removes the deployment, so no activation can select
  // the runtime between the check and the removal.
  auto removed = uninstall_deployment(catalog.root, candidate->deployment_path, trusted);
  if (!removed) return fail(registry_store(removed.error()));
  return std::move(removed).value();
}

}  // namespace qor::store
