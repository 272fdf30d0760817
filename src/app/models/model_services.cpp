#include "app/models/model_services.hpp"

#include <utility>

#include "app/engine/engine_probe.hpp"
#include "app/engine/resource_runtime.hpp"

namespace qor::app::models {

ModelCommandServices model_command_services(platform::Layout layout, std::shared_ptr<platform::Dialogs> dialogs) {
  ModelCommandServices services;
  services.publisher.runtime_folder = [] { return engine::resource_runtime_folder().get(); };
  services.publisher.paths = engine::EngineEnvironmentPaths::from_layout(layout);
  services.publisher.port = engine::kEnginePort;
  services.layout = std::move(layout);
  services.dialogs = std::move(dialogs);
  return services;
}

}  // namespace qor::app::models
