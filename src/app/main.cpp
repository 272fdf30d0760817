// The desktop program qorvane: wires the subsystems into the shell and runs it.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/shell/app_main.hpp"
#include "app/ui/shell_context.hpp"
#include "app/webview/webview_shell.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  qor::app::shell::AppWiring wiring = qor::app::shell::default_wiring();
  wiring.build_shell = qor::app::webview::build_webview_shell;
  wiring.build_app_context = qor::app::ui::shell_app_context;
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
