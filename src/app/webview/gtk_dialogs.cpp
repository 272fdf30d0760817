/*
 * Answers file, folder and message requests with GTK dialogs. Each public method passes its work
 * through on_main, which runs it on the event-loop thread and carries the result back to the
 * caller. There a dialog is built, run in a nested loop until the user answers, and released
 * again. No state is kept between calls, and a cancelled file choice is a successful result that
 * holds no path.
 */
#include "app/webview/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include "app/webview/main_loop.hpp"

namespace qor::app::webview {
namespace {

using platform::FileDialogRequest;
using platform::MessageRequest;

// The window the dialogs belong to: the first top-level window that is shown, if any.
GtkWindow* owner_window() {
  GList* list = gtk_window_list_toplevels();
  GtkWindow* owner = nullptr;
  for (GList* l = list; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      owner = GTK_WINDOW(l->data);
      break;
    }
  // Frees only the list cells; the windows in it still belong to GTK.
  g_list_free(list);
  return owner;
}

std::optional<std::filesystem::path> choose(GtkFileChooserAction action, const FileDialogRequest& request) {
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(request.title.c_str(), owner_window(), action, accept, "_Cancel");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions are expected without their dot: "png" becomes the pattern "*.png".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(fc, filter);  // takes ownership
  }
  if (request.start_folder) gtk_file_chooser_set_current_folder(fc, request.start_folder->c_str());
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    // GTK 3 replaces an existing file without asking unless this is set.
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!request.proposed_name.empty()) gtk_file_chooser_set_current_name(fc, request.proposed_name.c_str());
  }
  std::optional<std::filesystem::path> out;
  // A response other than accept, closing the window included, leaves out empty. So does an
  // accepted choice that has no local file name, for which GTK returns null.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(fc)) {
      out = std::filesystem::path(name);
      g_free(name);
    }
  }
  // The native chooser is a plain GObject and not a widget, so it is released by unref instead of
  // gtk_widget_destroy.
  g_object_unref(chooser);
  return out;
}

GtkMessageType message_type(platform::MessageKind kind) {
  switch (kind) {
    case platform::MessageKind::warning: return GTK_MESSAGE_WARNING;
    case platform::MessageKind::error: return GTK_MESSAGE_ERROR;
    case platform::MessageKind::info: break;
  }
  return GTK_MESSAGE_INFO;
}

// Puts the title in the heading and the window bar, with the text below it. The texts go through
// "%s" because GTK reads that argument as a printf format: a message such as "50%d" would
// otherwise look for a missing argument.
int run_message(const MessageRequest& request, GtkButtonsType buttons) {
  GtkWidget* dialog = gtk_message_dialog_new(owner_window(), GTK_DIALOG_MODAL, message_type(request.kind), buttons,
                                             "%s", request.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response;
}

// A question in a window of the given title, OK focused as in a browser's confirmation: Return
// answers OK, Escape and closing the window answer Cancel.
bool run_question(const MessageRequest& request) {
  GtkWidget* dialog = gtk_message_dialog_new(owner_window(), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_OK_CANCEL, "%s", request.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  const bool ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
  gtk_widget_destroy(dialog);
  return ok;
}

// Brings a value back from run_on_main_and_wait, which itself returns nothing. The result type
// must be default-constructible, since out exists before f fills it. Capturing by reference works
// because this frame stays in place until f has run.
template <class F>
auto on_main(F f) {
  decltype(f()) out{};
  run_on_main_and_wait([&] { out = f(); });
  return out;
}

}  // namespace

Result<std::optional<std::filesystem::path>> GtkDialogs::open_file(const FileDialogRequest& request) {
  return on_main([&] { return choose(GTK_FILE_CHOOSER_ACTION_OPEN, request); });
}

Result<std::optional<std::filesystem::path>> GtkDialogs::pick_folder(const FileDialogRequest& request) {
  return on_main([&] { return choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, request); });
}

Result<std::optional<std::filesystem::path>> GtkDialogs::save_file(const FileDialogRequest& request) {
  return on_main([&] { return choose(GTK_FILE_CHOOSER_ACTION_SAVE, request); });
}

Status GtkDialogs::show_message(const MessageRequest& request) {
  // The response code is dropped: OK and closing the window mean the same for a message.
  on_main([&] { return run_message(request, GTK_BUTTONS_OK); });
  return {};
}

Result<bool> GtkDialogs::confirm(const MessageRequest& request) {
  return on_main([&] { return run_question(request); });
}

}  // namespace qor::app::webview
