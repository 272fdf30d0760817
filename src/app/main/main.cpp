// The desktop program qorvane: the studio's wiring in the desktop's window, with its clipboard and
// native dialogs, run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main/app_main.hpp"
#include "app/main/process_services.hpp"
#include "app/main/studio_wiring.hpp"
#include "app/shell/close_guard.hpp"
#include "app/shell/operation_coordinator.hpp"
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
  app::main::StudioParts parts;
  parts.dialogs = dialogs;
#if QOR_TEST_HOOKS
  // A window test may launch the engine without a broker.
  parts.adjust_runtime_links = [](app::main::RuntimeLinks& links) {
    if (qor::testhooks::runtime_broker_bypassed(qor::platform::Environment::current())) {
      links.catalog = std::make_shared<qor::app::engine::EmptyRuntimeCatalog>();
    }
  };
#endif
  app::shell::EngineStop stop_engine = app::main::wire_studio(wiring, process, layout, std::move(parts));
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
