#pragma once
// What the support diagnostics read of the engine bridge: the engine's status through the request
// link, the runtime launch catalog the launches use, and the engine log folder.
#include <memory>

#include "app/engine/local_data.hpp"
#include "app/engine/request_link.hpp"
#include "app/engine/runtime_catalog.hpp"
#include "app/shell/support_diagnostics.hpp"

namespace qor::app::main {

// The catalog's fingerprint, generation and capability-provider keys.
shell::RuntimeRegistrySummary summarize_runtime_catalog(const engine::RuntimeLaunchCatalog& catalog);

// The engine's status is asked through link.
shell::SupportSources support_sources(engine::EngineFolders folders,
                                      std::shared_ptr<engine::RuntimeCatalogSource> catalog,
                                      std::shared_ptr<const engine::EngineLink> link);

}  // namespace qor::app::main
