#pragma once
// Acting on a window from outside: asking it to close as a window manager's close button does
// (the WM_DELETE_WINDOW message of the ICCCM), and clicking into it as a user does (XTest, so
// the page sees a real user gesture). Kept apart because Xlib's macros clash with our names.
#include <string>

#include "app/webview/studio_process.hpp"

namespace qor::app::webview::studio_test {

// Sends the close request to every viewable top-level window on `display` named `title` that is
// at least min_width x min_height; the number of windows asked.
int request_window_close(const std::string& display, const std::string& title, int min_width, int min_height);

// Moves the pointer to (x, y) inside every such window and clicks the first button there; the
// number of windows clicked.
int click_window_at(const std::string& display, const std::string& title, int min_width, int min_height, int x, int y);

// Closes the studio's window as a user would, asking again every 2 s until the studio ends (at
// most 100 s); false when it still runs.
inline bool close_like_a_user(Child& studio, const std::string& display) {
  for (int i = 0; i < 50 && studio.running(); ++i) {
    request_window_close(display, "AI Qor Studio", 900, 640);
    if (studio.wait(2s)) break;
  }
  return !studio.running();
}

}  // namespace qor::app::webview::studio_test
