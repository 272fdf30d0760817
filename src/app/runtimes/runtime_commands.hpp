#pragma once
// The page's runtime operation commands: get_runtime_operation_status (the status the page polls
// while an operation runs) and cancel_runtime_operation.
#include <memory>

#include "app/runtimes/broker_client.hpp"
#include "app/shell/router.hpp"
#include "core/result.hpp"

namespace qor::app::runtimes {

Status install_runtime_operation_commands(shell::Router& router, std::shared_ptr<RuntimeBrokerClient> client);

}  // namespace qor::app::runtimes
