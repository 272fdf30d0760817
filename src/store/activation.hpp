#pragma once
// Activation: plan which installed runtimes become the selected providers of their capabilities
// (a candidate together with the runtimes its dependencies lead to), let the caller's health gate
// accept the plan, and commit it as the next generation, all inside one registry lock scope.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "store/catalog.hpp"
#include "store/dependency_walk.hpp"
#include "store/registry_error.hpp"
#include "store/registry_snapshot.hpp"
#include "store/registry_storage.hpp"
#include "store/selection_resolution.hpp"

namespace qor::store {

// One runtime of a plan, as its catalog entry names it.
struct PlannedRuntime {
  std::string runtime_id;
  std::string runtime_version;
  std::string manifest_sha256;
  bool operator==(const PlannedRuntime&) const = default;
};

struct ActivationPlan {
  SelectionMap selections;               // the whole selection the activation would commit
  std::vector<PlannedRuntime> runtimes;  // each once, after every runtime it depends on
};

// The selection that is current after an activation or rollback; unchanged when nothing was
// committed ("alreadyActive"), otherwise a new generation was ("activated").
struct ActivationOutcome {
  ResolvedSelections resolved;
  bool unchanged = false;

  std::uint64_t generation() const { return resolved.generation; }
  std::size_t selection_count() const { return resolved.selection_count(); }
};

// The caller's health gate over a plan's runtimes, in plan order: success, or the text of its
// refusal, which becomes "runtime activation rejected: {text}". Called at most once per
// activation, with the registry lock held.
using ActivationHealthGate = std::function<Status(const std::vector<PlannedRuntime>&, const VerifiedCatalog&)>;

// Whether the caller supports a runtime at all; a set activation keeps only such runtimes from
// the current selection.
using AllowlistFilter = std::function<bool(const formats::RuntimeManifest&)>;

struct SetActivationOptions {
  bool start_empty = false;        // plan on an empty selection instead of the current one
  bool retain_unaffected = false;  // keep current runtimes that share no capability with the set
};

// Walks from one runtime through its dependencies, preferring the runtime selected for a
// dependency over the catalog's providers, and appends each runtime reached after its
// dependencies to order.
Status plan_runtime_dependencies(const VerifiedCatalog& catalog, const SelectionMap& selections,
                                 const std::string& manifest_sha256, WalkSets& sets,
                                 std::vector<std::string>& order);

// The plan of activating one candidate on top of base.
Result<ActivationPlan> check_activation_candidates(const VerifiedCatalog& catalog, const SelectionMap& base,
                                                   const std::string& candidate);

// The plan of activating candidates one after another, each on top of the ones before it.
Result<ActivationPlan> plan_activation(const VerifiedCatalog& catalog, const SelectionMap& base,
                                       const std::vector<std::string>& candidates);

// The runtimes selected now that a set activation keeps: installed, allowlisted, providing none of
// the plan's capabilities and not requested themselves; ascending, each once.
std::vector<std::string> retained_runtimes(const SelectionMap& current, const VerifiedCatalog& catalog,
                                           const std::set<CapabilityKey>& plan_capabilities,
                                           const std::set<std::string>& requested, const AllowlistFilter& allowlisted);

// Activates one installed runtime and what it depends on.
Result<ActivationOutcome> activate_with_registry_lock(const std::filesystem::path& store_root,
                                                      const VerifiedCatalog& catalog,
                                                      const std::string& manifest_sha256,
                                                      const ActivationHealthGate& health);

// Activates a list of runtimes in order, as one commit. The list is checked before the lock is
// taken: not empty, each a manifest digest, none twice.
Result<ActivationOutcome> activate_baseline_set(const std::filesystem::path& store_root,
                                                const VerifiedCatalog& catalog,
                                                const std::vector<std::string>& activation_order,
                                                SetActivationOptions options, const AllowlistFilter& allowlisted,
                                                const ActivationHealthGate& health);

// What activation and rollback share once they hold the lock: the latest snapshot resolved as it
// is, or the selections committed as the generation after it and resolved.
Result<ActivationOutcome> keep_current_selections(const Snapshot& latest, const VerifiedCatalog& catalog);
Result<ActivationOutcome> commit_new_selections(const RegistryScope& scope, const VerifiedCatalog& catalog,
                                                const Snapshot& latest, SelectionMap selections);

}  // namespace qor::store
