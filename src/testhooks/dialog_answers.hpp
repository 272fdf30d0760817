#pragma once
// Scripted answers for the program's own file dialogs: when QORVANE_TEST_DIALOG_ANSWERS names a
// file, every file, folder and save dialog takes the next line of that file as the user's choice
// (a path; an empty line cancels) instead of showing a dialog. Message and confirmation dialogs
// stay the real ones. Inert unless the variable is set.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/desktop/dialogs.hpp"
#include "platform/process/process_env.hpp"

namespace qor::testhooks {

inline constexpr const char* kDialogAnswersVariable = "QORVANE_TEST_DIALOG_ANSWERS";

class AnswerFileDialogs final : public platform::Dialogs {
 public:
  AnswerFileDialogs(std::filesystem::path answers, std::shared_ptr<platform::Dialogs> real)
      : answers_(std::move(answers)), real_(std::move(real)) {}

  Result<std::optional<std::filesystem::path>> open_file(const platform::FileDialogRequest& request) override;
  Result<std::optional<std::filesystem::path>> pick_folder(const platform::FileDialogRequest& request) override;
  Result<std::optional<std::filesystem::path>> save_file(const platform::FileDialogRequest& request) override;
  Status show_message(const platform::MessageRequest& request) override { return real_->show_message(request); }
  Result<bool> confirm(const platform::MessageRequest& request) override { return real_->confirm(request); }

 private:
  // The next line of the file, read afresh each time so a test may add lines as it goes.
  Result<std::optional<std::filesystem::path>> next_answer();

  std::filesystem::path answers_;
  std::shared_ptr<platform::Dialogs> real_;
  std::mutex mutex_;
  std::size_t taken_ = 0;
};

// real, or real behind the answer file that the environment names.
std::shared_ptr<platform::Dialogs> dialogs_with_answers(std::shared_ptr<platform::Dialogs> real,
                                                        const platform::Environment& environment);

}  // namespace qor::testhooks
