#pragma once
// The desktop shell on WebKitGTK: builds the window "main" from the application context, serves
// the front end from the app scheme, carries commands and events over the page bridge, keeps one
// instance per data root, and runs the GTK event loop.
#include <memory>

#include "app/shell/shell.hpp"
#include "core/result.hpp"

namespace qor::app::webview {

// A shell::ShellFactory. Fails when no display can be opened. A later start while another
// instance runs hands over to it and returns a shell whose run() ends at once with status 0.
Result<std::unique_ptr<shell::DesktopShell>> build_webview_shell(shell::ShellBuilder builder,
                                                                 shell::AppContext context);

}  // namespace qor::app::webview
