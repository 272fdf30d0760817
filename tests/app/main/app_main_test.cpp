/*
 * Runs app_main from its argument list to its exit status and output, with the shell, the context
 * and the bootstrap step replaced through AppWiring. Each wiring starts from default_wiring(), has
 * some functions swapped and is then moved into app_main. RecordingFactory keeps the builder and
 * context it receives, so the installed handlers can be examined and called after app_main has
 * returned. The lone bootstrap switch ends without a context or a shell; the other path returns
 * the shell loop's status, or 101 when either cannot be built. The second-instance handler is
 * called directly on a FakeShell.
 */
#include "app/main/app_main.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testhooks/fake_shell.hpp"

namespace qor::app::main {
namespace {

using shell::AppContext;
using shell::CallArgs;
using shell::DesktopShell;
using shell::Invocation;
using shell::Reply;
using shell::Responder;
using shell::Router;
using shell::RunEventHook;
using shell::ShellBuilder;
using shell::ShellFactory;
using testhooks::FakeShell;

// A small context of the shape the shell needs; the compiled-in one is tested with the front end.
AppContext test_context() {
  AppContext context;
  context.product_name = "AI Qor Studio";
  context.window.label = "main";
  return context;
}

TEST(BootstrapSwitch, IsOnlyTheExactSwitchAlone) {
  EXPECT_TRUE(has_bootstrap_switch({"--bootstrap-bundled-runtimes"}));
  // The last case is the 28-character switch followed by a NUL, 29 bytes in all. A comparison as C
  // strings would stop at the NUL and wrongly accept it.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {"--bootstrap-bundled-runtimes", "x"},
           {"x", "--bootstrap-bundled-runtimes"},
           {"--Bootstrap-Bundled-Runtimes"},
           {"--bootstrap-bundled-runtimes="},
           {"--bootstrap-bundled-runtimes=1"},
           {"--bootstrap-bundled-runtime"},
           {"--bootstrap-bundled-runtimes "},
           {std::string("--bootstrap-bundled-runtimes\0", 29)}}) {
    EXPECT_FALSE(has_bootstrap_switch(args)) << (args.empty() ? "" : args[0]);
  }
}

// A shell factory that records what it was given and never opens a window.
struct RecordingFactory {
  bool called = false;
  ShellBuilder builder;
  AppContext context;
  int status = 0;

  // The returned function captures this object, so the object must outlive the app_main call. It
  // reads status when the shell is built, so a test sets that beforehand.
  ShellFactory factory() {
    return [this](ShellBuilder b, AppContext c) -> Result<std::unique_ptr<DesktopShell>> {
      called = true;
      builder = std::move(b);
      context = std::move(c);
      struct Runs : DesktopShell {
        int status;
        explicit Runs(int s) : status(s) {}
        // Returns at once without calling the hook, so app_main's result can be compared with the
        // chosen status.
        int run(RunEventHook) override { return status; }
      };
      return std::unique_ptr<DesktopShell>(std::make_unique<Runs>(status));
    };
  }
};

TEST(AppMain, BootstrapWritesTheCompletionLineOrOneFailureLine) {
  for (bool succeed : {true, false}) {
    RecordingFactory shell;
    AppWiring wiring = default_wiring();
    wiring.build_shell = shell.factory();
    bool context_built = false;
    wiring.build_app_context = [&] {
      context_built = true;
      return test_context();
    };
    wiring.bootstrap_bundled_runtimes = [succeed]() -> Status {
      if (succeed) return {};
      return fail("The installed application directory is unavailable.");
    };
    std::ostringstream out, err;
    int status = app_main({"--bootstrap-bundled-runtimes"}, std::move(wiring), out, err);
    if (succeed) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(out.str(), "[runtime-bootstrap] Complete: Required AI runtimes are verified and ready.\n");
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(err.str(), "[runtime-bootstrap] The installed application directory is unavailable.\n");
    }
    // Bootstrap must work without a display, so neither the context nor the shell may have been
    // touched, whether it succeeded or failed.
    EXPECT_FALSE(shell.called);
    EXPECT_FALSE(context_built);
  }
}

TEST(AppMain, WiresTheShellAndRunsItsLoop) {
  RecordingFactory shell;
  // Any value other than 0, 1 and 101 would do; it shows that the status comes from the shell's
  // loop.
  shell.status = 7;
  AppWiring wiring = default_wiring();
  wiring.build_shell = shell.factory();
  std::size_t context_stack = 0;
  wiring.build_app_context = [&] {
    // Measures the stack of the thread that builds the context, from inside the builder itself.
    // pthread_getattr_np reports the attributes of a running thread, and the check after the run
    // requires at least 8 MiB.
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &context_stack);
    pthread_attr_destroy(&attr);
    return test_context();
  };
  wiring.command_installers.push_back([](Router& router) {
    return router.install("get_runs", [](CallArgs&) -> Result<json::Value> { return json::Value("runs"); });
  });
  std::ostringstream out, err;
  // The switch followed by another argument is no bootstrap request, so this run takes the window
  // path.
  EXPECT_EQ(app_main({"--bootstrap-bundled-runtimes", "--verbose"}, std::move(wiring), out, err), 7);
  EXPECT_EQ(err.str(), "");
  ASSERT_TRUE(shell.called);
  EXPECT_GE(context_stack, 8u * 1024 * 1024);
  EXPECT_EQ(shell.context.window.label, "main");
  ASSERT_EQ(shell.builder.async_uri_schemes.size(), 1u);
  EXPECT_EQ(shell.builder.async_uri_schemes[0].name, "qor-media");
  EXPECT_TRUE(shell.builder.on_second_instance);
  EXPECT_TRUE(shell.builder.on_window_event);
  EXPECT_TRUE(shell.builder.setup);
  ASSERT_TRUE(shell.builder.invoke_handler);

  // The installed handler is the router with the installed bodies.
  FakeShell app;
  // The reply arrives through a callback, possibly on another thread, so the test waits on the
  // future before reading it.
  std::promise<Reply> answer;
  Invocation call{"get_runs", "{}", app.get_window("main"), &app,
                  Responder([&](Reply r) { answer.set_value(std::move(r)); })};
  EXPECT_TRUE(shell.builder.invoke_handler(call));
  EXPECT_EQ(answer.get_future().get().payload, "\"runs\"");
  // An unknown command makes the handler return false, which tells the caller that nobody took the
  // call.
  Invocation unknown{"nope", "{}", app.get_window("main"), &app, Responder([](Reply) {})};
  EXPECT_FALSE(shell.builder.invoke_handler(unknown));
}

TEST(AppMain, EndsWith101WhenTheContextOrTheShellCannotBeBuilt) {
  {
    AppWiring wiring = default_wiring();
    RecordingFactory shell;
    wiring.build_shell = shell.factory();
    // The exception must not leave app_main: its text ends up in the error line, and the shell is
    // not built afterwards.
    wiring.build_app_context = []() -> AppContext { throw std::runtime_error("no assets"); };
    std::ostringstream out, err;
    EXPECT_EQ(app_main({}, std::move(wiring), out, err), 101);
    EXPECT_EQ(err.str(), "failed to create the generated application context: no assets\n");
    EXPECT_FALSE(shell.called);
  }
  {
    AppWiring wiring = default_wiring();
    wiring.build_shell = [](ShellBuilder, AppContext) -> Result<std::unique_ptr<DesktopShell>> {
      return fail("cannot open display");
    };
    std::ostringstream out, err;
    EXPECT_EQ(app_main({}, std::move(wiring), out, err), 101);
    EXPECT_EQ(err.str(), "error while building AI Qor Studio: cannot open display\n");
  }
}

TEST(SecondInstance, BringsMainBackAndIgnoresFailures) {
  FakeShell app;
  auto other = app.add_window("other");
  auto main = app.window("main");
  // The first step on the window fails, yet showing and focusing must still follow. The failed
  // step leaves no entry in the recorded actions.
  main->fail_next("cannot un-minimise");
  on_second_instance(app, {"x"}, "/");
  EXPECT_EQ(main->actions(), (std::vector<std::string>{"show", "focus"}));
  EXPECT_TRUE(other->actions().empty());

  // With "main" gone there is nothing to bring back, and the other window must not be raised in
  // its place.
  app.close_window("main");
  on_second_instance(app, {}, "");
  EXPECT_TRUE(other->actions().empty());
}

}  // namespace
}  // namespace qor::app::main
