/*
 * Checks the two hooks that keep the app open while maintenance runs: one answers window events,
 * the other run events. Each test takes a grant from the scene's coordinator, sends events through
 * the scene and reads the prevent flag the hook left on them, together with the focus actions and
 * emitted messages the fake shell recorded. Both hooks consult the same coordinator, so releasing
 * a grant there changes their next answer.
 */
#include "app/shell/close_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testhooks/fake_shell.hpp"

namespace qor::app::shell {
namespace {

using testhooks::FakeShell;

// The hooks are built from `coordinator`, so it must stay declared above them: members are
// initialised in declaration order. The exit callback captures `this`, so a copied or moved scene
// would keep counting stops in the original.
struct GuardScene {
  FakeShell shell;
  OperationCoordinator coordinator;
  int stops = 0;
  WindowEventHook on_window = window_close_guard(coordinator);
  RunEventHook on_run = exit_guard(coordinator, [this] { ++stops; });

  WindowEvent window_event(std::string_view label, WindowEventKind kind) {
    WindowEvent event{kind};
    // The label must name a window the shell holds, because the result is dereferenced without a
    // check.
    auto window = shell.window(label);
    on_window(shell, *window, event);
    return event;
  }
  RunEvent run_event(RunEventKind kind) {
    RunEvent event{kind};
    on_run(shell, event);
    return event;
  }
};

TEST(CloseGuard, ClosingMainWhileAModelOperationFinishes) {
  GuardScene s;
  auto model = s.coordinator.acquire_model_maintenance();
  ASSERT_TRUE(model);
  EXPECT_TRUE(s.window_event("main", WindowEventKind::close_requested).prevent_close);
  EXPECT_EQ(s.shell.window("main")->actions(), std::vector<std::string>{"focus"});
  auto emitted = s.shell.emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "close-blocked");
  EXPECT_EQ(emitted[0].payload_json, R"("A model install or removal is still finishing.")");

  // Failures to focus or to tell the page do not let the window close.
  s.shell.window("main")->fail_next("no focus");
  s.shell.fail_next_emit("no page");
  EXPECT_TRUE(s.window_event("main", WindowEventKind::close_requested).prevent_close);

  model->release();
  EXPECT_FALSE(s.window_event("main", WindowEventKind::close_requested).prevent_close);
  // Still one message: the second attempt's emit was made to fail and the third was allowed, so
  // neither added to the first.
  EXPECT_EQ(s.shell.emitted().size(), 1u);
}

TEST(CloseGuard, RuntimeMaintenanceBlocksWithItsOwnSentence) {
  GuardScene s;
  // Even maintenance requested with false, the non-changing kind, holds the window open.
  auto grant = s.coordinator.acquire_runtime_maintenance(false);
  ASSERT_TRUE(grant);
  EXPECT_TRUE(s.window_event("main", WindowEventKind::close_requested).prevent_close);
  EXPECT_EQ(s.shell.emitted().at(0).payload_json, R"("A runtime operation is still finishing.")");
}

TEST(CloseGuard, IgnoresOtherWindowsAndEventsButRefocusesMain) {
  GuardScene s;
  auto model = s.coordinator.acquire_model_maintenance();
  ASSERT_TRUE(model);
  s.shell.add_window("settings");
  // Only "main" is guarded, and only its close request.
  EXPECT_FALSE(s.window_event("settings", WindowEventKind::close_requested).prevent_close);
  for (auto kind : {WindowEventKind::destroyed, WindowEventKind::focused, WindowEventKind::unfocused}) {
    EXPECT_FALSE(s.window_event("main", kind).prevent_close);
  }
  EXPECT_TRUE(s.shell.window("main")->actions().empty());
  EXPECT_TRUE(s.shell.emitted().empty());

  // Another window gone: "main" gets the focus back, even when that fails or "main" is gone.
  s.window_event("settings", WindowEventKind::destroyed);
  EXPECT_EQ(s.shell.window("main")->actions(), std::vector<std::string>{"focus"});
  s.shell.window("main")->fail_next("no focus");
  s.window_event("settings", WindowEventKind::destroyed);
  auto settings = s.shell.window("settings");
  s.shell.close_window("main");
  WindowEvent gone{WindowEventKind::destroyed};
  s.on_window(s.shell, *settings, gone);
  EXPECT_FALSE(gone.prevent_close);
}

TEST(ExitGuard, RefusesWhileAnOperationFinishesOtherwiseStopsTheEngine) {
  GuardScene s;
  auto model = s.coordinator.acquire_model_maintenance();
  ASSERT_TRUE(model);
  EXPECT_TRUE(s.run_event(RunEventKind::exit_requested).prevent_exit);
  EXPECT_EQ(s.stops, 0);
  // Refused silently: nothing shown, nothing focused.
  EXPECT_TRUE(s.shell.emitted().empty());
  EXPECT_TRUE(s.shell.window("main")->actions().empty());

  // Other run events are not the guard's.
  EXPECT_FALSE(s.run_event(RunEventKind::ready).prevent_exit);
  EXPECT_FALSE(s.run_event(RunEventKind::exit).prevent_exit);
  EXPECT_EQ(s.stops, 0);

  // The model grant has to go first, since the coordinator refuses a submission during model
  // maintenance.
  model->release();
  // A submission in flight does not hold the exit.
  auto submission = s.coordinator.admit_generation_submission();
  ASSERT_TRUE(submission);
  EXPECT_FALSE(s.run_event(RunEventKind::exit_requested).prevent_exit);
  // The refused request and the ready and exit events left the count at 0, so this 1 comes from
  // the last request alone.
  EXPECT_EQ(s.stops, 1);
}

}  // namespace
}  // namespace qor::app::shell
