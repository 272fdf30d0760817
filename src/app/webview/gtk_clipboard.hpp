#pragma once
// GTK's clipboard of the default display (X11 or Wayland alike), used on the event-loop thread
// (calls from other threads wait for it).
#include "platform/desktop/clipboard.hpp"

namespace qor::app::webview {

class GtkClipboard final : public platform::Clipboard {
 public:
  Status write_text(std::string_view text) override;
};

}  // namespace qor::app::webview
