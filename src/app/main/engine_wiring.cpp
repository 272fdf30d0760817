#include "app/main/engine_wiring.hpp"

#include "app/engine/python_bytecode.hpp"
#include "app/engine/resource_runtime.hpp"
#include "app/main/shell_commands.hpp"
#include "platform/opener.hpp"

namespace qor::app::main {

std::shared_ptr<engine::BackendManager> make_backend_manager(const platform::Layout& layout) {
  engine::BackendSettings settings;
  settings.launch.resource_runtime_folder = [] { return engine::resource_runtime_folder().get(); };
  settings.launch.folders = engine::EngineFolders{layout.local_app_data, layout.temp_dir};
  settings.launch.paths = engine::EngineEnvironmentPaths::from_layout(layout);
  return std::make_shared<engine::BackendManager>(std::move(settings));
}

shell::EngineStop wire_engine(AppWiring& wiring, SetupServices& setup, shell::OperationCoordinator& coordinator) {
  std::shared_ptr<engine::BackendManager> manager = make_backend_manager(setup.layout);
  wiring.manage_state = [manager, earlier = std::move(wiring.manage_state)](shell::SharedState& state) {
    if (earlier) earlier(state);
    state.manage(manager);
  };
  ShellCommandServices services{engine::EngineFolders{setup.layout.local_app_data, setup.layout.temp_dir},
                                std::make_shared<platform::XdgOpener>()};
  wiring.command_installers.push_back(
      [services](shell::Router& router) { return install_shell_commands(router, services); });
  setup.clean_python_runtime_root = engine::clean_python_runtime_root;
  setup.engine_start_thread = [manager] { engine::engine_start_thread(*manager); };
  // The runtime client's flags join these links once that client is part of the program.
  coordinator.connect(shell::CoordinatorLinks{nullptr, &engine::engine_reconnect_flag()});
  return [manager] { manager->stop_at_exit(); };
}

}  // namespace qor::app::main
