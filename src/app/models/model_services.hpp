#pragma once
// What the model package commands reach: the installation's folders, the package publisher, the
// two parties of model maintenance, the review store, the install slot and the file dialogs.
#include <memory>

#include "app/engine/resource_runtime.hpp"
#include "app/models/hardlink_check.hpp"
#include "app/models/install_status.hpp"
#include "app/models/maintenance_lease.hpp"
#include "app/models/model_review.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/layout.hpp"

namespace qor::app::models {

struct ModelCommandServices {
  platform::Layout layout;
  HardlinkCheckSettings publisher;
  MaintenanceLink maintenance;
  ModelPackageReviewStore* reviews = nullptr;
  ModelInstallSlot* slot = nullptr;
  std::shared_ptr<platform::Dialogs> dialogs;
};

// The services for this layout: the publisher found through the resource runtime folder that
// setup records, run in the engine's environment for the engine's port. The maintenance link, the
// review store and the install slot are the caller's to fill in.
ModelCommandServices model_command_services(platform::Layout layout, std::shared_ptr<platform::Dialogs> dialogs,
                                            const engine::ResourceRuntimeFolder& runtime_folder);

}  // namespace qor::app::models
