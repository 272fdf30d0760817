/*
 * Assembles the studio by filling one AppWiring with handlers, command installers and guards, and
 * returns the function that stops the engine at exit. No router is touched here: the installers
 * are callables put on a list, to be run with a router later. With a layout, the runtime links are
 * built first, may be adjusted, and then go to the engine and conversion wiring. Without one,
 * setup reports the layout's error and just the parts that need no fixed locations are wired.
 * Pointers and references into process stay in the result, so process must outlive it.
 */
#include "app/main/studio_wiring.hpp"

#include <utility>

#include "app/main/conversion_wiring.hpp"
#include "app/main/engine_wiring.hpp"
#include "app/main/lora_install_wiring.hpp"
#include "app/main/lora_library_wiring.hpp"
#include "app/main/setup.hpp"
#include "app/main/video_playback.hpp"
#include "app/models/model_commands.hpp"
#include "app/studio/image_commands.hpp"
#include "app/studio/privacy_controls.hpp"
#include "app/studio/queue_commands.hpp"
#include "app/studio/storage_policy_commands.hpp"
#include "app/studio/style_commands.hpp"
#include "app/studio/video_commands.hpp"

namespace qor::app::main {

shell::EngineStop wire_studio(AppWiring& wiring, ProcessServices& process, const Result<platform::Layout>& layout,
                              StudioParts parts) {
  std::shared_ptr<platform::Dialogs> dialogs = parts.dialogs;
  wiring.serve_video_request = video_service(process.video_grants, process.engine_link);
  // The local engine: supervised, started during setup, stopped at exit.
  shell::EngineStop stop_engine;
  if (layout) {
    SetupServices setup;
    setup.layout = *layout;
    setup.dialogs = dialogs;
    setup.resource_runtime = &process.resource_runtime;
    RuntimeLinks runtime = wire_runtimes(wiring, setup, process);
    // Has to come before wire_engine and wire_conversion, which both take the links: a later
    // change could miss what they have already read.
    if (parts.adjust_runtime_links) parts.adjust_runtime_links(runtime);
    stop_engine = wire_engine(wiring, setup, process, runtime);
    models::ModelCommandServices model_services =
        models::model_command_services(setup.layout, dialogs, process.resource_runtime);
    // These three come from process, not from the factory above, so the model commands work with
    // the same maintenance link, reviews and install slot as the rest of the process.
    model_services.maintenance = process.maintenance_link();
    model_services.reviews = &process.model_reviews;
    model_services.slot = &process.install_slot;
    auto models = std::make_shared<const models::ModelCommandServices>(std::move(model_services));
    wiring.command_installers.push_back(
        [models](shell::Router& router) { return models::install_model_commands(router, models); });
    wire_lora_install(wiring, setup.layout, dialogs, process);
    wire_conversion(wiring, setup, runtime, process);
    wire_lora_library(wiring, setup.layout, process);
    // Stays last in this branch, because the calls above still read setup and its layout, which
    // cannot be relied on once moved from.
    wiring.setup_app = make_setup_hook(std::move(setup));
  } else {
    // Without its fixed locations the studio cannot start; the headless bootstrap still runs.
    wiring.setup_app = [error = layout.error()](shell::App&) -> Status { return fail("[storage] " + error.message); };
  }
  // Closing the main window and exiting wait for model and runtime operations to finish.
  wiring.on_window_event = shell::window_close_guard(process.coordinator);
  // The stop is copied into the guard because it is also returned; without a layout both are
  // empty.
  wiring.on_run_event = shell::exit_guard(process.coordinator, stop_engine);
  std::shared_ptr<const engine::EngineLink> link = process.engine_link;
  wiring.command_installers.push_back(
      [link](shell::Router& router) { return studio::install_queue_commands(router, link); });
  wiring.command_installers.push_back(
      [link, dialogs](shell::Router& router) { return studio::install_image_commands(router, {link, dialogs}); });
  wiring.command_installers.push_back(
      [link](shell::Router& router) { return studio::install_style_commands(router, link); });
  // The link is shared, but the grant store is held by address and has to exist for as long as the
  // video commands are in use.
  wiring.command_installers.push_back([link, grants = &process.video_grants](shell::Router& router) {
    return studio::install_video_commands(router, {link, grants});
  });
  wiring.command_installers.push_back([link, dialogs](shell::Router& router) {
    return studio::install_storage_policy_commands(router, {link, dialogs});
  });
  wiring.command_installers.push_back(
      [link](shell::Router& router) { return studio::install_privacy_commands(router, link); });
  // Must remain the last installer: a command installed after it would be reported as lacking a
  // body. It is left out without a layout because the model commands, among others, are then not
  // installed and the check would fail.
  if (layout) {
    wiring.command_installers.push_back([](shell::Router& router) { return router.check_every_command_has_a_body(); });
  }
  return stop_engine;
}

}  // namespace qor::app::main
