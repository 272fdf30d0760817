#pragma once
// A GTK window holding one web view, seen by the rest of the program as a shell::Window. The
// handle outlives the widgets: once the window is destroyed every operation fails.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <string>

#include "app/shell/shell.hpp"

namespace qor::app::webview {

class WebViewWindow final : public shell::Window {
 public:
  WebViewWindow(std::string label, GtkWidget* window, WebKitWebView* view)
      : label_(std::move(label)), window_(window), view_(view) {}

  const std::string& label() const override { return label_; }
  Status set_zoom(double factor) override;
  Status unminimize() override;
  Status show() override;
  Status set_focus() override;

  // Event-loop thread only; null once the window is destroyed.
  WebKitWebView* view() const { return open_ ? view_ : nullptr; }
  // Called from the window's "destroy" signal.
  void mark_destroyed() { open_ = false; }

 private:
  // Runs op on the event-loop thread while the window is open.
  Status on_window(const std::function<void()>& op);

  std::string label_;
  GtkWidget* window_;
  WebKitWebView* view_;
  std::atomic<bool> open_ = true;
};

}  // namespace qor::app::webview
