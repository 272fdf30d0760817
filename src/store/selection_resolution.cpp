/*
 * Pairs the capabilities selected in a registry snapshot with the catalog runtimes they name, once
 * the selection is known to hold together. Reading the current registry takes the lock, loads the
 * journal and picks its latest entry; that snapshot is validated into a map, the map is checked
 * against the catalog, and only then are entries copied into the result. The result owns its
 * copies, so they remain usable after the lock is released.
 */
#include "store/selection_resolution.hpp"

#include <set>
#include <string>
#include <utility>

#include "store/dependency_walk.hpp"
#include "store/registry_journal.hpp"

namespace qor::store {
namespace fs = std::filesystem;

Status resolve_selection_dependencies(const VerifiedCatalog& catalog, const SelectionMap& selections) {
  if (selections.size() > kMaxRegistrySelections) {
    return fail("registry selection count exceeds " + std::to_string(kMaxRegistrySelections));
  }
  // A runtime selected for several capabilities enters once, so the passes below visit it once.
  std::set<std::string> active;
  for (const auto& [key, sha] : selections) {
    const CatalogEntry* entry = catalog_entry_for_manifest(catalog, sha);
    if (!entry) return fail("selected runtime is absent from verified catalog: " + sha);
    if (!provides_capability(*entry, key)) {
      return fail("runtime " + sha + " does not provide selected capability " + key.shown());
    }
    active.insert(sha);
  }
  for (const std::string& sha : active) {
    // at() finds each sha because the first loop has already refused those absent from the
    // catalog.
    for (const auto& dependency : catalog.entries.at(sha).manifest.dependencies) {
      // Id and version must both match: a dependency on version 1.2 is not met by a selected 1.3.
      if (!selections.contains(CapabilityKey{dependency.id, dependency.version})) {
        return fail(missing_dependency(dependency.id, dependency.version));
      }
    }
  }
  WalkSets sets;
  // at() relies on the pass above: each dependency of an active runtime is selected, and the
  // runtime selected for it is active too, so the walk meets no unselected key.
  auto selected = [&](const CapabilityKey& key) -> Result<std::string> { return selections.at(key); };
  for (const std::string& sha : active) {
    QOR_CHECK(walk_dependencies(catalog, sha, sets, selected, [](const std::string&) {}));
  }
  return {};
}

Result<ResolvedSelections> resolve_registry_selections(const Snapshot& snapshot,
                                                       const VerifiedCatalog& catalog) {
  QOR_TRY(SelectionMap selections, validate_registry_snapshot(snapshot));
  QOR_CHECK(resolve_selection_dependencies(catalog, selections));
  ResolvedSelections resolved;
  resolved.generation = snapshot.generation;
  std::map<std::string_view, std::shared_ptr<const CatalogEntry>> copies;
  for (const auto& [key, sha] : selections) {
    auto& copy = copies[sha];
    // Three capabilities that select one sha share a single copy, made for the first of them. The
    // keys of copies are views into the strings of selections, which must stay unchanged
    // meanwhile.
    if (!copy) copy = std::make_shared<const CatalogEntry>(catalog.entries.at(sha));
    resolved.selections.emplace_hint(resolved.selections.end(), key, copy);
  }
  return resolved;
}

Result<ResolvedSelections> current_registry_selections(const RegistryScope& scope,
                                                       const VerifiedCatalog& catalog) {
  QOR_TRY(RegistryJournal journal, load_registry_journal(scope.dirs.commits, catalog.host.record()));
  return resolve_registry_selections(latest_journal_entry(journal), catalog);
}

Result<ResolvedSelections> read_current_registry(const fs::path& store_root, const VerifiedCatalog& catalog) {
  QOR_TRY(RegistryScope scope, open_registry_scope(store_root, catalog));
  return current_registry_selections(scope, catalog);
}

// The pointer belongs to resolved and must not be used after its entries are gone.
const CatalogEntry* find_selection(const ResolvedSelections& resolved, std::string_view capability_id,
                                   std::string_view capability_version) {
  auto found = resolved.selections.find(CapabilityKey{std::string(capability_id), std::string(capability_version)});
  return found == resolved.selections.end() ? nullptr : found->second.get();
}

Result<RegistryScope> open_registry_scope(const fs::path& store_root, const VerifiedCatalog& catalog) {
  // Checked before locking, because lock_registry creates missing folders; a catalog of another
  // root is refused before that happens.
  QOR_CHECK(check_catalog_root(store_root, catalog));
  return lock_registry(store_root);
}

}  // namespace qor::store
