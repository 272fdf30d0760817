/*
 * Vetoes closing and exiting while the coordinator gives a reason, asking it afresh at each event.
 */
#include "app/shell/close_guard.hpp"

#include <utility>

#include "core/json_writer.hpp"

namespace qor::app::shell {

void on_window_event(OperationCoordinator& coordinator, App& app, Window& window, WindowEvent& event) {
  // Every path through this branch returns, so the destruction of the main window never reaches
  // the refocus below.
  if (window.label() == kMainWindow) {
    if (event.kind != WindowEventKind::close_requested) return;
    std::optional<std::string> reason = coordinator.close_block_reason();
    if (!reason) return;
    // Set before the focus and emit calls, so the veto stands whatever becomes of them.
    event.prevent_close = true;
    (void)window.set_focus();
    (void)app.emit(kCloseBlockedEvent, json::to_compact(json::Value(*reason)));
    return;
  }
  if (event.kind != WindowEventKind::destroyed) return;
  // The lookup gives null when the main window is already gone.
  if (std::shared_ptr<Window> main = app.get_window(kMainWindow)) (void)main->set_focus();
}

void on_run_event(OperationCoordinator& coordinator, const EngineStop& stop_engine, App&, RunEvent& event) {
  if (event.kind != RunEventKind::exit_requested) return;
  if (coordinator.close_block_reason()) {
    event.prevent_exit = true;
    return;
  }
  // Calling an empty std::function would throw, so an unset stop is skipped.
  if (stop_engine) stop_engine();
}

WindowEventHook window_close_guard(OperationCoordinator& coordinator) {
  // The coordinator is held by reference and must outlive the hook.
  return [&coordinator](App& app, Window& window, WindowEvent& event) {
    on_window_event(coordinator, app, window, event);
  };
}

RunEventHook exit_guard(OperationCoordinator& coordinator, EngineStop stop_engine) {
  return [&coordinator, stop_engine = std::move(stop_engine)](App& app, RunEvent& event) {
    on_run_event(coordinator, stop_engine, app, event);
  };
}

}  // namespace qor::app::shell
