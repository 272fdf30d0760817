// The desktop program qorvane: wires the subsystems into the shell and runs it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main/app_main.hpp"
#include "app/main/conversion_wiring.hpp"
#include "app/main/engine_wiring.hpp"
#include "app/main/lora_install_wiring.hpp"
#include "app/main/lora_library_wiring.hpp"
#include "app/main/process_services.hpp"
#include "app/main/runtime_wiring.hpp"
#include "app/main/setup.hpp"
#include "app/main/video_playback.hpp"
#include "app/models/model_commands.hpp"
#include "app/shell/close_guard.hpp"
#include "app/shell/operation_coordinator.hpp"
#include "app/studio/image_commands.hpp"
#include "app/studio/privacy_controls.hpp"
#include "app/studio/queue_commands.hpp"
#include "app/studio/storage_policy_commands.hpp"
#include "app/studio/style_commands.hpp"
#include "app/studio/video_commands.hpp"
#include "app/webview/gtk_clipboard.hpp"
#include "app/webview/gtk_dialogs.hpp"
#include "app/webview/link_policy.hpp"
#include "app/webview/script_dialogs.hpp"
#include "app/webview/webview_shell.hpp"
#include "platform/desktop/opener.hpp"
#include "platform/layout.hpp"
#if QOR_TEST_HOOKS
#include "testhooks/answer_check.hpp"
#include "testhooks/dialog_answers.hpp"
#include "testhooks/opener_log.hpp"
#include "testhooks/runtime_broker_choice.hpp"
#include "testhooks/window_probes.hpp"
#endif

namespace {

// The desktop's opener of web addresses; in a development build a test may have it log instead.
std::shared_ptr<qor::platform::Opener> native_opener() {
  std::shared_ptr<qor::platform::Opener> xdg = std::make_shared<qor::platform::XdgOpener>();
#if QOR_TEST_HOOKS
  return qor::testhooks::opener_with_log(std::move(xdg), qor::platform::Environment::current());
#else
  return xdg;
#endif
}

// The web views' hooks: the rule for links that leave the app, the page's confirmations in the
// studio's own dialogs, and the window probes in a development build.
std::vector<qor::app::webview::ViewHook> view_hooks([[maybe_unused]] qor::app::shell::OperationCoordinator& coordinator,
                                                    std::shared_ptr<qor::platform::Dialogs> dialogs) {
  std::vector<qor::app::webview::ViewHook> hooks{qor::app::webview::link_policy(native_opener()),
                                                 qor::app::webview::script_dialogs(std::move(dialogs))};
#if QOR_TEST_HOOKS
  for (auto& probe : qor::testhooks::window_probes(coordinator)) hooks.push_back(std::move(probe));
#endif
  return hooks;
}

// The native dialogs: GTK's, behind the answers file of a test in a development build.
std::shared_ptr<qor::platform::Dialogs> native_dialogs() {
  std::shared_ptr<qor::platform::Dialogs> gtk = std::make_shared<qor::app::webview::GtkDialogs>();
#if QOR_TEST_HOOKS
  return qor::testhooks::dialogs_with_answers(std::move(gtk), qor::platform::Environment::current());
#else
  return gtk;
#endif
}

// The runtime client, whose broker's catalog every engine launch reads; in a development build a
// window test may launch without a broker.
qor::app::main::RuntimeLinks runtime_links(qor::app::main::AppWiring& wiring, qor::app::main::SetupServices& setup,
                                           qor::app::main::ProcessServices& process) {
  qor::app::main::RuntimeLinks links = qor::app::main::wire_runtimes(wiring, setup, process);
#if QOR_TEST_HOOKS
  if (qor::testhooks::runtime_broker_bypassed(qor::platform::Environment::current())) {
    links.catalog = std::make_shared<qor::app::engine::EmptyRuntimeCatalog>();
  }
#endif
  return links;
}

// Ends the process with status once the streams are flushed. Command bodies may still run on
// worker threads: end without running static destructors under them. Everything worth keeping
// was written by its own code.
[[noreturn]] void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  namespace app = qor::app;
  std::vector<std::string> args(argv + 1, argv + argc);
  // The headless bootstrap runs before anything of the windowed program is built: no GTK call, no
  // engine, no data-root set-up.
  if (app::main::has_bootstrap_switch(args)) {
    end_process(app::main::app_main(args, app::main::default_wiring(), std::cout, std::cerr));
  }
  auto layout = qor::platform::layout_from_process();
  // Made once for the whole process and handed to every subsystem that uses it. Never destroyed:
  // command tasks may still use it while the process ends.
  auto& process = *new app::main::ProcessServices(
      layout ? std::optional<std::filesystem::path>(layout->local_app_data) : std::nullopt);
  process.clipboard = std::make_shared<app::webview::GtkClipboard>();
  std::shared_ptr<qor::platform::Dialogs> dialogs = native_dialogs();
  app::main::AppWiring wiring = app::main::default_wiring();
  wiring.build_shell = app::webview::webview_shell_factory(view_hooks(process.coordinator, dialogs));
  wiring.serve_video_request = app::main::video_service(process.video_grants, process.engine_link);
  // The local engine: supervised, started during setup, stopped at exit.
  app::shell::EngineStop stop_engine;
  if (layout) {
    app::main::SetupServices setup;
    setup.layout = std::move(layout).value();
    setup.dialogs = dialogs;
    setup.resource_runtime = &process.resource_runtime;
    app::main::RuntimeLinks runtime = runtime_links(wiring, setup, process);
    stop_engine = app::main::wire_engine(wiring, setup, process, runtime);
    app::models::ModelCommandServices model_services =
        app::models::model_command_services(setup.layout, dialogs, process.resource_runtime);
    model_services.maintenance = process.maintenance_link();
    model_services.reviews = &process.model_reviews;
    model_services.slot = &process.install_slot;
    auto models = std::make_shared<const app::models::ModelCommandServices>(std::move(model_services));
    wiring.command_installers.push_back(
        [models](app::shell::Router& router) { return app::models::install_model_commands(router, models); });
    app::main::wire_lora_install(wiring, setup.layout, dialogs, process);
    app::main::wire_conversion(wiring, setup, runtime, process);
    app::main::wire_lora_library(wiring, setup.layout, process);
    wiring.setup_app = app::main::make_setup_hook(std::move(setup));
  } else {
    // Without its fixed locations the studio cannot start; the headless bootstrap still runs.
    wiring.setup_app = [error = layout.error()](app::shell::App&) -> qor::Status {
      return qor::fail("[storage] " + error.message);
    };
  }
  // Closing the main window and exiting wait for model and runtime operations to finish.
  wiring.on_window_event = app::shell::window_close_guard(process.coordinator);
  wiring.on_run_event = app::shell::exit_guard(process.coordinator, stop_engine);
  std::shared_ptr<const app::engine::EngineLink> link = process.engine_link;
  wiring.command_installers.push_back([link](app::shell::Router& router) {
    return app::studio::install_queue_commands(router, link);
  });
  wiring.command_installers.push_back([link, dialogs](app::shell::Router& router) {
    return app::studio::install_image_commands(router, {link, dialogs});
  });
  wiring.command_installers.push_back([link](app::shell::Router& router) {
    return app::studio::install_style_commands(router, link);
  });
  wiring.command_installers.push_back([link, grants = &process.video_grants](app::shell::Router& router) {
    return app::studio::install_video_commands(router, {link, grants});
  });
  wiring.command_installers.push_back([link, dialogs](app::shell::Router& router) {
    return app::studio::install_storage_policy_commands(router, {link, dialogs});
  });
  wiring.command_installers.push_back([link](app::shell::Router& router) {
    return app::studio::install_privacy_commands(router, link);
  });
#if QOR_TEST_HOOKS
  // A development program holds every answer to its command's record, so that the window tests
  // see any drift between a body, the engine and the table.
  wiring.command_installers.push_back([](app::shell::Router& router) -> qor::Status {
    router.check_answers_with(&qor::testhooks::check_answer);
    return {};
  });
#endif
  // Everything the studio runs with is handed in above; app_main fills only what is left empty.
  end_process(app::main::app_main(args, std::move(wiring), std::cout, std::cerr));
}
