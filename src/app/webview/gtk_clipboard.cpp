#include "app/webview/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <string>

#include "app/webview/main_loop.hpp"

namespace qor::app::webview {
namespace {

// The clipboard owns its copy of the text until another owner takes over.
void provide_text(::GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  const auto* text = static_cast<const std::string*>(data);
  gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

void release_text(::GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }

Status offer_text(std::string_view text) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display is open");
  ::GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return fail("the display has no clipboard");
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto* owned = new std::string(text);
  // gtk_clipboard_set_text would drop a refusal silently; this call reports it.
  const bool taken =
      gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), provide_text, release_text, owned);
  gtk_target_table_free(targets, count);
  if (!taken) {
    delete owned;
    return fail("the display did not hand the clipboard over");
  }
  // A clipboard manager may keep the text once the studio has ended.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return {};
}

}  // namespace

Status GtkClipboard::write_text(std::string_view text) {
  Status out;
  run_on_main_and_wait([&] { out = offer_text(text); });
  return out;
}

}  // namespace qor::app::webview
