// The desktop program qorvane: wires the subsystems into the shell and runs it.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <memory>

#include "app/shell/app_main.hpp"
#include "app/shell/close_guard.hpp"
#include "app/shell/engine_wiring.hpp"
#include "app/shell/operation_coordinator.hpp"
#include "app/shell/setup.hpp"
#include "app/studio/queue_commands.hpp"
#include "app/studio/start_generation.hpp"
#include "app/ui/shell_context.hpp"
#include "app/webview/gtk_dialogs.hpp"
#include "app/webview/webview_shell.hpp"
#include "platform/layout.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  qor::app::shell::AppWiring wiring = qor::app::shell::default_wiring();
  wiring.build_shell = qor::app::webview::build_webview_shell;
  wiring.build_app_context = qor::app::ui::shell_app_context;
  // The local engine: supervised, started during setup, stopped at exit.
  qor::app::shell::EngineStop stop_engine;
  if (auto layout = qor::platform::layout_from_process()) {
    qor::app::shell::SetupServices setup;
    setup.layout = std::move(layout).value();
    setup.dialogs = std::make_shared<qor::app::webview::GtkDialogs>();
    stop_engine = qor::app::shell::wire_engine(wiring, setup, qor::app::shell::operation_coordinator());
    wiring.setup_app = qor::app::shell::make_setup_hook(std::move(setup));
  } else {
    // Without its fixed locations the studio cannot start; the headless bootstrap still runs.
    wiring.setup_app = [error = layout.error()](qor::app::shell::App&) -> qor::Status {
      return qor::fail("[storage] " + error.message);
    };
  }
  // Closing the main window and exiting wait for model and runtime operations to finish.
  auto& coordinator = qor::app::shell::operation_coordinator();
  wiring.on_window_event = qor::app::shell::window_close_guard(coordinator);
  wiring.on_run_event = qor::app::shell::exit_guard(coordinator, stop_engine);
  wiring.command_installers.push_back([](qor::app::shell::Router& router) {
    return qor::app::studio::install_queue_commands(router);
  });
  wiring.command_installers.push_back([](qor::app::shell::Router& router) {
    return qor::app::studio::install_generation_commands(router);
  });
  // Each subsystem plugs its parts in here (bootstrap, application context, shared state, command
  // bodies, video service, window/run/setup hooks); the rest keep their stand-ins.
  int status = qor::app::shell::app_main(args, std::move(wiring), std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Command bodies may still run on worker threads: end without running static destructors
  // under them. Everything worth keeping was written by its own code.
  std::_Exit(status);
}
