/*
 * Connects the page's model package commands to their implementations, one router body for each
 * name. Every body captures the shared_ptr by value, which keeps the services alive as long as the
 * body exists. The raw pointers inside them, such as reviews and slot, are not owned and must be
 * set before a command runs. The first failed installation ends the function with its error.
 */
#include "app/models/model_commands.hpp"

#include "app/models/install_command.hpp"
#include "app/models/maintenance_commands.hpp"

namespace qor::app::models {

Status install_model_commands(shell::Router& router, std::shared_ptr<const ModelCommandServices> services) {
  // Takes no argument from the page: the package path comes from the file dialog.
  QOR_CHECK(router.install<"pick_model_bundle">([services](auto&) -> Result<json::Value> {
    return pick_model_bundle(*services->dialogs, *services->reviews);
  }));
  QOR_CHECK(router.install<"install_model_bundle">([services](auto& args) {
    // The braces fill the install request by position, so these four values must keep the order of
    // its members.
    return install_model_bundle(*services, {args.string("installId"), args.string("reviewToken"),
                                            args.boolean("licenseAcknowledged"),
                                            args.boolean("deletePackageAfterInstall")});
  }));
  QOR_CHECK(router.install<"get_model_install_status">([services](auto& args) {
    return services->slot->get_model_install_status(args.string("installId"));
  }));
  QOR_CHECK(router.install<"cancel_model_install">([services](auto& args) {
    return services->slot->cancel_model_install(args.string("installId"));
  }));
  QOR_CHECK(router.install<"verify_installed_model">([services](auto& args) {
    return verify_installed_model(*services, args.string("modelId"));
  }));
  QOR_CHECK(router.install<"repair_installed_model">([services](auto& args) {
    return repair_installed_model(*services, args.string("modelId"));
  }));
  return router.install<"uninstall_managed_model">([services](auto& args) {
    return uninstall_managed_model(*services, args.string("modelId"));
  });
}

}  // namespace qor::app::models
