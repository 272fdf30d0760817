/*
 * Plays back a queue of scripted answers. The answer_ methods and fail_next append to script_, and
 * each dialog call first records its request, then draws the front entry through take(), which
 * insists on the matching kind. Answers must therefore be scripted before the dialog is asked for,
 * and in the same order.
 */
#include "testhooks/dialogs_double.hpp"

namespace qor::testhooks {

namespace {

const char* name_of(ScriptedDialogs::Kind kind) {
  switch (kind) {
    case ScriptedDialogs::Kind::open_file: return "open_file";
    case ScriptedDialogs::Kind::pick_folder: return "pick_folder";
    case ScriptedDialogs::Kind::save_file: return "save_file";
    case ScriptedDialogs::Kind::show_message: return "show_message";
    case ScriptedDialogs::Kind::confirm: return "confirm";
  }
  return "?";
}

}  // namespace

void ScriptedDialogs::answer_path(Kind kind, std::optional<std::filesystem::path> path) {
  // The values follow the order of Answer's fields: kind, path, yes, failure. Reordering that
  // struct means changing the pushes here and below.
  script_.push_back({kind, std::move(path), false, std::nullopt});
}

void ScriptedDialogs::answer_message() { script_.push_back({Kind::show_message, std::nullopt, false, std::nullopt}); }

void ScriptedDialogs::answer_confirm(bool yes) { script_.push_back({Kind::confirm, std::nullopt, yes, std::nullopt}); }

void ScriptedDialogs::fail_next(Kind kind, std::string message) {
  script_.push_back({kind, std::nullopt, false, std::move(message)});
}

Result<ScriptedDialogs::Answer> ScriptedDialogs::take(Kind kind) {
  // A dialog the test did not expect is reported as a failure the test will see.
  if (script_.empty()) return fail(std::string("unscripted dialog: ") + name_of(kind));
  // A mismatch leaves the scripted entry at the front, so it still counts in pending() and the
  // next dialog is compared with it again.
  if (script_.front().kind != kind) {
    return fail(std::string("scripted ") + name_of(script_.front().kind) + " but asked for " + name_of(kind));
  }
  Answer answer = std::move(script_.front());
  // Removed before the failure is looked at, so a scripted failure is used up by one dialog and
  // the following one meets the next entry.
  script_.pop_front();
  if (answer.failure) return fail(*answer.failure);
  return answer;
}

Result<std::optional<std::filesystem::path>> ScriptedDialogs::file_dialog(Kind kind,
                                                                         const platform::FileDialogRequest& request) {
  // Recorded before take(), so requests() also shows dialogs that were unscripted, of the wrong
  // kind or told to fail.
  requests_.push_back({kind, request});
  QOR_TRY(auto answer, take(kind));
  return answer.path;
}

Result<std::optional<std::filesystem::path>> ScriptedDialogs::open_file(const platform::FileDialogRequest& request) {
  return file_dialog(Kind::open_file, request);
}

Result<std::optional<std::filesystem::path>> ScriptedDialogs::pick_folder(const platform::FileDialogRequest& request) {
  return file_dialog(Kind::pick_folder, request);
}

Result<std::optional<std::filesystem::path>> ScriptedDialogs::save_file(const platform::FileDialogRequest& request) {
  return file_dialog(Kind::save_file, request);
}

Status ScriptedDialogs::show_message(const platform::MessageRequest& request) {
  requests_.push_back({Kind::show_message, request});
  // Only success or failure matters here; a message has no choice to hand back.
  QOR_CHECK(take(Kind::show_message));
  return {};
}

Result<bool> ScriptedDialogs::confirm(const platform::MessageRequest& request) {
  requests_.push_back({Kind::confirm, request});
  QOR_TRY(auto answer, take(Kind::confirm));
  return answer.yes;
}

}  // namespace qor::testhooks
