/*
 * Registers the LoRA package picker and installer over one shared LoraInstallServices. Picking
 * works with the process's review store, and installing takes a review token along with the user's
 * choices, so both commands must be given the same store.
 */
#include "app/main/lora_install_wiring.hpp"

#include <utility>

#include "app/loras/lora_install.hpp"
#include "app/loras/lora_picker.hpp"

namespace qor::app::main {

void wire_lora_install(AppWiring& wiring, const platform::Layout& layout, std::shared_ptr<platform::Dialogs> dialogs,
                       ProcessServices& process) {
  auto services = std::make_shared<loras::LoraInstallServices>();
  services->managed_root = layout.managed_loras_dir;
  services->maintenance = process.maintenance_link();
  services->reviews = &process.lora_reviews;
  wiring.command_installers.push_back([services, dialogs = std::move(dialogs)](shell::Router& router) -> Status {
    // If this registration fails, QOR_CHECK returns its error and the install command is not
    // registered.
    QOR_CHECK(router.install<"pick_lora_bundle">([services, dialogs](auto&) {
      return loras::pick_lora_bundle(*dialogs, *services->reviews, services->maintenance.engine);
    }));
    return router.install<"install_lora_bundle">([services](auto& args) {
      // The recovery id is read as optional; the token and both flags use the plain accessors.
      return loras::install_lora_bundle(*services, {args.string("reviewToken"), args.boolean("licenseAcknowledged"),
                                                    args.boolean("deletePackageAfterInstall"),
                                                    args.optional_string("recoveryInstallationId")});
    });
  });
}

}  // namespace qor::app::main
