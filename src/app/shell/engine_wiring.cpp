/*
 * Builds the engine supervisor from the layout and starts or stops the one in the app's shared
 * state, doing nothing when none is there.
 */
#include "app/shell/engine_wiring.hpp"

#include "app/shell/resource_runtime.hpp"

namespace qor::app::shell {

std::shared_ptr<engine::BackendManager> make_backend_manager(const platform::Layout& layout) {
  engine::BackendSettings settings;
  // A callable, so the folder is looked up when the setting is called, not while the settings are
  // built.
  settings.launch.resource_runtime_folder = [] { return resource_runtime_folder().get(); };
  settings.launch.folders = engine::EngineFolders{layout.local_app_data, layout.temp_dir};
  settings.launch.paths = engine::EngineEnvironmentPaths::from_layout(layout);
  return std::make_shared<engine::BackendManager>(std::move(settings));
}

void start_engine(App& app) {
  if (auto manager = app.state().get<engine::BackendManager>()) engine::engine_start_thread(*manager);
}

void stop_engine(App& app) {
  if (auto manager = app.state().get<engine::BackendManager>()) manager->stop_at_exit();
}

}  // namespace qor::app::shell
