#pragma once
// Model maintenance: before an installed model's files are checked, repaired or removed, the
// application stands aside (the operation coordinator admits one maintenance operation and no
// generation) and so does the engine (it grants a lease on the model id until the lease is given
// back). The coordinator is taken first and given back last, so the engine never holds a lease for
// an operation the coordinator has not admitted.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
// request function (the engine link's, or a test's double). Both are handed in by whoever builds
// the services.
struct MaintenanceLink {
  shell::OperationCoordinator* coordinator = nullptr;
  std::function<Result<json::Value>(const engine::EngineRequest&)> engine{};
};

// The engine's lease on a valid model id; its text is opaque and never shown or stored. Given
// back exactly once: by release(), or else when it is destroyed. Move-only.
class EngineMaintenanceLease {
 public:
  EngineMaintenanceLease(EngineMaintenanceLease&& other) noexcept;
  EngineMaintenanceLease& operator=(EngineMaintenanceLease&&) = delete;
  EngineMaintenanceLease(const EngineMaintenanceLease&) = delete;
  EngineMaintenanceLease& operator=(const EngineMaintenanceLease&) = delete;
  ~EngineMaintenanceLease() { (void)release(); }

  // Gives the lease back now; any successful answer counts. Once given back, nothing to do.
  Status release();

 private:
  friend Result<EngineMaintenanceLease> acquire_maintenance_lease(const MaintenanceLink& link,
                                                                 std::string_view model_id);
  using EngineRequestFn = std::function<Result<json::Value>(const engine::EngineRequest&)>;
  EngineMaintenanceLease(EngineRequestFn engine, std::string lease)
      : engine_(std::move(engine)), lease_(std::move(lease)) {}

  EngineRequestFn engine_;
  std::optional<std::string> lease_;
};

Result<EngineMaintenanceLease> acquire_maintenance_lease(const MaintenanceLink& link, std::string_view model_id);

// Model maintenance held: the coordinator's admission, then the engine's lease. Ended exactly
// once, by end() or else when destroyed: the lease back first, then the admission. Move-only.
class ModelMaintenanceHold {
 public:
  ModelMaintenanceHold(shell::ModelMaintenanceGrant admission, EngineMaintenanceLease lease)
      : admission_(std::move(admission)), lease_(std::move(lease)) {}

  // The lease back, then the admission, whatever the release gave; the release's outcome.
  Status end();

 private:
  // Declared in this order so that the lease goes back before the admission.
  shell::ModelMaintenanceGrant admission_;
  EngineMaintenanceLease lease_;
};

// The coordinator's admission, then the lease; on failure nothing is held.
Result<ModelMaintenanceHold> begin_model_maintenance(const MaintenanceLink& link, std::string_view model_id);

// A maintenance command's whole frame: begin, the blocking work with its own copy of the model id,
// end exactly once (also when the work throws: then the answer is `task_failure` followed by why),
// and a failed release merged in with `completion` ("The model verification completed").
using MaintenanceWork = std::function<Result<json::Value>(const std::string& model_id)>;
Result<json::Value> run_model_maintenance(const MaintenanceLink& link, std::string_view model_id,
                                          const MaintenanceWork& work, std::string_view completion,
                                          std::string_view task_failure);

}  // namespace qor::app::models
