/*
 * Binds each maintenance command to one worker and to the two texts its answer may need. The three
 * commands all go through run_model_maintenance, which takes the coordinator's admission and the
 * engine's lease, runs the lambda and gives both back before it returns. The lambdas can capture
 * services by reference because the work has ended by then.
 */
#include "app/models/maintenance_commands.hpp"

#include "app/models/hardlink_repair.hpp"
#include "app/models/model_removal.hpp"
#include "app/models/model_verify.hpp"

namespace qor::app::models {

Result<json::Value> verify_installed_model(const ModelCommandServices& services, std::string_view model_id) {
  return run_model_maintenance(
      services.maintenance, model_id,
      [&](const std::string& id) { return verify_managed_model(services.layout, services.publisher, id); },
      "The model verification completed", "The model verification task stopped unexpectedly: ");
}

Result<json::Value> repair_installed_model(const ModelCommandServices& services, std::string_view model_id) {
  return run_model_maintenance(
      services.maintenance, model_id,
      [&](const std::string& id) { return repair_model_hardlinks(services.layout, services.publisher, id); },
      "The model repair completed", "The model repair task stopped unexpectedly: ");
}

// Removal is handed the layout alone: it moves folders to the Trash and checks no hardlinks, so it
// has no use for the publisher.
Result<json::Value> uninstall_managed_model(const ModelCommandServices& services, std::string_view model_id) {
  return run_model_maintenance(
      services.maintenance, model_id, [&](const std::string& id) { return remove_managed_model(services.layout, id); },
      "The model uninstall completed", "The model uninstall task stopped unexpectedly: ");
}

}  // namespace qor::app::models
