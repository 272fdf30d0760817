/*
 * Replaces the file dialogs by lines of a text file: the three path dialogs all draw from one
 * shared position, taken_, so the lines must stand in the order in which the dialogs are asked
 * for.
 */
#include "testhooks/dialog_answers.hpp"

#include <fstream>
#include <iterator>
#include <string>

namespace qor::testhooks {

Result<std::optional<std::filesystem::path>> AnswerFileDialogs::next_answer() {
  // Held across the read and the increment, so two dialogs asked for at once cannot take the same
  // line.
  std::lock_guard lock(mutex_);
  std::ifstream in(answers_, std::ios::binary);
  if (!in) return fail("The test dialog answers cannot be read: " + answers_.string());
  std::string line;
  for (std::size_t i = 0; i <= taken_; ++i) {
    // With taken_ at 2 the loop reads three lines and keeps the third. Running out returns before
    // taken_ grows, so a line added later is picked up by the next dialog.
    if (!std::getline(in, line)) return fail("No test dialog answer is left in " + answers_.string());
  }
  ++taken_;
  if (line.empty()) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(line);
}

Result<std::optional<std::filesystem::path>> AnswerFileDialogs::open_file(const platform::FileDialogRequest&) {
  return next_answer();
}

Result<std::optional<std::filesystem::path>> AnswerFileDialogs::pick_folder(const platform::FileDialogRequest&) {
  return next_answer();
}

Result<std::optional<std::filesystem::path>> AnswerFileDialogs::save_file(const platform::FileDialogRequest&) {
  return next_answer();
}

std::shared_ptr<platform::Dialogs> dialogs_with_answers(std::shared_ptr<platform::Dialogs> real,
                                                        const platform::Environment& environment) {
  auto file = environment.get(kDialogAnswersVariable);
  if (!file || file->empty()) return real;
  return std::make_shared<AnswerFileDialogs>(*file, std::move(real));
}

}  // namespace qor::testhooks
