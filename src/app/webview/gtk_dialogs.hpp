#pragma once
// The native dialogs of the desktop program: GTK's own file chooser and message dialogs, always
// shown on the event-loop thread (calls from other threads wait for it).
#include "platform/desktop/dialogs.hpp"

namespace qor::app::webview {

class GtkDialogs final : public platform::Dialogs {
 public:
  Result<std::optional<std::filesystem::path>> open_file(const platform::FileDialogRequest& request) override;
  Result<std::optional<std::filesystem::path>> pick_folder(const platform::FileDialogRequest& request) override;
  Result<std::optional<std::filesystem::path>> save_file(const platform::FileDialogRequest& request) override;
  Status show_message(const platform::MessageRequest& request) override;
  Result<bool> confirm(const platform::MessageRequest& request) override;
};

}  // namespace qor::app::webview
