#include "app/webview/x11_close.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qor::app::webview::studio_test {

int request_window_close(const std::string& display_name, const std::string& title, int min_width, int min_height) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return 0;
  ::Window root = DefaultRootWindow(display);
  ::Window root_out = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  int asked = 0;
  if (XQueryTree(display, root, &root_out, &parent, &children, &count)) {
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
      if (attributes.map_state != IsViewable || attributes.width < min_width || attributes.height < min_height) {
        continue;
      }
      char* name = nullptr;
      bool named = XFetchName(display, children[i], &name) && name && title == name;
      if (name) XFree(name);
      if (!named) continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      if (XSendEvent(display, children[i], False, NoEventMask, &event)) ++asked;
    }
    if (children) XFree(children);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return asked;
}

}  // namespace qor::app::webview::studio_test
