#pragma once
// The window probes of a development build, as hooks for every new web view: the bridge probe,
// the close probe and the page-script probe. Each stays idle unless its environment variables
// name its files; a release build links none of them.
#include <vector>

#include "app/shell/operation_coordinator.hpp"
#include "app/webview/webview_shell.hpp"

namespace qor::testhooks {

// The close probe holds model maintenance on coordinator while the page asks to close.
std::vector<app::webview::ViewHook> window_probes(app::shell::OperationCoordinator& coordinator);

}  // namespace qor::testhooks
