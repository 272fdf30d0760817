#pragma once
// Model maintenance: before an installed model's files are checked, repaired or removed, the
// application stands aside (the operation coordinator admits one maintenance operation and no
// generation) and so does the engine (it grants a lease on the model id until the lease is given
// back). The coordinator is taken first and given back last, so the engine never holds a lease for
// an operation the coordinator has not admitted.
#include <functional>
#include <string>
#include <string_view>

#include "app/engine/request_link.hpp"
#include "app/shell/operation_coordinator.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::models {

inline constexpr std::string_view kInvalidModelId = "Select a valid installed model.";
inline constexpr std::string_view kNoMaintenanceLease = "The engine did not return a model maintenance lease.";

// 1 to 100 bytes of ASCII letters, digits, "_" and "-": also the name of the model's folder.
bool is_valid_model_id(std::string_view model_id);

// Who has to stand aside: the application's coordinator and the engine, reached through one
// request function (the engine link's, or a test's double).
struct MaintenanceLink {
  shell::OperationCoordinator* coordinator = &shell::operation_coordinator();
  std::function<Result<json::Value>(const engine::EngineRequest&)> engine = engine::engine_request;
};

// The engine's lease on a valid model id; its text is opaque and never shown or stored.
Result<std::string> acquire_maintenance_lease(const MaintenanceLink& link, std::string_view model_id);
// Gives the lease back; any successful answer counts.
Status release_maintenance_lease(const MaintenanceLink& link, const std::string& lease);

// The coordinator's admission, then the lease; on failure nothing is held.
Result<std::string> begin_model_maintenance(const MaintenanceLink& link, std::string_view model_id);
// The lease back, then the admission, whatever the release gave; the release's outcome.
Status end_model_maintenance(const MaintenanceLink& link, const std::string& lease);

// A maintenance command's whole frame: begin, the blocking work with its own copy of the model id,
// end exactly once (also when the work throws: then the answer is `task_failure` followed by why),
// and a failed release merged in with `completion` ("The model verification completed").
using MaintenanceWork = std::function<Result<json::Value>(const std::string& model_id)>;
Result<json::Value> run_model_maintenance(const MaintenanceLink& link, std::string_view model_id,
                                          const MaintenanceWork& work, std::string_view completion,
                                          std::string_view task_failure);

}  // namespace qor::app::models
