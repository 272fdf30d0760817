#pragma once
// What the registry's activations call between planning and commit. A refusal's text becomes
// "runtime activation rejected: {text}" and nothing is committed; the first failing probe ends
// the check, later runtimes are not probed.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "manager/health_gate.hpp"
#include "manager/messages.hpp"
#include "store/activation.hpp"

namespace qor::manager {

// Activating one runtime: every runtime of the plan is probed, in plan order.
Status health_check_activation(const HealthGate& gate, const std::vector<store::PlannedRuntime>& plan,
                               const store::VerifiedCatalog& catalog);

// Activating a baseline: only the plan's runtimes that this operation newly installed are probed,
// each announced by a "Health Check {i} of {n}" progress line.
Status health_check_baseline_runtime(const HealthGate& gate, const std::set<std::string>& newly_installed,
                                     std::string_view operation, ProgressWriter& writer,
                                     const std::vector<store::PlannedRuntime>& plan,
                                     const store::VerifiedCatalog& catalog);

}  // namespace qor::manager
