#pragma once
// The desktop shell on WebKitGTK: builds the window "main" from the application context, serves
// the front end from the app scheme, carries commands and events over the page bridge, keeps one
// instance per data root, and runs the GTK event loop.
#include <functional>
#include <memory>
#include <vector>

#include "app/shell/shell.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace qor::app::webview {

// Runs once for each web view the shell creates, before its first page load.
using ViewHook = std::function<void(WebKitWebView* view, shell::App& app)>;

// The shell factory; view_hooks run on every new web view. The shell fails to build when no
// display can be opened. A later start while another instance runs hands over to it and gets a
// shell whose run() ends at once with status 0.
shell::ShellFactory webview_shell_factory(std::vector<ViewHook> view_hooks);

}  // namespace qor::app::webview
