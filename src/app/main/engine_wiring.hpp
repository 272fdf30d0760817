#pragma once
// The engine supervisor as the program holds it: built from the layout, kept in the shared state,
// started once in the background during setup, stopped at exit, and reached by the shell commands.
#include <memory>

#include "app/engine/backend_manager.hpp"
#include "app/main/app_main.hpp"
#include "app/main/process_services.hpp"
#include "app/main/runtime_wiring.hpp"
#include "app/main/setup.hpp"
#include "app/shell/close_guard.hpp"
#include "app/shell/shell.hpp"
#include "platform/layout.hpp"

namespace qor::app::main {

// A supervisor for this layout's folders that reads the resource runtime folder setup recorded,
// takes its runtime launch catalog from catalog, and reaches the engine through the process's
// contact and reconnect flag.
std::shared_ptr<engine::BackendManager> make_backend_manager(const platform::Layout& layout,
                                                             std::shared_ptr<engine::RuntimeCatalogSource> catalog,
                                                             ProcessServices& process);

// Wires the supervisor for setup.layout into the program: the shared state, the shell commands,
// the support diagnostics and bundle (asking setup.dialogs for the destination), setup's
// background start and bytecode clean-up, and the process coordinator's links (the runtime
// client's flags and the engine-reconnect flag). Launches and diagnostics read runtime.catalog.
// Returns the exit's engine stop.
shell::EngineStop wire_engine(AppWiring& wiring, SetupServices& setup, ProcessServices& process,
                              const RuntimeLinks& runtime);

}  // namespace qor::app::main
