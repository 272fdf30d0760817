#pragma once
// What the model package commands reach: the installation's folders, the package publisher, the
// two parties of model maintenance, the review store, the install slot and the file dialogs.
#include <memory>

#include "app/models/hardlink_check.hpp"
#include "app/models/install_status.hpp"
#include "app/models/maintenance_lease.hpp"
#include "app/models/model_review.hpp"
#include "platform/dialogs.hpp"
#include "platform/layout.hpp"

namespace qor::app::models {

struct ModelCommandServices {
  platform::Layout layout;
  HardlinkCheckSettings publisher;
  MaintenanceLink maintenance;
  ModelPackageReviewStore* reviews = &model_package_review_store();
  ModelInstallSlot* slot = &model_install_slot();
  std::shared_ptr<platform::Dialogs> dialogs;
};

// The process's services for this layout: the publisher found through the resource runtime folder
// that setup records, run in the engine's environment for the engine's port; the process's
// coordinator, engine link, review store and install slot.
ModelCommandServices model_command_services(platform::Layout layout, std::shared_ptr<platform::Dialogs> dialogs);

}  // namespace qor::app::models
