#pragma once
// Where the window may go: only the app's own pages load in it, and it never opens a second
// window. A link or navigation to an https address is handed to the desktop's browser instead;
// anything else that would leave the app is refused.
#include <memory>
#include <string_view>

#include "app/webview/webview_shell.hpp"
#include "platform/desktop/opener.hpp"

namespace qor::app::webview {

enum class LinkVerdict { load, open_outside, refuse };

// The verdict for an address the page navigates to (in_place) or opens as a new window.
LinkVerdict link_verdict(std::string_view uri, bool in_place);

// The view hook that applies the verdict to every navigation and new-window request of the view,
// opening outside addresses with opener.
ViewHook link_policy(std::shared_ptr<platform::Opener> opener);

}  // namespace qor::app::webview
