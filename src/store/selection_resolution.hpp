#pragma once
// The rule a selection must satisfy against the verified catalog (every selected runtime installed
// and providing what it is selected for, every dependency of a selected runtime selected too,
// no cycle), and the current registry read under its lock.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>

#include "store/catalog.hpp"
#include "store/registry_error.hpp"
#include "store/registry_snapshot.hpp"
#include "store/registry_storage.hpp"

namespace qor::store {

struct ResolvedSelections {
  std::uint64_t generation = 0;
  // Each with a copy of its selected runtime, one copy for all the selections of one runtime.
  std::map<CapabilityKey, std::shared_ptr<const CatalogEntry>> selections;

  std::size_t selection_count() const { return selections.size(); }
};

// The first broken rule: the selection count, each selection's runtime and what it provides, each
// dependency of an active runtime, then cycles among them.
Status resolve_selection_dependencies(const VerifiedCatalog& catalog, const SelectionMap& selections);

// The snapshot validated, its selections checked and paired with their runtimes.
Result<ResolvedSelections> resolve_registry_selections(const Snapshot& snapshot,
                                                       const VerifiedCatalog& catalog);

// The latest generation of the journal resolved; the caller holds the registry lock.
Result<ResolvedSelections> current_registry_selections(const RegistryScope& scope,
                                                       const VerifiedCatalog& catalog);

// current_registry_selections inside its own registry lock scope (the list operation).
Result<ResolvedSelections> read_current_registry(const std::filesystem::path& store_root,
                                                 const VerifiedCatalog& catalog);

// The runtime selected for exactly this capability id and version, or nullptr.
const CatalogEntry* find_selection(const ResolvedSelections& resolved, std::string_view capability_id,
                                   std::string_view capability_version);

// The frame of a registry operation: the catalog's root checked against the store root, the
// registry's folders prepared and registry.lock held.
Result<RegistryScope> open_registry_scope(const std::filesystem::path& store_root,
                                          const VerifiedCatalog& catalog);

}  // namespace qor::store
