#include "app/runtimes/runtime_commands.hpp"

namespace qor::app::runtimes {

Status install_runtime_operation_commands(shell::Router& router, std::shared_ptr<RuntimeBrokerClient> client) {
  QOR_CHECK(router.install("get_runtime_operation_status", [client](shell::CallArgs& args) {
    return client->operations().runtime_operation_status(args.string("operationId"));
  }));
  return router.install("cancel_runtime_operation", [client](shell::CallArgs& args) {
    return client->cancel_runtime_operation(args.string("operationId"));
  });
}

}  // namespace qor::app::runtimes
