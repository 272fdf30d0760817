/*
 * Builds the command services from the layout, the dialogs and the runtime folder, leaving the
 * members the caller must fill at their defaults.
 */
#include "app/models/model_services.hpp"

#include <utility>

#include "app/engine/engine_probe.hpp"

namespace qor::app::models {

ModelCommandServices model_command_services(platform::Layout layout, std::shared_ptr<platform::Dialogs> dialogs,
                                            const engine::ResourceRuntimeFolder& runtime_folder) {
  ModelCommandServices services;
  // Holds a reference and asks for the folder at each call, so runtime_folder must outlive the
  // services and their copies.
  services.publisher.runtime_folder = [&runtime_folder] { return runtime_folder.get(); };
  services.publisher.paths = engine::EngineEnvironmentPaths::from_layout(layout);
  services.publisher.port = engine::kEnginePort;
  // Moved only now, because from_layout above still reads it.
  services.layout = std::move(layout);
  services.dialogs = std::move(dialogs);
  return services;
}

}  // namespace qor::app::models
