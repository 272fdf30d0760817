/*
 * Takes the program from its arguments to its exit status. The bootstrap switch alone prepares the
 * bundled runtimes and returns without building a shell. Otherwise empty hooks get defaults,
 * commands go into a router, callbacks go into a ShellBuilder, and the application context is
 * built on a separate thread; build_shell receives both and the resulting shell runs. The order
 * matters because hooks are moved out of the wiring as the builder takes them. A failure on this
 * path before the run prints a message to err and returns kStartFailure.
 */
#include "app/main/app_main.hpp"

#include <pthread.h>

#include <memory>
#include <optional>
#include <ostream>
#include <utility>

#include "app/main/runtime_wiring.hpp"
#include "app/main/video_playback.hpp"
#include "app/ui/shell_context.hpp"
#include "core/exception_text.hpp"

namespace qor::app::main {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// Differs from the 1 of a failed bootstrap, so a caller can tell the two apart.
constexpr int kStartFailure = 101;

// Lives on the stack of build_context_on_large_stack, which joins the thread before it returns;
// build is borrowed from that caller. An empty context after the join means the build failed, with
// the reason in failure.
struct ContextJob {
  const std::function<shell::AppContext()>* build;
  std::optional<shell::AppContext> context;
  std::string failure;
};

void* run_context_job(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  // An exception leaving a thread's start function would end the whole process, so it is carried
  // back as text.
  if (auto stopped = exception_from([job] { job->context = (*job->build)(); })) job->failure = std::move(*stopped);
  return nullptr;
}

}  // namespace

// Leaves build_shell empty: a caller that does not supply one gets as far as the context, then
// fails to start.
AppWiring default_wiring() {
  AppWiring wiring;
  wiring.bootstrap_bundled_runtimes = run_bundled_runtime_bootstrap;
  wiring.build_app_context = ui::shell_app_context;
  // A store that has granted nothing: every video request is refused as an unknown grant is.
  wiring.serve_video_request = [store = std::make_shared<engine::VideoGrantStore>(),
                                link = std::make_shared<const engine::EngineLink>()](const shell::MediaRequest& request) {
    // The closure owns the store and the link, and copies of the hook share them, so both last as
    // long as any copy.
    return serve_private_video(request, *store, *link);
  };
  wiring.on_window_event = [](shell::App&, shell::Window&, shell::WindowEvent&) {};
  wiring.setup_app = [](shell::App&) -> Status { return {}; };
  wiring.on_run_event = [](shell::App&, shell::RunEvent&) {};
  return wiring;
}

bool has_bootstrap_switch(const std::vector<std::string>& args) {
  // The switch counts only when it stands alone; with a second argument the desktop starts as
  // usual.
  return args.size() == 1 && args[0] == kBootstrapSwitch;
}

Result<shell::AppContext> build_context_on_large_stack(const std::function<shell::AppContext()>& fn) {
  ContextJob job{&fn, std::nullopt, {}};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("unable to create thread with 8MiB stack");
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, kContextStackBytes) == 0 &&
                 pthread_create(&thread, &attr, run_context_job, &job) == 0;
  // pthread_create has already read the attributes, so they can go whether or not the thread
  // started.
  pthread_attr_destroy(&attr);
  if (!started) return fail("unable to create thread with 8MiB stack");
  // The thread writes into job on this stack frame, so nothing may read job or return before the
  // join.
  pthread_join(thread, nullptr);
  if (!job.context) return fail("failed to create the generated application context: " + job.failure);
  return std::move(*job.context);
}

// The second launch's arguments are ignored. The window calls are attempted in turn, and a failed
// one does not stop the next.
void on_second_instance(shell::App& app, const std::vector<std::string>&, const std::string&) {
  auto window = app.get_window(shell::kMainWindow);
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

int app_main(const std::vector<std::string>& args, AppWiring wiring, std::ostream& out, std::ostream& err) {
  if (has_bootstrap_switch(args)) {
    // The defaults are not merged yet at this point, so an empty hook needs its own fallback.
    Status done = wiring.bootstrap_bundled_runtimes ? wiring.bootstrap_bundled_runtimes() : run_bundled_runtime_bootstrap();
    if (done) {
      out << "[runtime-bootstrap] Complete: Required AI runtimes are verified and ready.\n" << std::flush;
      return 0;
    }
    err << "[runtime-bootstrap] " << done.error().message << "\n" << std::flush;
    return 1;
  }

  AppWiring defaults = default_wiring();
  // Hooks the caller set are kept. The members without a default here, such as build_shell and
  // manage_state, are tested where they are used.
  if (!wiring.build_app_context) wiring.build_app_context = defaults.build_app_context;
  if (!wiring.serve_video_request) wiring.serve_video_request = defaults.serve_video_request;
  if (!wiring.on_window_event) wiring.on_window_event = defaults.on_window_event;
  if (!wiring.setup_app) wiring.setup_app = defaults.setup_app;
  if (!wiring.on_run_event) wiring.on_run_event = defaults.on_run_event;

  auto router = std::make_shared<shell::Router>(wiring.workers ? wiring.workers : std::make_shared<shell::WorkerPool>());
  // Installers run in list order, and the first failure ends the start before any context is
  // built.
  for (const auto& install : wiring.command_installers) {
    Status installed = install(*router);
    if (!installed) {
      err << "error while building AI Qor Studio: " << installed.error().message << "\n" << std::flush;
      return kStartFailure;
    }
  }

  shell::ShellBuilder builder;
  builder.async_uri_schemes.push_back(
      {std::string(shell::kMediaScheme),
       [service = std::move(wiring.serve_video_request)](std::string_view label, shell::MediaRequest request,
                                                         shell::MediaResponder responder) {
         shell::serve_media_request(label, std::move(request), std::move(responder), service);
       }});
  builder.on_second_instance = on_second_instance;
  builder.on_window_event = std::move(wiring.on_window_event);
  if (wiring.manage_state) wiring.manage_state(*builder.state);
  builder.setup = std::move(wiring.setup_app);
  // Capturing the shared pointer by value keeps the router alive for as long as the handler
  // exists.
  builder.invoke_handler = [router](shell::Invocation& invocation) { return router->invoke_handler(invocation); };

  auto context = build_context_on_large_stack(wiring.build_app_context);
  if (!context) {
    err << context.error().message << "\n" << std::flush;
    return kStartFailure;
  }
  // Copied now because the context is moved into build_shell, and the failure message after it
  // still needs the name.
  std::string product = context->product_name;
  if (!wiring.build_shell) {
    err << "error while building " << product << ": this build has no desktop shell\n" << std::flush;
    return kStartFailure;
  }
  auto built = wiring.build_shell(std::move(builder), std::move(*context));
  if (!built) {
    err << "error while building " << product << ": " << built.error().message << "\n" << std::flush;
    return kStartFailure;
  }
  // wiring is this function's own copy, so the run hook stays valid until run returns.
  return (*built)->run(wiring.on_run_event);
}

}  // namespace qor::app::main
