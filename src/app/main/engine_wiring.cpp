/*
 * Builds one BackendManager and spreads shared ownership of it over the shared state, setup's
 * start thread and the returned stop function, so whichever is released last frees it. The command
 * installers are only queued here and run once they are given a router. The runtime links must
 * exist first, since both the catalog and the coordinator's flags come from them.
 */
#include "app/main/engine_wiring.hpp"

#include "app/engine/python_bytecode.hpp"
#include "app/main/shell_commands.hpp"
#include "app/main/support_sources.hpp"
#include "app/shell/support_bundle.hpp"
#include "platform/desktop/opener.hpp"

namespace qor::app::main {

std::shared_ptr<engine::BackendManager> make_backend_manager(const platform::Layout& layout,
                                                             std::shared_ptr<engine::RuntimeCatalogSource> catalog,
                                                             ProcessServices& process) {
  engine::BackendSettings settings;
  settings.catalog = std::move(catalog);
  // Captures the address of the process's folder, not its present value, because setup records the
  // path after wiring.
  settings.launch.resource_runtime_folder = [folder = &process.resource_runtime] { return folder->get(); };
  settings.launch.contact = process.engine_contact;
  // The same flag goes to the runtime package commands and the coordinator, so all of them see one
  // state.
  settings.reconnect_flag = &process.engine_reconnect;
  settings.launch.folders = engine::EngineFolders{layout.local_app_data, layout.temp_dir};
  settings.launch.paths = engine::EngineEnvironmentPaths::from_layout(layout);
  return std::make_shared<engine::BackendManager>(std::move(settings));
}

shell::EngineStop wire_engine(AppWiring& wiring, SetupServices& setup, ProcessServices& process,
                              const RuntimeLinks& runtime) {
  // The launches and the support diagnostics read the same catalog.
  std::shared_ptr<engine::RuntimeCatalogSource> catalog = runtime.catalog;
  std::shared_ptr<engine::BackendManager> manager = make_backend_manager(setup.layout, catalog, process);
  // The capture moves the previous hook out before the assignment replaces it, so hooks chain: the
  // earlier one registers its objects first, then the manager is added. An empty earlier hook is
  // skipped.
  wiring.manage_state = [manager, earlier = std::move(wiring.manage_state)](shell::SharedState& state) {
    if (earlier) earlier(state);
    state.manage(manager);
  };
  // The clipboard is read now, so process.clipboard must be set before this call, as main does.
  ShellCommandServices services{engine::EngineFolders{setup.layout.local_app_data, setup.layout.temp_dir},
                                std::make_shared<platform::XdgOpener>(), process.clipboard};
  wiring.command_installers.push_back(
      [services](shell::Router& router) { return install_shell_commands(router, services); });
  shell::SupportCommandServices support{support_sources(services.folders, catalog, process.engine_link), setup.dialogs};
  wiring.command_installers.push_back(
      [support](shell::Router& router) { return shell::install_support_commands(router, support); });
  setup.clean_python_runtime_root = engine::clean_python_runtime_root;
  // The thread is detached and may outlive the window, hence its own share of the manager.
  setup.engine_start_thread = [manager] { engine::engine_start_thread(*manager); };
  process.coordinator.connect(shell::CoordinatorLinks{runtime.flags, &process.engine_reconnect});
  return [manager] { manager->stop_at_exit(); };
}

}  // namespace qor::app::main
