/*
 * Connects the engine contact and the request link to one credential, so both obtain their token
 * through the same object.
 */
#include "app/main/process_services.hpp"

#include <utility>

namespace qor::app::main {

ProcessServices::ProcessServices(std::optional<std::filesystem::path> local_app_data)
    : credential(std::move(local_app_data)) {
  // Capturing this is sound because the class cannot be copied. The token is fetched at each call.
  engine_contact.credential = [this] { return credential.token(); };
  engine::EngineLinkOptions options;
  options.credential = engine_contact.credential;
  engine_link = std::make_shared<const engine::EngineLink>(std::move(options));
}

models::MaintenanceLink ProcessServices::maintenance_link() {
  return models::MaintenanceLink{&coordinator,
                                 [link = engine_link](const engine::EngineRequest& request) {
                                   return link->request(request);
                                 }};
}

}  // namespace qor::app::main
