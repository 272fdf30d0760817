#pragma once
// What the program makes once and hands to every subsystem that uses it: the operation
// coordinator, the engine's session credential, contact and request link, the engine-reconnect
// flag, the review, source and video grant stores, the model install slot, the resource runtime
// folder and the desktop's clipboard. main makes it and never destroys it: command tasks on worker threads may still
// use it while the process ends. Tests build the pieces they need themselves.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/conversion/lora_source_store.hpp"
#include "app/engine/engine_probe.hpp"
#include "app/engine/request_link.hpp"
#include "app/engine/resource_runtime.hpp"
#include "app/engine/session_credential.hpp"
#include "app/engine/video_grants.hpp"
#include "app/loras/lora_review.hpp"
#include "app/models/install_status.hpp"
#include "app/models/maintenance_lease.hpp"
#include "app/models/model_review.hpp"
#include "app/shell/operation_coordinator.hpp"
#include "platform/desktop/clipboard.hpp"

namespace qor::app::main {

class ProcessServices {
 public:
  // local_app_data: the layout's local data folder, which holds the session credential; unset
  // when the layout is unknown.
  explicit ProcessServices(std::optional<std::filesystem::path> local_app_data);
  ProcessServices(const ProcessServices&) = delete;
  ProcessServices& operator=(const ProcessServices&) = delete;

  std::atomic<bool> engine_reconnect{false};
  shell::OperationCoordinator coordinator;
  engine::SessionCredential credential;
  // The engine's port with this credential, and the request link to it.
  engine::EngineContact engine_contact;
  std::shared_ptr<const engine::EngineLink> engine_link;
  engine::ResourceRuntimeFolder resource_runtime;
  engine::VideoGrantStore video_grants;
  models::ModelPackageReviewStore model_reviews;
  models::ModelInstallSlot install_slot{coordinator};
  loras::LoraPackageReviewStore lora_reviews;
  conversion::LoraSourceStore lora_sources;
  // The desktop's clipboard, which main sets from the shell it builds; unset: no clipboard.
  std::shared_ptr<platform::Clipboard> clipboard;

  // Model maintenance between this coordinator and the engine behind this link.
  models::MaintenanceLink maintenance_link();
};

}  // namespace qor::app::main
