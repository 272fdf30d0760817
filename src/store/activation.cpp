/*
 * Turns a request to activate runtimes into a new selection map and commits it as the next
 * registry generation. Both entry points open the registry scope, read the latest snapshot, build
 * a plan on top of a base selection, and pass it to one shared step that compares, asks the health
 * gate and commits. Planning works on copies and writes nothing, so an error or a refusal up to
 * that point leaves the registry as it was. A set is planned by feeding the selections of each
 * candidate into the next.
 */
#include "store/activation.hpp"

#include <utility>

#include "core/hex.hpp"
#include "store/registry_journal.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

PlannedRuntime planned(const CatalogEntry& entry) {
  return {entry.runtime_id, entry.runtime_version, entry.manifest_sha256};
}

// The latest snapshot of the journal and its selection map.
struct CurrentRegistry {
  RegistryJournal journal;
  SelectionMap selections;

  // Looked up on each call, not stored beside the journal, so moving the struct leaves no stale
  // reference behind. The struct must outlive the use of the result.
  const Snapshot& latest() const { return latest_journal_entry(journal); }
};

Result<CurrentRegistry> read_current(const RegistryScope& scope, const VerifiedCatalog& catalog) {
  QOR_TRY(RegistryJournal journal, load_registry_journal(scope.dirs.commits, catalog.host.record()));
  QOR_TRY(SelectionMap selections, validate_registry_snapshot(latest_journal_entry(journal)));
  return CurrentRegistry{std::move(journal), std::move(selections)};
}

// Runs the gate over the plan and commits it, unless it changes nothing.
Result<ActivationOutcome> gate_and_commit(const RegistryScope& scope, const VerifiedCatalog& catalog,
                                          const CurrentRegistry& current, ActivationPlan plan,
                                          const ActivationHealthGate& health) {
  // Selections are compared, not runtimes: a plan for a runtime that is already active still lists
  // it and its dependencies. In that case the gate is not asked and no generation is used up.
  if (plan.selections == current.selections) return keep_current_selections(current.latest(), catalog);
  // The gate runs before the commit, so a refusal writes nothing.
  if (auto accepted = health(plan.runtimes, catalog); !accepted) {
    return fail(registry_error(RegistryErrorKind::activation_rejected, accepted.error().message));
  }
  return commit_new_selections(scope, catalog, current.latest(), std::move(plan.selections));
}

Result<ActivationOutcome> activate_single_runtime(const RegistryScope& scope, const VerifiedCatalog& catalog,
                                                  const std::string& manifest_sha256,
                                                  const ActivationHealthGate& health) {
  QOR_TRY(CurrentRegistry current, read_current(scope, catalog));
  QOR_TRY(ActivationPlan plan, check_activation_candidates(catalog, current.selections, manifest_sha256));
  return gate_and_commit(scope, catalog, current, std::move(plan), health);
}

Result<ActivationOutcome> activate_runtime_set(const RegistryScope& scope, const VerifiedCatalog& catalog,
                                               const std::vector<std::string>& activation_order,
                                               const std::set<std::string>& requested,
                                               SetActivationOptions options, const AllowlistFilter& allowlisted,
                                               const ActivationHealthGate& health) {
  QOR_TRY(CurrentRegistry current, read_current(scope, catalog));
  // The base only decides what planning starts from; gate_and_commit still compares the result
  // with the current selections.
  const SelectionMap base = options.start_empty ? SelectionMap{} : current.selections;
  std::vector<std::string> candidates = activation_order;
  if (options.retain_unaffected) {
    // The trial starts from an empty map so that its keys are just the capabilities of the set and
    // its dependencies. Starting from the current selections would put all their keys in the
    // result, and no runtime could be retained.
    QOR_TRY(ActivationPlan trial, plan_activation(catalog, SelectionMap{}, activation_order));
    std::set<CapabilityKey> plan_capabilities;
    for (const auto& [key, sha] : trial.selections) plan_capabilities.insert(key);
    for (std::string& kept : retained_runtimes(current.selections, catalog, plan_capabilities, requested, allowlisted)) {
      candidates.push_back(std::move(kept));
    }
  }
  // Kept runtimes are planned after the requested ones, which matters with start_empty, where they
  // would otherwise drop out of the selection.
  QOR_TRY(ActivationPlan plan, plan_activation(catalog, base, candidates));
  return gate_and_commit(scope, catalog, current, std::move(plan), health);
}

}  // namespace

Status plan_runtime_dependencies(const VerifiedCatalog& catalog, const SelectionMap& selections,
                                 const std::string& manifest_sha256, WalkSets& sets,
                                 std::vector<std::string>& order) {
  // Picks the provider for one dependency. An existing selection wins, and if it no longer fits
  // the catalog the walk fails instead of falling back to another provider. Without a selection
  // there must be exactly one provider: none is a missing dependency, two or more are ambiguous.
  auto choose = [&](const CapabilityKey& key) -> Result<std::string> {
    if (auto selected = selections.find(key); selected != selections.end()) {
      const CatalogEntry* entry = catalog_entry_for_manifest(catalog, selected->second);
      if (!entry) return fail("selected dependency provider is absent from catalog: " + selected->second);
      if (!provides_capability(*entry, key)) return fail("selected runtime does not provide " + key.shown());
      return selected->second;
    }
    std::vector<const CatalogEntry*> providers = providers_of_capability(catalog, key);
    if (providers.empty()) return fail(missing_dependency(key.id, key.version));
    if (providers.size() > 1) return fail(ambiguous_dependency(key.id, key.version));
    return providers.front()->manifest_sha256;
  };
  return walk_dependencies(catalog, manifest_sha256, sets, choose,
                           [&](const std::string& sha) { order.push_back(sha); });
}

Result<ActivationPlan> check_activation_candidates(const VerifiedCatalog& catalog, const SelectionMap& base,
                                                   const std::string& candidate) {
  if (!catalog_entry_for_manifest(catalog, candidate)) {
    return fail("activation candidate is not in the verified catalog: " + candidate);
  }
  // Starts fresh for each candidate, so a dependency shared by two candidates appears in both
  // orders; plan_activation removes the repeat.
  WalkSets sets;
  std::vector<std::string> order;
  QOR_CHECK(plan_runtime_dependencies(catalog, base, candidate, sets, order));
  ActivationPlan plan{base, {}};
  for (const std::string& sha : order) {
    const CatalogEntry& entry = catalog.entries.at(sha);
    for (const auto& capability : entry.manifest.provides) {
      // Each runtime reached takes over every capability it provides, not just the one it was
      // needed for. If base maps X and Y to A, and B provides only X, the plan has X on B and Y
      // still on A.
      plan.selections.insert_or_assign(CapabilityKey{capability.id, capability.version}, sha);
    }
    plan.runtimes.push_back(planned(entry));
  }
  // Checks the whole map and not only the new runtimes, because a takeover can change the provider
  // that a runtime from base relies on.
  QOR_CHECK(resolve_selection_dependencies(catalog, plan.selections));
  return plan;
}

// With no candidates the plan is base with no runtimes. If two candidates provide the same
// capability, the later one gets it, but both stay in the list of runtimes.
Result<ActivationPlan> plan_activation(const VerifiedCatalog& catalog, const SelectionMap& base,
                                       const std::vector<std::string>& candidates) {
  ActivationPlan plan{base, {}};
  std::set<std::string> planned_runtimes;
  for (const std::string& candidate : candidates) {
    QOR_TRY(ActivationPlan step, check_activation_candidates(catalog, plan.selections, candidate));
    plan.selections = std::move(step.selections);
    for (PlannedRuntime& runtime : step.runtimes) {
      // The first occurrence is kept, which preserves dependencies before dependents. If A and B
      // both need C, the steps give C, A and C, B, and the plan lists C, A, B.
      if (planned_runtimes.insert(runtime.manifest_sha256).second) plan.runtimes.push_back(std::move(runtime));
    }
  }
  return plan;
}

std::vector<std::string> retained_runtimes(const SelectionMap& current, const VerifiedCatalog& catalog,
                                           const std::set<CapabilityKey>& plan_capabilities,
                                           const std::set<std::string>& requested, const AllowlistFilter& allowlisted) {
  std::set<std::string> kept;
  for (const auto& [key, sha] : current) {
    const CatalogEntry* entry = catalog_entry_for_manifest(catalog, sha);
    // A runtime absent from the catalog has to be skipped, since planning it as a candidate would
    // fail the whole activation.
    if (!entry || !allowlisted(entry->manifest) || requested.contains(sha)) continue;
    bool shares = false;
    for (const auto& capability : entry->manifest.provides) {
      // Tests everything the runtime provides, not just the key it is selected for. A runtime
      // selected for X that also provides Y is dropped when the plan covers Y, because planning it
      // later would take Y back.
      if (plan_capabilities.contains(CapabilityKey{capability.id, capability.version})) {
        shares = true;
        break;
      }
    }
    // A runtime selected for several capabilities comes up once per key; the set merges these and
    // gives the ascending order.
    if (!shares) kept.insert(sha);
  }
  return {kept.begin(), kept.end()};
}

Result<ActivationOutcome> activate_with_registry_lock(const fs::path& store_root, const VerifiedCatalog& catalog,
                                                      const std::string& manifest_sha256,
                                                      const ActivationHealthGate& health) {
  // scope lives until the function returns, so reading, gating and committing happen under the
  // same lock and no other holder can change the selections in between.
  QOR_TRY(RegistryScope scope, open_registry_scope(store_root, catalog));
  return activate_single_runtime(scope, catalog, manifest_sha256, health);
}

Result<ActivationOutcome> activate_baseline_set(const fs::path& store_root, const VerifiedCatalog& catalog,
                                                const std::vector<std::string>& activation_order,
                                                SetActivationOptions options, const AllowlistFilter& allowlisted,
                                                const ActivationHealthGate& health) {
  if (activation_order.empty()) return fail("runtime activation set cannot be empty");
  std::set<std::string> requested;
  for (const std::string& sha : activation_order) {
    // A SHA-256 digest is 32 bytes, hence 64 hex digits. Uppercase digits are refused, so one
    // digest cannot appear in two spellings and slip past the duplicate check.
    if (!is_lower_hex(sha, 64)) return fail("invalid registry manifest SHA-256");
    if (!requested.insert(sha).second) {
      return fail("runtime activation set contains duplicate manifest identity: " + sha);
    }
  }
  QOR_TRY(RegistryScope scope, open_registry_scope(store_root, catalog));
  return activate_runtime_set(scope, catalog, activation_order, requested, options, allowlisted, health);
}

// Writes nothing; the true in the outcome marks it as unchanged.
Result<ActivationOutcome> keep_current_selections(const Snapshot& latest, const VerifiedCatalog& catalog) {
  QOR_TRY(ResolvedSelections resolved, resolve_registry_selections(latest, catalog));
  return ActivationOutcome{std::move(resolved), true};
}

Result<ActivationOutcome> commit_new_selections(const RegistryScope& scope, const VerifiedCatalog& catalog,
                                                const Snapshot& latest, SelectionMap selections) {
  // The generation is worked out before anything is written, so a failure here leaves the journal
  // untouched.
  QOR_TRY(std::uint64_t generation, next_registry_generation(latest.generation));
  Snapshot next = build_registry_snapshot(generation, catalog.host.record(), std::move(selections));
  QOR_CHECK(write_registry_commit(scope.dirs.commits, next));
  // Resolves the snapshot just written, so the outcome carries the new generation without reading
  // the journal again.
  QOR_TRY(ResolvedSelections resolved, resolve_registry_selections(next, catalog));
  return ActivationOutcome{std::move(resolved), false};
}

}  // namespace qor::store
