#pragma once
// The page's commands of model package review and install status: pick_model_bundle,
// get_model_install_status and cancel_model_install.
#include <memory>

#include "app/shell/router.hpp"
#include "core/result.hpp"
#include "platform/dialogs.hpp"

namespace qor::app::models {

// Installs the three bodies; the picker shows its file dialog through dialogs.
Status install_model_commands(shell::Router& router, std::shared_ptr<platform::Dialogs> dialogs);

}  // namespace qor::app::models
