#pragma once
// The page's alert and confirmation boxes, shown as the studio's own dialogs instead of the web
// view's built-in box (which names the page's address): the window's title, the page's text, and
// OK or Cancel handed back to the page as it would have been. Prompts keep the built-in box: the
// page asks none.
#include <memory>

#include "app/webview/webview_shell.hpp"
#include "platform/desktop/dialogs.hpp"

namespace qor::app::webview {

// The view hook that answers every alert and confirmation of the view through dialogs. A
// confirmation that cannot be shown counts as Cancel.
ViewHook script_dialogs(std::shared_ptr<platform::Dialogs> dialogs);

}  // namespace qor::app::webview
