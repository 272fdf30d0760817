#pragma once
// The runtime client as the program wires it: setup resolves the runtime manager, the coordinator
// asks the operation tracker, the page reaches the operation commands, and engine launches read
// the broker's launch catalog.
#include <memory>

#include "app/engine/runtime_catalog.hpp"
#include "app/main/app_main.hpp"
#include "app/main/process_services.hpp"
#include "app/main/setup.hpp"
#include "app/shell/runtime_flags.hpp"

namespace qor::app::main {

// What the engine wiring takes from the runtime client.
struct RuntimeLinks {
  std::shared_ptr<engine::RuntimeCatalogSource> catalog;
  std::shared_ptr<const shell::RuntimeOperationFlags> flags;
};

// Builds the runtime client for setup.layout, with the shipped runtime manager's build digest;
// fills setup's manager resolution and adds the runtime commands to the wiring (the package
// picker asks setup.dialogs; the coordinator, engine contact and reconnect flag are the process's).
RuntimeLinks wire_runtimes(AppWiring& wiring, SetupServices& setup, ProcessServices& process);

// The headless bundled-runtime bootstrap with what this build pins: the bundled runtime set, the
// runtime volume release and the shipped runtime manager's digest. It builds its own layout from
// the running program's file.
Status run_bundled_runtime_bootstrap();

}  // namespace qor::app::main
