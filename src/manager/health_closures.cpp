/*
 * Walks an activation plan, looks up each runtime to be probed in the catalog and runs the health
 * gate on it, turning the first failure into a plain text refusal.
 */
#include "manager/health_closures.hpp"

namespace qor::manager {

Status health_check_activation(const HealthGate& gate, const std::vector<store::PlannedRuntime>& plan,
                               const store::VerifiedCatalog& catalog) {
  // The plan names runtimes by manifest digest while the gate needs the catalog entry with its
  // deployment path. A digest without an entry refuses the activation instead of being skipped.
  for (const store::PlannedRuntime& runtime : plan) {
    const store::CatalogEntry* entry = store::catalog_entry_for_manifest(catalog, runtime.manifest_sha256);
    if (!entry) return fail("activation plan runtime disappeared");
    if (auto healthy = gate.run(*entry); !healthy) return fail(healthy.error().message);
  }
  return {};
}

Status health_check_baseline_runtime(const HealthGate& gate, const std::set<std::string>& newly_installed,
                                     std::string_view operation, ProgressWriter& writer,
                                     const std::vector<store::PlannedRuntime>& plan,
                                     const store::VerifiedCatalog& catalog) {
  // Collected before probing so that the total is known for the first progress line. With five
  // planned runtimes of which two are new, the lines count 1 of 2 and 2 of 2. If none is new,
  // nothing is probed and the check succeeds.
  std::vector<const store::PlannedRuntime*> probed;
  for (const store::PlannedRuntime& runtime : plan) {
    if (newly_installed.contains(runtime.manifest_sha256)) probed.push_back(&runtime);
  }
  const std::string count = std::to_string(probed.size());
  for (std::size_t i = 0; i < probed.size(); ++i) {
    const store::PlannedRuntime& runtime = *probed[i];
    const store::CatalogEntry* entry = store::catalog_entry_for_manifest(catalog, runtime.manifest_sha256);
    if (!entry) return fail("baseline activation plan runtime disappeared");
    // gate.run makes this check too; making it here refuses the runtime before a health check is
    // announced for it.
    if (auto allowed = check_manager_allowlist(entry->manifest); !allowed) return fail(allowed.error().message);
    const std::string message = "Health Check " + std::to_string(i + 1) + " of " + count + ": " + runtime.runtime_id +
                                "@" + runtime.runtime_version;
    // A progress line that cannot be written counts as a refusal, so the activation does not go on
    // unannounced.
    if (auto written = emit_progress(writer, operation, "health", message); !written) {
      return fail(written.error().message);
    }
    if (auto healthy = gate.run(*entry); !healthy) return fail(healthy.error().message);
  }
  return {};
}

}  // namespace qor::manager
