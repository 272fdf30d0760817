/*
 * Finds windows by title and size, then either sends them a close message or clicks into them.
 * Both public functions pass for_each_window a lambda that acts on one window and reports whether
 * it succeeded; the walk opens its own connection, filters the windows and counts the successes. A
 * result of 0 can mean that the display did not open, that nothing matched or that the action
 * failed.
 */
#include "app/webview/x11_close.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <functional>

namespace qor::app::webview::studio_test {
namespace {

// Runs act on every viewable top-level window on the display named title of at least the given
// size; the number of windows act answered true for.
int for_each_window(const std::string& display_name, const std::string& title, int min_width, int min_height,
                    const std::function<bool(Display*, ::Window)>& act) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return 0;
  ::Window root = DefaultRootWindow(display);
  ::Window root_out = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  int acted = 0;
  // Looks only at direct children of the root, so a window nested inside another one is not found
  // by its own title.
  if (XQueryTree(display, root, &root_out, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
      // Both bounds are inclusive: with min_width 900 a window 900 wide passes and one 899 wide is
      // skipped.
      if (attributes.map_state != IsViewable || attributes.width < min_width || attributes.height < min_height) {
        continue;
      }
      char* name = nullptr;
      bool named = XFetchName(display, children[i], &name) && name && title == name;
      if (name) XFree(name);
      if (named && act(display, children[i])) ++acted;
    }
    if (children) XFree(children);
  }
  // Waits until the server has processed the queued requests, so the events are delivered before
  // the caller gets its count.
  XSync(display, False);
  XCloseDisplay(display);
  return acted;
}

}  // namespace

int request_window_close(const std::string& display_name, const std::string& title, int min_width, int min_height) {
  return for_each_window(display_name, title, min_width, min_height, [](Display* display, ::Window window) {
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    // Format 32 makes the data an array of longs: the protocol atom goes first, its timestamp
    // second.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window, whatever
    // events it selected. A non-zero result means the event was sent, not that the window will
    // close.
    return XSendEvent(display, window, False, NoEventMask, &event) != 0;
  });
}

int click_window_at(const std::string& display_name, const std::string& title, int min_width, int min_height, int x,
                    int y) {
  return for_each_window(display_name, title, min_width, min_height, [x, y](Display* display, ::Window window) {
    int root_x = 0, root_y = 0;
    ::Window child = 0;
    // XTest moves the pointer in root coordinates. For a window whose corner is at (100, 50), the
    // point (20, 30) becomes (120, 80).
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &root_x, &root_y, &child)) {
      return false;
    }
    // The button events carry no position and act where the pointer is, so the move has to come
    // first.
    XTestFakeMotionEvent(display, DefaultScreen(display), root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    return true;
  });
}

}  // namespace qor::app::webview::studio_test
