#pragma once
// The page's runtime commands: the status the page polls while an operation runs and its cancel,
// the package commands (pick, install) and the maintenance commands.
#include <memory>

#include "app/runtimes/broker_client.hpp"
#include "app/runtimes/runtime_command_frame.hpp"
#include "app/shell/router.hpp"
#include "core/result.hpp"

namespace qor::app::runtimes {

Status install_runtime_operation_commands(shell::Router& router, std::shared_ptr<RuntimeBrokerClient> client);

// The nine package and maintenance commands over services.
Status install_runtime_package_commands(shell::Router& router, std::shared_ptr<const RuntimeCommandServices> services);

}  // namespace qor::app::runtimes
