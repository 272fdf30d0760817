#pragma once
// Asking a window to close from outside, as a window manager's close button does: the
// WM_DELETE_WINDOW message of the ICCCM. Kept apart because Xlib's macros clash with our names.
#include <string>

namespace qor::app::webview::studio_test {

// Sends the close request to every viewable top-level window on `display` named `title` that is
// at least min_width x min_height; the number of windows asked.
int request_window_close(const std::string& display, const std::string& title, int min_width, int min_height);

}  // namespace qor::app::webview::studio_test
