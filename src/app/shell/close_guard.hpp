#pragma once
// The close and exit guards: while a model or runtime operation is still finishing, the main
// window stays open (the page hears why through "close-blocked") and the exit is refused;
// otherwise the exit first stops the local engine.
#include <functional>
#include <string_view>

#include "app/shell/command_table.hpp"
#include "app/shell/operation_coordinator.hpp"
#include "app/shell/shell.hpp"

namespace qor::app::shell {

inline constexpr std::string_view kCloseBlockedEvent = declared_event<"close-blocked">();

// The stop sequence at exit: cancel an analysis, ask the engine to shut down and, only when it
// agreed, wait for its port to close. Its outcome is ignored.
using EngineStop = std::function<void()>;

// The window-event listener: a close request on "main" that the coordinator blocks is cancelled,
// "main" gets the focus and the page gets the reason; when another window is destroyed, "main"
// gets the focus back. Focus and emit failures are ignored.
void on_window_event(OperationCoordinator& coordinator, App& app, Window& window, WindowEvent& event);

// The run-event callback, for the exit request only: refused without a word while an operation
// is finishing, otherwise the engine is stopped and the exit proceeds.
void on_run_event(OperationCoordinator& coordinator, const EngineStop& stop_engine, App& app, RunEvent& event);

// The two guards as the shell's hooks.
WindowEventHook window_close_guard(OperationCoordinator& coordinator);
RunEventHook exit_guard(OperationCoordinator& coordinator, EngineStop stop_engine);

}  // namespace qor::app::shell
