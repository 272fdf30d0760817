/*
 * Looks at dialogs, presses keys and reads or empties the clipboard through plain Xlib calls, as a
 * separate client of the display. Each function opens its own Connection, checks that it is open
 * before using it and lets the destructor close it on every return path. No state is kept between
 * calls, and windows created here live only as long as their connection.
 */
#include "app/webview/x11_dialogs.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <climits>
#include <thread>

namespace qor::app::webview::studio_test {
namespace {

// One connection, closed when it goes.
class Connection {
 public:
  // A display that cannot be opened leaves display_ null. root() and atom() do not check for that,
  // so callers test get() first.
  explicit Connection(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~Connection() {
    if (display_) XCloseDisplay(display_);
  }
  // A copy would close the same display a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* get() const { return display_; }
  ::Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

 private:
  Display* display_;
};

bool has_property(Display* display, ::Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The call also succeeds for a property that does not exist and then reports the type None, so
  // the type is checked too. Existence is all that matters here, so at most two 32-bit units (8
  // bytes) are read; an empty property counts as absent.
  bool found = XGetWindowProperty(display, window, property, 0, 2, False, AnyPropertyType, &type, &format, &count,
                                  &after, &data) == Success &&
               type != None && count > 0;
  if (data) XFree(data);
  return found;
}

}  // namespace

std::vector<DialogWindow> dialog_windows(const std::string& display_name) {
  std::vector<DialogWindow> dialogs;
  Connection connection(display_name);
  Display* display = connection.get();
  if (!display) return dialogs;
  ::Window root_out = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, connection.root(), &root_out, &parent, &children, &count)) return dialogs;
  const Atom icon = connection.atom("_NET_WM_ICON");
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    ::Window owner = 0;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (!XGetTransientForHint(display, children[i], &owner) || owner == 0) continue;
    // The title stays empty when the window has no name; such a dialog is still listed.
    DialogWindow dialog{children[i], owner, {}, has_property(display, children[i], icon)};
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) dialog.title = name;
    if (name) XFree(name);
    dialogs.push_back(std::move(dialog));
  }
  if (children) XFree(children);
  return dialogs;
}

bool press_key(const std::string& display_name, unsigned long window, const std::string& keysym) {
  Connection connection(display_name);
  Display* display = connection.get();
  if (!display) return false;
  const KeySym sym = XStringToKeysym(keysym.c_str());
  // An unknown name gives NoSymbol, and a keysym that no key of this keyboard produces gives code
  // 0; both end in false before the focus is touched. Only the key itself is pressed, without
  // Shift or other modifiers.
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
  if (code == 0) return false;
  // The window must be viewable, or the server answers this request with an error.
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  // The window hears of its focus before the key arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XSync(display, False);
  return true;
}

std::optional<std::string> clipboard_text(const std::string& display_name, std::chrono::milliseconds limit) {
  Connection connection(display_name);
  Display* display = connection.get();
  if (!display) return std::nullopt;
  const Atom clipboard = connection.atom("CLIPBOARD");
  if (XGetSelectionOwner(display, clipboard) == None) return std::nullopt;
  const Atom utf8 = connection.atom("UTF8_STRING");
  const Atom property = connection.atom("QOR_TEST_PASTE");
  ::Window requestor = XCreateSimpleWindow(display, connection.root(), 0, 0, 1, 1, 0, 0, 0);
  XConvertSelection(display, clipboard, utf8, property, requestor, CurrentTime);
  XFlush(display);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls instead of blocking in XNextEvent, so an owner that never answers cannot hold the caller
  // much beyond limit.
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != SelectionNotify || event.xselection.requestor != requestor) continue;
      // The owner answered but could not supply UTF8_STRING, so waiting longer would bring
      // nothing.
      if (event.xselection.property == None) return std::nullopt;
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      std::optional<std::string> text;
      // The length counts 4-byte units, hence the division of LONG_MAX: it asks for the whole text
      // while the byte count still fits a long. Reading to the end also deletes the property. An
      // answer of another type, such as INCR for a transfer in pieces, yields nullopt.
      if (XGetWindowProperty(display, requestor, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                             &count, &after, &data) == Success &&
          type == utf8 && format == 8) {
        // With format 8 the count is in bytes; passing it keeps any zero bytes within the text.
        text = std::string(reinterpret_cast<const char*>(data), count);
      }
      if (data) XFree(data);
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

bool empty_clipboard(const std::string& display_name) {
  {
    Connection connection(display_name);
    Display* display = connection.get();
    if (!display) return false;
    ::Window holder = XCreateSimpleWindow(display, connection.root(), 0, 0, 1, 1, 0, 0, 0);
    // Taking ownership displaces the previous owner, whose text can then no longer be pasted.
    XSetSelectionOwner(display, connection.atom("CLIPBOARD"), holder, CurrentTime);
    XSync(display, False);
  }
  // The selection has no owner once the connection that held it is gone.
  Connection connection(display_name);
  // A client that claims the clipboard between the two connections makes this false, as does a
  // display that no longer opens.
  return connection.get() && XGetSelectionOwner(connection.get(), connection.atom("CLIPBOARD")) == None;
}

}  // namespace qor::app::webview::studio_test
