/*
 * Shows a page's alerts and confirmations through the given dialogs and returns the answer to the
 * page. The hook connects on_script_dialog to a view; the handler builds a request from the
 * window's title and the page's text, waits for the dialog, and returns TRUE when it has dealt
 * with the box or FALSE to leave it to WebKit.
 */
#include "app/webview/script_dialogs.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <iostream>
#include <string>

namespace qor::app::webview {
namespace {

struct DialogData {
  std::shared_ptr<platform::Dialogs> dialogs;
};

// The title of the window that holds the view: the application's own.
std::string window_title(WebKitWebView* view) {
  // For a view not placed in a window GTK returns the topmost widget it finds, hence the type
  // check.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  const char* title = GTK_IS_WINDOW(top) ? gtk_window_get_title(GTK_WINDOW(top)) : nullptr;
  if (title && *title) return title;
  const char* name = g_get_application_name();
  return name ? name : "";
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  platform::Dialogs& dialogs = *static_cast<DialogData*>(data)->dialogs;
  const char* message = webkit_script_dialog_get_message(dialog);
  const platform::MessageRequest request{window_title(view), message ? message : ""};
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: {
      Status shown = dialogs.show_message(request);
      // Still returns TRUE after a failure, so WebKit's built-in box does not appear as well.
      if (!shown) std::cerr << "could not show the page's message: " << shown.error().message << "\n";
      return TRUE;
    }
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: {
      auto answer = dialogs.confirm(request);
      if (!answer) std::cerr << "could not ask the page's question: " << answer.error().message << "\n";
      // A failed dialog tests false here, so the page is told Cancel.
      webkit_script_dialog_confirm_set_confirmed(dialog, answer && *answer);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void drop_dialog_data(gpointer data, GClosure*) { delete static_cast<DialogData*>(data); }

}  // namespace

ViewHook script_dialogs(std::shared_ptr<platform::Dialogs> dialogs) {
  return [dialogs = std::move(dialogs)](WebKitWebView* view, shell::App&) {
    g_signal_connect_data(view, "script-dialog", G_CALLBACK(on_script_dialog), new DialogData{dialogs},
                          drop_dialog_data, GConnectFlags(0));
  };
}

}  // namespace qor::app::webview
