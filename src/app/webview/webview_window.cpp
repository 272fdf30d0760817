/*
 * Each window operation hands its GTK or WebKit call to on_window, which runs it through the event
 * loop and turns a destroyed window into a failure.
 */
#include "app/webview/webview_window.hpp"

#include "app/webview/main_loop.hpp"

namespace qor::app::webview {

Status WebViewWindow::on_window(const std::function<void()>& op) {
  bool done = false;
  run_on_main_and_wait([&] {
    // Tested inside the event-loop callback, right before op, because the widget pointers must not
    // be used after destruction.
    if (!open_) return;
    op();
    done = true;
  });
  if (!done) return fail(std::string(shell::kWindowGone));
  return {};
}

Status WebViewWindow::set_zoom(double factor) {
  return on_window([&] { webkit_web_view_set_zoom_level(view_, factor); });
}

Status WebViewWindow::unminimize() {
  return on_window([&] { gtk_window_deiconify(GTK_WINDOW(window_)); });
}

Status WebViewWindow::show() {
  return on_window([&] { gtk_widget_show(window_); });
}

Status WebViewWindow::set_focus() {
  return on_window([&] { gtk_window_present(GTK_WINDOW(window_)); });
}

}  // namespace qor::app::webview
