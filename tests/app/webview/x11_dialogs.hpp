#pragma once
// The studio's dialogs, keyboard and clipboard as the desktop around it sees them: the top-level
// windows that belong to another (dialogs), keys pressed in a window (XTest), and the text a paste
// would receive from the CLIPBOARD selection. Kept apart for Xlib's macros, as x11_close is.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qor::app::webview::studio_test {

struct DialogWindow {
  unsigned long id = 0;
  unsigned long owner = 0;  // the window it is transient for
  std::string title;
  bool has_icon = false;    // carries _NET_WM_ICON
};

// The viewable top-level windows on the display that are transient for another window.
std::vector<DialogWindow> dialog_windows(const std::string& display);

// Gives window the keyboard focus and presses and releases the key named by its keysym
// ("Return", "Escape"); false when the display or the key is unknown.
bool press_key(const std::string& display, unsigned long window, const std::string& keysym);

// The text the CLIPBOARD selection holds as UTF8_STRING, asked of its owner once and waited for at
// most limit; nullopt when nobody owns it or no answer came.
std::optional<std::string> clipboard_text(const std::string& display, std::chrono::milliseconds limit);

// Takes the CLIPBOARD and lets it go, so that it holds nothing; false when it still has an owner.
bool empty_clipboard(const std::string& display);

}  // namespace qor::app::webview::studio_test
