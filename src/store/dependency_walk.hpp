#pragma once
// The depth-first walk over runtime dependencies that both resolution and planning make: each
// dependency of a runtime, in manifest order, leads to the runtime that provides it, which is
// walked before the next dependency is looked at. Iterative, so a long chain of dependencies
// cannot exhaust the stack.
#include <set>
#include <string>
#include <vector>

#include "store/catalog.hpp"
#include "store/registry_error.hpp"

namespace qor::store {

// The runtimes on the current path and those already proven free of cycles; one pair may serve
// several walks.
struct WalkSets {
  std::set<std::string> visiting;
  std::set<std::string> visited;
};

// Walks from start. provider(CapabilityKey) gives the manifest digest chosen for a dependency or
// the error that ends the walk; finished(digest) is called for each runtime once all it reaches
// is done, so dependencies come before the runtimes that need them. A runtime met again while it
// is on the path is a cycle named by its digest.
template <class Provider, class Finished>
Status walk_dependencies(const VerifiedCatalog& catalog, const std::string& start, WalkSets& sets,
                         Provider&& provider, Finished&& finished) {
  struct Frame {
    const CatalogEntry* entry;
    std::size_t next_dependency;
  };
  std::vector<Frame> path;
  auto enter = [&](const std::string& sha) -> Status {
    if (sets.visited.contains(sha)) return {};
    if (!sets.visiting.insert(sha).second) return fail(registry_error(RegistryErrorKind::dependency_cycle, sha));
    const CatalogEntry* entry = catalog_entry_for_manifest(catalog, sha);
    if (!entry) return fail("selected runtime is absent from verified catalog: " + sha);
    path.push_back({entry, 0});
    return {};
  };
  QOR_CHECK(enter(start));
  while (!path.empty()) {
    const CatalogEntry* entry = path.back().entry;
    const auto& dependencies = entry->manifest.dependencies;
    if (path.back().next_dependency < dependencies.size()) {
      const auto& dependency = dependencies[path.back().next_dependency++];
      auto chosen = provider(CapabilityKey{dependency.id, dependency.version});
      if (!chosen) return fail(std::move(chosen).error());
      QOR_CHECK(enter(*chosen));
      continue;
    }
    path.pop_back();
    sets.visiting.erase(entry->manifest_sha256);
    sets.visited.insert(entry->manifest_sha256);
    finished(entry->manifest_sha256);
  }
  return {};
}

}  // namespace qor::store
