#pragma once
// A test double of Dialogs: the test scripts the answers in order, the double checks that each
// dialog asked for is the one scripted next and records every request.
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/desktop/dialogs.hpp"

namespace qor::testhooks {

class ScriptedDialogs final : public platform::Dialogs {
 public:
  enum class Kind { open_file, pick_folder, save_file, show_message, confirm };

  struct Request {
    Kind kind;
    std::variant<platform::FileDialogRequest, platform::MessageRequest> details;
  };

  // The user chooses path (nullopt: cancels) in the next dialog of this kind.
  void answer_path(Kind kind, std::optional<std::filesystem::path> path);
  // The user acknowledges the next message.
  void answer_message();
  // The user answers the next confirmation.
  void answer_confirm(bool yes);
  // The next dialog cannot be shown.
  void fail_next(Kind kind, std::string message);

  const std::vector<Request>& requests() const { return requests_; }
  // Answers scripted but not asked for.
  std::size_t pending() const { return script_.size(); }

  Result<std::optional<std::filesystem::path>> open_file(const platform::FileDialogRequest& request) override;
  Result<std::optional<std::filesystem::path>> pick_folder(const platform::FileDialogRequest& request) override;
  Result<std::optional<std::filesystem::path>> save_file(const platform::FileDialogRequest& request) override;
  Status show_message(const platform::MessageRequest& request) override;
  Result<bool> confirm(const platform::MessageRequest& request) override;

 private:
  struct Answer {
    Kind kind;
    std::optional<std::filesystem::path> path;
    bool yes = false;
    std::optional<std::string> failure;
  };
  Result<Answer> take(Kind kind);
  Result<std::optional<std::filesystem::path>> file_dialog(Kind kind, const platform::FileDialogRequest& request);

  std::deque<Answer> script_;
  std::vector<Request> requests_;
};

}  // namespace qor::testhooks
