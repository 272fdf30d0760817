#pragma once
// The page's model package commands: pick_model_bundle, install_model_bundle,
// get_model_install_status, cancel_model_install, verify_installed_model, repair_installed_model
// and uninstall_managed_model.
#include <memory>

#include "app/models/model_services.hpp"
#include "app/shell/router.hpp"
#include "core/result.hpp"

namespace qor::app::models {

// Installs the seven bodies; the picker shows its file dialog through services->dialogs.
Status install_model_commands(shell::Router& router, std::shared_ptr<const ModelCommandServices> services);

}  // namespace qor::app::models
