#pragma once
// The program's entry: the headless bundled-runtime bootstrap, or the windowed studio wired from
// its hooks. Everything that lives in other subsystems arrives through AppWiring, which the
// program's main fills in; a field left empty gets its default (default_wiring), which is how the
// entry's tests run it with only the parts they need.
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "app/shell/app_context.hpp"
#include "app/shell/media.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell.hpp"
#include "core/result.hpp"

namespace qor::app::main {

inline constexpr std::string_view kBootstrapSwitch = "--bootstrap-bundled-runtimes";

struct AppWiring {
  // The headless mode's whole work (the runtime client's bootstrap by default).
  std::function<Status()> bootstrap_bundled_runtimes;
  std::function<shell::AppContext()> build_app_context;
  // Builds the desktop shell (the WebKitGTK host in the program).
  shell::ShellFactory build_shell;
  // Registers the shared objects (the engine supervisor).
  std::function<void(shell::SharedState&)> manage_state;
  // Each installs the command bodies of one subsystem.
  std::vector<std::function<Status(shell::Router&)>> command_installers;
  shell::VideoService serve_video_request;
  shell::WindowEventHook on_window_event;
  shell::SetupHook setup_app;
  shell::RunEventHook on_run_event;
  std::shared_ptr<shell::WorkerPool> workers;
};

// The defaults for fields left empty: the runtime bootstrap, the compiled-in application context,
// a video service that refuses every request, and hooks that do nothing; build_shell stays empty.
AppWiring default_wiring();

// args are the arguments after the program's path. Yes exactly when there is one and it is the
// bootstrap switch, byte for byte.
bool has_bootstrap_switch(const std::vector<std::string>& args);

// Runs the program and returns its exit status: 0 or 1 for the bootstrap, 101 when the studio
// cannot be started, otherwise the event loop's status.
int app_main(const std::vector<std::string>& args, AppWiring wiring, std::ostream& out, std::ostream& err);

// Runs fn on a new thread with an 8 MiB stack and waits for it. Fails with "unable to create
// thread with 8MiB stack" or, when fn throws, with the creation failure.
Result<shell::AppContext> build_context_on_large_stack(const std::function<shell::AppContext()>& fn);

// The single-instance callback: brings the window "main" back (un-minimise, show, focus).
void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace qor::app::main
