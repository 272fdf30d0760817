/*
 * Builds the runtime client once and hands its parts to setup, the command installers and the
 * returned links. The headless bootstrap is separate: it creates no client here and passes pinned
 * values straight to the runtime code. Both paths use the same manager digest.
 */
#include "app/main/runtime_wiring.hpp"

#include <string>

#include "app/runtimes/headless_bootstrap.hpp"
#include "app/runtimes/runtime_client.hpp"
#include "app/runtimes/runtime_commands.hpp"
#include "manager_pin/manager_pin.hpp"
#include "runtime_content/runtime_content.hpp"

namespace qor::app::main {

RuntimeLinks wire_runtimes(AppWiring& wiring, SetupServices& setup, ProcessServices& process) {
  runtimes::RuntimeClient client =
      runtimes::make_runtime_client(setup.layout, std::string(manager_pin::kManagerSha256));
  // Captures only the manager, because client is a local that ends with this function. The hook
  // runs later, when setup knows the resource folder.
  setup.resolve_runtime_manager_path = [manager = client.manager](const std::filesystem::path& resources) {
    return manager->resolve_runtime_manager_path(resources);
  };
  wiring.command_installers.push_back([broker = client.broker](shell::Router& router) {
    return runtimes::install_runtime_operation_commands(router, broker);
  });
  auto services = std::make_shared<runtimes::RuntimeCommandServices>();
  services->broker = client.broker;
  // Read now, so setup.dialogs must be filled before this call.
  services->dialogs = setup.dialogs;
  services->roots = runtimes::runtime_roots(setup.layout);
  // Plain pointers into process, here and for the reconnect flag, so process must outlive the
  // commands.
  services->coordinator = &process.coordinator;
  services->engine = process.engine_contact;
  services->reconnect = &process.engine_reconnect;
  wiring.command_installers.push_back([services](shell::Router& router) {
    return runtimes::install_runtime_package_commands(router, services);
  });
  // wire_engine needs these links, so this function has to run before it.
  return RuntimeLinks{client.catalog, client.operations};
}

Status run_bundled_runtime_bootstrap() {
  runtimes::BootstrapSettings settings;
  // Copied into a string the settings own.
  settings.manager_sha256 = std::string(manager_pin::kManagerSha256);
  settings.descriptor = runtime_content::kBundledRuntimeSet;
  settings.volume_release = runtime_content::kRuntimeVolumeRelease;
  return runtimes::bootstrap_bundled_runtimes(settings);
}

}  // namespace qor::app::main
