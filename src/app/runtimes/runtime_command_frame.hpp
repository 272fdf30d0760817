#pragma once
// What the page's runtime commands share: their services, and the frame every command runs in
// (the runtime-maintenance admission, held until the command returns; one tracked runtime
// operation through the broker; the deployment redaction of its result).
#include <atomic>
#include <memory>
#include <string_view>

#include "app/engine/backend_manager.hpp"
#include "app/engine/engine_probe.hpp"
#include "app/engine/request_link.hpp"
#include "app/runtimes/broker_client.hpp"
#include "app/runtimes/launch_catalog.hpp"
#include "app/runtimes/runtime_tokens.hpp"
#include "app/shell/operation_coordinator.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"
#include "platform/desktop/dialogs.hpp"

namespace qor::app::runtimes {

// The coordinator, the engine contact's credential and the reconnect flag are handed in by whoever
// builds the services.
struct RuntimeCommandServices {
  std::shared_ptr<RuntimeBrokerClient> broker;
  std::shared_ptr<platform::Dialogs> dialogs;
  shell::OperationCoordinator* coordinator = nullptr;
  std::shared_ptr<RuntimePackageReviewStore> reviews = std::make_shared<RuntimePackageReviewStore>();
  std::shared_ptr<RuntimeDeploymentGrantStore> grants = std::make_shared<RuntimeDeploymentGrantStore>();
  RuntimeRoots roots;
  // Where the engine listens, for the runtime-change guard, the status probe and the model list.
  engine::EngineContact engine{};
  std::atomic<bool>* reconnect = nullptr;
};

// The request link to the engine of contact.
engine::EngineLink engine_link_for(const engine::EngineContact& contact);

// Runs request (its "type" is the action) as the command's one runtime operation.
Result<json::Value> run_runtime_request(const RuntimeCommandServices& services, std::string_view operation_id,
                                        const json::Value& request, bool mutating);

// The redaction every result passes before it is returned.
Result<json::Value> redacted(const RuntimeCommandServices& services, json::Value result);

}  // namespace qor::app::runtimes
