/*
 * Builds the readers through which the support diagnostics learn about the engine. support_sources
 * reads nothing itself; its lambdas keep what they need alive and do their work when called. A
 * failed status request becomes an absent value without its reason, while the catalog and log
 * folder readers pass an error on.
 */
#include "app/main/support_sources.hpp"

#include "app/engine/engine_log.hpp"

namespace qor::app::main {

shell::RuntimeRegistrySummary summarize_runtime_catalog(const engine::RuntimeLaunchCatalog& catalog) {
  shell::RuntimeRegistrySummary summary;
  summary.fingerprint = catalog.fingerprint;
  summary.generation = catalog.registry_generation;
  // Just the keys are taken, in the catalog's own order; the entry points stay out of the summary.
  for (const auto& [key, entry_point] : catalog.providers) summary.capabilities.push_back(key);
  return summary;
}

shell::SupportSources support_sources(engine::EngineFolders folders,
                                      std::shared_ptr<engine::RuntimeCatalogSource> catalog,
                                      std::shared_ptr<const engine::EngineLink> link) {
  shell::SupportSources sources;
  sources.engine_status = [link]() -> std::optional<json::Value> {
    auto status = link->request({engine::EngineEndpoint::status, engine::HttpMethod::get});
    if (!status) return std::nullopt;
    return std::move(status).value();
  };
  sources.runtime_catalog = [catalog]() -> Result<shell::RuntimeRegistrySummary> {
    // The catalog may be null and is answered for here; link must be set, since the status reader
    // dereferences it.
    if (!catalog) return fail("The runtime launch catalog is unavailable.");
    QOR_TRY(engine::RuntimeLaunchCatalog loaded, catalog->load_runtime_launch_catalog());
    return summarize_runtime_catalog(loaded);
  };
  sources.log_folder = [folders = std::move(folders)] { return engine::backend_log_folder(folders); };
  return sources;
}

}  // namespace qor::app::main
