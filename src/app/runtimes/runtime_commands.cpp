/*
 * Binds the page's command names to the functions that carry them out. Each handler only unpacks
 * named arguments and forwards them. The handlers hold shared pointers by value, so the client and
 * services live as long as the installed handlers do.
 */
#include "app/runtimes/runtime_commands.hpp"

#include "app/runtimes/runtime_maintenance_commands.hpp"
#include "app/runtimes/runtime_package_commands.hpp"

namespace qor::app::runtimes {

// Status is answered from the operation tracker, while a cancel goes through the broker client.
// Both name the operation by the identifier it was started with.
Status install_runtime_operation_commands(shell::Router& router, std::shared_ptr<RuntimeBrokerClient> client) {
  QOR_CHECK(router.install<"get_runtime_operation_status">([client](auto& args) {
    return client->operations().runtime_operation_status(args.string("operationId"));
  }));
  return router.install<"cancel_runtime_operation">([client](auto& args) {
    return client->cancel_runtime_operation(args.string("operationId"));
  });
}

// Commands are installed one after another, and a failure ends the sequence with its status.
// Nothing here takes back those already installed, so a failed return can leave some of them in
// place.
Status install_runtime_package_commands(shell::Router& router, std::shared_ptr<const RuntimeCommandServices> services) {
  QOR_CHECK(router.install<"pick_runtime_package">([services](auto& args) {
    return pick_runtime_package(*services, args.string("operationId"));
  }));
  QOR_CHECK(router.install<"install_runtime_package">([services](auto& args) {
    return install_runtime_package(*services, args.string("operationId"), args.string("reviewToken"));
  }));
  QOR_CHECK(router.install<"get_runtimes">([services](auto& args) {
    return get_runtimes(*services, args.string("operationId"));
  }));
  QOR_CHECK(router.install<"verify_installed_runtime">([services](auto& args) {
    return verify_installed_runtime(*services, args.string("operationId"), args.string("deploymentGrant"));
  }));
  QOR_CHECK(router.install<"repair_installed_runtime">([services](auto& args) {
    return repair_installed_runtime(*services, args.string("operationId"), args.string("deploymentGrant"));
  }));
  QOR_CHECK(router.install<"activate_installed_runtime">([services](auto& args) {
    // The engine supervisor is looked up at each call, because it may be absent or different from
    // one call to the next. The temporary it comes from lives until the return expression is done,
    // so the raw pointer must not be kept beyond the call.
    return activate_installed_runtime(*services, args.string("operationId"), args.string("manifestSha256"),
                                      shell::manager<engine::BackendManager>(args).get());
  }));
  QOR_CHECK(router.install<"rollback_runtime_selection">([services](auto& args) {
    return rollback_runtime_selection(*services, args.string("operationId"),
                                      shell::manager<engine::BackendManager>(args).get());
  }));
  QOR_CHECK(router.install<"uninstall_installed_runtime">([services](auto& args) {
    return uninstall_installed_runtime(*services, args.string("operationId"), args.string("manifestSha256"),
                                       args.boolean("allowRollbackLoss"));
  }));
  return router.install<"garbage_collect_runtimes">([services](auto& args) {
    return garbage_collect_runtimes(*services, args.string("operationId"));
  });
}

}  // namespace qor::app::runtimes
